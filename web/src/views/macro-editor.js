// The macro editor of the Macros view: a working copy of one macro's steps in press-and-release form, the
// palette that adds steps, the step list with its fields, selection, copy and paste, block dragging, undo and
// redo, the summary with the duration estimate and the warnings. Nothing reaches the macro until "Guardar".
//
// `createMacroEditor(deps)`; deps: model (the macro model: findMacro, getMacros, saveMacros, isListedMacro,
// macroDisplayName), toast(text, kind, ms), confirm({titulo, mensaje, aceptar, peligro}),
// requireDevice(), deviceKnown() and whenKnown() (whether the start-up has read the keyboard in use, and a promise
// of it: the connection's), bridge() (window.dalu), hostHasFeature(name), root() (the element the editor is drawn in),
// redraw() (draws the view again), onClose(), recording (optional: the recording menu that plugs in here:
// markup(editor) drawn in the header's "data-rec-host", handle(act, el, event) for its "rec-*" clicks, input(act,
// el) and change(act, el) for its fields, busy() while a recording waits or runs (the list is then read only and
// the keys are off), close() when the editor closes; it shows its live steps with setLivePreview(steps)); texts
// (the view's held text writes: the name typed is held there until the field is left or another control acts).
import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { ICON_PATHS } from '../icon-paths.js';
import { ModifierBits, describeKey } from '../keycodes.js';
import { keyOptions } from '../key-actions.js';
import { pressToDrag, startSort, isSorting } from '../sortable.js';
import { stepNeedsPcReason, notAloneText } from '../macro-model.js';
import { createTextCommits } from '../text-fields.js';
import { drawInStretches } from './stretches.js';
import { sameValue } from '../backup-blob.js';
import {
  clone, expandSteps, chordSteps, createHistory, stepsDuration, durationText, countText, stepWarnings, indentLevels,
  wouldCallItself, callsMacro, moveSteps, hasFlowSteps, stepRows, keptSteps,
} from './macro-steps.js';

export { hasFlowSteps, stepsDuration, stepRows };

export const NAME_MAX = 40;
// A long macro's rows are drawn a stretch at a time: the first ones with the editor, the next ones at each later
// turn of the page, so that building them never holds the window long. Until the last stretch is in, a spacer of
// about their height keeps the list's length (and a kept scroll position) in place.
export const FIRST_ROWS = 60;
export const MORE_ROWS = 60;
const ROW_HEIGHT_PX = 50;
export const SELF_CALL_TEXT = 'Una macro no puede llamarse a sí misma: esa llamada queda en blanco';

export const PaletteGroups = Object.freeze([
  { id: 'keys', title: 'Teclas', icon: 'keyboard', tint: 'blue' },
  { id: 'mouse', title: 'Ratón', icon: 'mouse', tint: 'cyan' },
  { id: 'wait', title: 'Espera', icon: 'clock', tint: 'gray' },
  { id: 'text', title: 'Texto', icon: 'text', tint: 'orange' },
  { id: 'apps', title: 'Programas', icon: 'app', tint: 'green', note: 'Abrir programas o archivos solo funciona con la app Teko abierta en el PC.' },
  { id: 'macro', title: 'Macro', icon: 'macros', tint: 'violet' },
].map((g) => Object.freeze(g)));

const BUTTONS = [['left', 'Izquierdo'], ['middle', 'Central'], ['right', 'Derecho']];
const WAIT_PRESETS = [[10, '10 ms'], [50, '50 ms'], [100, '100 ms'], [250, '250 ms'], [500, '500 ms'], [1000, '1 s']];
const buttonName = (b) => (BUTTONS.find(([v]) => v === (b ?? 'left')) ?? BUTTONS[0])[1];

// The step clipboard, kept from one edited macro to the next until the page reloads.
let clipboard = [];
// The open editor, if any.
let active = null;

// True while an editor with unsaved changes is open.
export const macroEditorDirty = () => !!active?.isDirty();
// The id of the macro an open editor holds unsaved changes of, or null.
export const macroEditorUnsaved = () => (active?.isDirty() ? active.macroId() : null);
// What a macro saved while filming mode holds the keyboard is told: kept, not in the keyboard.
export const MACRO_HELD_TEXT = 'Macro guardada en el PC, no en el teclado: con el modo grabación puesto no se guarda nada en él';
// A macro saved while the keyboard's macros could not be read (`why`): kept on the PC until they are.
export const macroUnreadText = (why) => `Macro guardada en el PC, no en el teclado: no se han podido leer las macros que ya tiene (${why}). `
  + 'Se guardará en él cuando se lean';

const TYPE_TILES = {
  delay: ['clock', 'gray'], key_down: ['keyboard', 'blue'], key_up: ['keyboard', 'blue'], hotkey: ['keyboard', 'blue'],
  mouse_down: ['mouse', 'cyan'], mouse_up: ['mouse', 'cyan'], mouse_click: ['mouse', 'cyan'], mouse_move: ['mouse', 'cyan'],
  mouse_position: ['mouse', 'cyan'], mouse_window: ['mouse', 'cyan'], text: ['text', 'orange'], open_app: ['app', 'green'],
  call: ['macros', 'violet'], loop_start: ['refresh', 'indigo'], loop_end: ['refresh', 'indigo'],
};

// The step rows draw their icons as boxes painted through a mask of the icon's shapes, from one style sheet that
// holds each shape once: a row's icon is one element without children, where an inline SVG (or a reference to a
// shared one) gives each row several SVG elements, each with a copy of the shapes, to build, lay out and take down
// again. The sheet is put in the page's head once, the first time an editor is drawn, and stays there: a sheet
// coming and going with the editor would have the page work out the style of every element again each time.
const ROW_ICONS = [...new Set([...Object.values(TYPE_TILES).map(([name]) => name), 'info', 'grip', 'close', 'plus'])];
const ROW_ICON_SIZES = [12, 13, 14, 15];
const ICON_SHEET_ID = 'me-icon-sheet';
const maskOf = (name) => `url("data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" '
  + `fill="none" stroke="#000" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${ICON_PATHS[name] ?? ICON_PATHS.info}</svg>`)}")`;
const ICON_STYLE = '.me-ic{display:block;flex:none;background-color:currentColor;'
  + '-webkit-mask-position:center;mask-position:center;-webkit-mask-size:100% 100%;mask-size:100% 100%;-webkit-mask-repeat:no-repeat;mask-repeat:no-repeat}'
  + ROW_ICON_SIZES.map((n) => `.me-ic.z${n}{width:${n}px;height:${n}px}`).join('')
  + ROW_ICONS.map((name) => `.me-ic-${name}{-webkit-mask-image:${maskOf(name)};mask-image:${maskOf(name)}}`).join('');
function iconSheet(doc) {
  if (!doc?.head || doc.getElementById(ICON_SHEET_ID)) return;
  const sheet = doc.createElement('style');
  sheet.id = ICON_SHEET_ID;
  sheet.textContent = ICON_STYLE;
  doc.head.append(sheet);
}
const rowIcon = (name, size) => `<i class="me-ic me-ic-${ROW_ICONS.includes(name) ? name : 'info'} z${size}" aria-hidden="true"></i>`;

const tile = (type) => {
  const [name, tint] = TYPE_TILES[type] ?? ['info', 'gray'];
  return `<span class="me-tile mt-${tint}">${rowIcon(name, 15)}</span>`;
};

const inText = (el) => {
  const tag = el?.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return !!el?.isContentEditable;
  return !['button', 'checkbox', 'radio', 'range'].includes(String(el.type).toLowerCase());
};

export function createMacroEditor(deps) {
  const model = deps.model;
  const toast = deps.toast ?? (() => {});
  const confirm = deps.confirm ?? (async () => true);
  const requireDevice = deps.requireDevice ?? (() => true);
  const bridge = deps.bridge ?? (() => globalThis.window?.dalu);
  const can = deps.hostHasFeature ?? (() => true);
  const root = deps.root ?? (() => null);
  const redraw = deps.redraw ?? (() => {});
  const texts = deps.texts ?? createTextCommits();
  let s = null;
  // who waits for the rows of the open editor to be drawn whole
  let drawnWaiters = [];
  let installed = null;
  let installedLoading = false;
  // The edited macro moved to another id by a merge with the keyboard's store (which holds another macro at its
  // old one): the editor follows it, so that its save never lands on the store's macro. Where the store's macro
  // took the place of the edited one (which had no unsaved changes, or it would have moved), the editor shows the
  // store's: saving the steps it showed would write the withdrawn macro over it. Where the merge took the edited
  // macro out of the list (deleted at another computer), its save says so and asks before making it a macro again.
  model.onMacrosMoved?.((moves, replaced, deleted) => {
    if (!s) return;
    if (moves.has(s.id)) {
      s.id = moves.get(s.id);
      return;
    }
    if (deleted?.has(s.id)) {
      s.deletedElsewhere = true;
      return;
    }
    const now = replaced?.has(s.id) && !s.dirty ? model.findMacro(s.id) : null;
    if (!now) return;
    open(now);
    redraw();
  });

  const listOf = () => model.getMacros?.() ?? [];
  const nameOf = (m) => (String(m?.name ?? '').trim() ? m.name : model.macroDisplayName?.(m) ?? `Macro ${m?.id}`);
  const recordingBusy = () => !!deps.recording?.busy?.();

  function loadInstalled() {
    if (installed || installedLoading) return;
    installedLoading = true;
    Promise.resolve().then(() => bridge()?.listInstalledApps?.())
      .then((list) => { installed = Array.isArray(list) ? list : []; }, () => { installed = []; })
      .finally(() => {
        installedLoading = false;
        if (s) redraw();
      });
  }

  // --- open and close

  function open(entry) {
    const steps = expandSteps(entry?.actions ?? []);
    s = {
      id: entry.id,
      // the steps as the macro held them: what the editor did not touch is stored as it was
      original: clone(entry?.actions ?? []),
      // the macro as opened (its steps are `original`), its name as the user leaves it: what a save under another
      // id is made of
      opened: clone({ ...entry, actions: undefined }),
      // the name the user wrote in the editor (null until then): its save carries it, even when the list went back
      // to an earlier name because the write of the name was refused
      typedName: null,
      steps,
      history: createHistory(steps),
      dirty: false,
      group: 'keys',
      recMenuOpen: false,
      selection: new Set(),
      anchor: null,
      insertAt: null,
      live: [],
      // counts the changes of the step list, so that drawing knows when rows may differ
      version: 0,
      tool: { modifier: 0, keycode: 0, button: 'left', dx: 10, dy: 0, ms: 100, text: '', call: '' },
    };
    active = api;
    if (steps.some((x) => x?.type === 'open_app')) loadInstalled();
  }

  function close() {
    deps.recording?.close?.();
    s = null;
    if (active === api) active = null;
    rowsDrawn();
  }

  // --- changes

  function changed() {
    s.version += 1;
    s.dirty = true;
    s.history.push(s.steps);
  }

  function insertSteps(...steps) {
    if (!s || !steps.length) return [];
    const at = s.insertAt ?? s.steps.length;
    s.steps.splice(at, 0, ...steps);
    if (s.insertAt != null) s.insertAt = at + steps.length;
    changed();
    return steps.map((_, i) => at + i);
  }

  function removeAt(indices) {
    const gone = new Set(indices);
    if (s.insertAt != null) s.insertAt -= indices.filter((i) => i < s.insertAt).length;
    const remap = [];
    let kept = 0;
    s.steps.forEach((_, i) => { remap[i] = gone.has(i) ? null : kept++; });
    s.steps = s.steps.filter((_, i) => !gone.has(i));
    s.selection = new Set([...s.selection].map((i) => remap[i]).filter((i) => i != null));
    if (s.insertAt != null && s.insertAt >= s.steps.length) s.insertAt = null;
    changed();
  }

  function restore(steps) {
    if (!steps) return;
    s.version += 1;
    s.steps = steps;
    s.selection = new Set();
    s.anchor = null;
    s.insertAt = null;
    s.dirty = true;
  }

  const undo = () => restore(s.history.undo());
  const redo = () => restore(s.history.redo());

  function copySelection() {
    const picked = [...s.selection].sort((a, b) => a - b).map((i) => clone(s.steps[i]));
    if (!picked.length) return;
    clipboard = picked;
    toast(picked.length === 1 ? 'Paso copiado' : `${picked.length} pasos copiados`, 'info');
  }

  function paste() {
    if (!clipboard.length) return;
    const list = listOf();
    let blanked = false;
    const steps = clipboard.map((x) => {
      const step = clone(x);
      if (step?.type === 'call' && Number.isInteger(step.macro) && wouldCallItself(list, s.id, step.macro)) {
        step.macro = null;
        blanked = true;
      }
      return step;
    });
    s.selection = new Set(insertSteps(...steps));
    if (blanked) toast(SELF_CALL_TEXT, 'error', 4000);
  }

  function deleteSelection() {
    if (!s.selection.size) return;
    removeAt([...s.selection]);
    s.selection = new Set();
    s.anchor = null;
  }

  function selectAll() {
    s.selection = new Set(s.steps.map((_, i) => i));
  }

  function toggleRow(i, extend) {
    if (extend && s.anchor != null) {
      const [a, b] = s.anchor < i ? [s.anchor, i] : [i, s.anchor];
      for (let k = a; k <= b; k++) s.selection.add(k);
    } else if (s.selection.has(i)) s.selection.delete(i);
    else s.selection.add(i);
    s.anchor = i;
  }

  function dropRow(from, to) {
    const r = moveSteps(s.steps, [...s.selection], from, to);
    s.steps = r.steps;
    s.selection = new Set(r.selection);
    s.anchor = null;
    changed();
    redraw();
  }

  // Macros a call step of this macro may name: the listed ones, other than this one, that do not call it.
  function callable() {
    const list = listOf();
    return list
      .filter((m) => m.id !== s.id && (model.isListedMacro?.(m) ?? true) && !callsMacro(list, m.id, s.id))
      .sort((a, b) => String(nameOf(a)).localeCompare(String(nameOf(b)), 'es', { sensitivity: 'base' }));
  }

  // --- saving and leaving

  async function save() {
    if (!s) return false;
    // Saved only once the start-up has read what the keyboard holds (its macro store merged into the list): the
    // button says the save is under way meanwhile.
    if (!(await deviceRead())) return false;
    if (!requireDevice()) return false;
    let entry = model.findMacro(s.id);
    if (s.deletedElsewhere && !(entry && isOpened(entry))) entry = await savedAgain();
    else if (!entry) {
      toast('No se pudo guardar la macro: ya no está en la lista', 'error', 4000);
      return false;
    } else if (!isOpened(entry)) entry = await toFreeId(entry);
    if (!entry) return false;
    const before = entry.actions;
    const nameBefore = entry.name;
    if (s.typedName != null) entry.name = s.typedName;
    const listed = model.isListedMacro?.(entry) ?? true;
    const hadAuto = Object.hasOwn(entry, 'auto');
    const auto = entry.auto;
    entry.actions = keptSteps(s.original, s.steps);
    if (Array.isArray(entry.events) && entry.kind === 'recording') entry.events = [];
    // A listed macro saved here stays listed: when its new steps would make it look like a key's own action,
    // its generated name becomes a name of the user's.
    if (listed && hadAuto && !(model.isListedMacro?.(entry) ?? true)) delete entry.auto;
    try {
      await model.saveMacros(s.id);
    } catch (e) {
      entry.actions = before;
      entry.name = nameBefore;
      if (hadAuto) entry.auto = auto;
      toast(`No se pudo guardar la macro: ${e?.message ?? e}`, 'error', 5000);
      return false;
    }
    const saving = s;
    // Kept while filming mode holds the keyboard: not called saved, since its store does not have it.
    const unread = model.storeReadFailure?.();
    if (model.storeHeld?.()) toast(MACRO_HELD_TEXT, 'info', 6000);
    else if (unread) toast(macroUnreadText(unread), 'info', 8000);
    else await storeAnswered();
    if (s === saving) {
      close();
      deps.onClose?.();
    }
    return true;
  }

  // Whether `entry` (the list's macro at the edited id) is still the macro the editor opened: its steps are the
  // ones opened (only a save changes them). Another list taken into use meanwhile (another keyboard's) can hold
  // another macro at that id.
  const isOpened = (entry) => !!s && sameValue(entry?.actions ?? [], s.original);

  // The edited macro added to the list under a free id, since `other` now holds its own: the save lands there,
  // never on `other`; said in words. The added entry, or null when the list could not be written.
  function toFreeId(other) {
    const from = s.id;
    return addAt(model.nextMacroId(), (added, id) => `«${nameOf(added)}» pasa a ser la macro ${id}, porque el teclado tiene «${nameOf(other)}» en la ${from}`);
  }

  // The edited macro, which a merge with the keyboard's store took out of the list (it was deleted at another
  // computer, and is among the withdrawn macros), made a macro again only when the user says so: at its id when
  // that is free, else under a free one, said in words. Null when the user keeps it deleted, or the list could not be
  // written.
  async function savedAgain() {
    const from = s.id;
    const name = nameOf(s.opened);
    const ok = await confirm({
      titulo: `«${name}» se borró en otro PC`,
      mensaje: 'Al juntar las macros del teclado con las de este PC salió de la lista y quedó entre las macros retiradas. '
        + '¿La guardas de nuevo como macro?',
      aceptar: 'Guardarla de nuevo',
    });
    if (!ok || !s || s.id !== from) return null;
    const id = model.nextMacroId(from);
    const entry = await addAt(id, (added) => (id === from
      ? `«${nameOf(added)}» se había borrado en otro PC: se guarda de nuevo como la macro ${id}`
      : `«${nameOf(added)}» se había borrado en otro PC: se guarda de nuevo como la macro ${id}, porque la ${from} ya es de otra`));
    if (entry) s.deletedElsewhere = false;
    return entry;
  }

  // The macro as the editor opened it, added to the list at `id`, which the editor follows from then on; told with
  // words(added, id). The added entry, or null when the list could not be written.
  async function addAt(id, words) {
    const added = { ...clone(s.opened), id, actions: clone(s.original) };
    try {
      await model.commitMacros((list) => [...list, added]);
    } catch (e) {
      toast(`No se pudo guardar la macro: ${e?.message ?? e}`, 'error', 5000);
      return null;
    }
    s.id = id;
    toast(words(added, id), 'info', 8000);
    return model.findMacro(id);
  }

  // A save that leaves the keyboard unable to play the macro alone says so, and why, once it is saved.
  async function saveAndTell() {
    const entry = s ? model.findMacro(s.id) : null;
    const alone = !!entry && !!model.isDeviceEligible?.(entry);
    const saved = await save();
    if (saved && alone && !model.isDeviceEligible?.(entry)) {
      const why = notAloneText({
        reason: model.macroNeedsPcReason?.(entry), steps: model.encodeMacro?.(entry)?.length, max: model.maxDeviceSteps?.(),
      });
      toast(`Macro guardada, pero el teclado ya no puede reproducirla sin el PC. ${why}`, 'info', 8000);
    }
    return saved;
  }

  // The save button says the save is under way.
  function showSaving() {
    const button = root()?.querySelector?.('[data-act="me-save"]');
    if (button) {
      button.disabled = true;
      button.textContent = 'Guardando…';
    }
  }

  // Waits, "Guardando…" on the button, until the start-up has read the keyboard in use; true when the save may go
  // on (the device's refusal, when there is one, comes from requireDevice), false when the editor was closed or
  // left for another macro meanwhile.
  async function deviceRead() {
    if (!deps.whenKnown || deps.deviceKnown?.() !== false) return true;
    const saving = s;
    showSaving();
    await deps.whenKnown();
    if (s !== saving) return false;
    redraw();
    return true;
  }

  // "Macro guardada" once the keyboard's store has answered the write that carries the macro; the save button says
  // it is under way meanwhile.
  async function storeAnswered() {
    showSaving();
    try {
      await model.storeWritten?.();
      toast('Macro guardada');
    } catch (e) {
      // its slot may hold it already (a key plays it): what the keyboard lacks is its copy of the macros
      toast(`La macro está guardada en el PC, pero no en la copia de macros del teclado (la que lleva a otro PC): ${e?.message ?? e}`, 'error', 8000);
    }
  }

  async function cancel() {
    if (!s) return true;
    if (s.dirty) {
      const ok = await confirm({
        titulo: '¿Descartar los cambios?', mensaje: 'Los pasos que has tocado volverán a como estaban.', aceptar: 'Descartar', peligro: true,
      });
      if (!ok) return false;
    }
    close();
    deps.onClose?.();
    return true;
  }

  // Before leaving for another macro: asks when there are unsaved steps; true when the editor may close.
  async function confirmLeave() {
    if (!s || !s.dirty) return true;
    return confirm({
      titulo: '¿Descartar los cambios?', mensaje: 'La macro que estabas editando tiene pasos sin guardar.', aceptar: 'Descartar', peligro: true,
    });
  }

  // --- markup

  function paletteBody(id) {
    const t = s.tool;
    const none = t.modifier === 0 && t.keycode === 0 ? ' disabled' : '';
    switch (id) {
      case 'keys': {
        const chip = (m) => `<button type="button" class="me-chip${t.modifier & m.bit ? ' on' : ''}" data-act="me-tool-mod" data-bit="${m.bit}">${escapeHtml(m.label)}</button>`;
        return `<div class="me-chips">${ModifierBits.slice(0, 4).map(chip).join('')}</div><div class="me-chips">${ModifierBits.slice(4).map(chip).join('')}</div>`
          + `<select class="me-select" data-act="me-tool-key" aria-label="Tecla"><option value="0">Sin tecla</option>${keyOptions(t.keycode)}</select>`
          + `<div class="me-btns"><button type="button" class="me-btn primary" data-act="me-add-chord"${none}>Añadir pulsación</button>`
          + `<button type="button" class="me-btn" data-act="me-add-down"${none}>Solo pulsar</button><button type="button" class="me-btn" data-act="me-add-up"${none}>Solo soltar</button></div>`;
      }
      case 'mouse':
        return `<div class="me-seg">${BUTTONS.map(([v, label]) => `<button type="button" class="${t.button === v ? 'on' : ''}" data-act="me-tool-button" data-button="${v}">${label}</button>`).join('')}</div>`
          + '<div class="me-btns"><button type="button" class="me-btn primary" data-act="me-add-click">Añadir clic</button>'
          + '<button type="button" class="me-btn" data-act="me-add-mdown">Solo pulsar</button><button type="button" class="me-btn" data-act="me-add-mup">Solo soltar</button></div>'
          + '<div class="me-sub">Mover el puntero</div>'
          + `<div class="me-pair"><label>x <input type="number" min="-127" max="127" data-act="me-tool-num" data-key="dx" value="${t.dx}"></label>`
          + `<label>y <input type="number" min="-127" max="127" data-act="me-tool-num" data-key="dy" value="${t.dy}"></label></div>`
          + '<button type="button" class="me-btn" data-act="me-add-move">Añadir movimiento</button>';
      case 'wait':
        return `<div class="me-chips">${WAIT_PRESETS.map(([ms, label]) => `<button type="button" class="me-chip${t.ms === ms ? ' on' : ''}" data-act="me-tool-wait" data-ms="${ms}">${label}</button>`).join('')}</div>`
          + `<label class="me-other">Otra <input type="number" min="0" step="10" data-act="me-tool-num" data-key="ms" value="${t.ms}"> ms</label>`
          + '<button type="button" class="me-btn primary" data-act="me-add-wait">Añadir espera</button>';
      case 'text':
        return `<textarea class="me-textarea" rows="3" data-act="me-tool-text" placeholder="Lo que se escribirá, tal cual">${escapeHtml(t.text)}</textarea>`
          + '<button type="button" class="me-btn primary" data-act="me-add-text">Añadir texto</button>';
      case 'apps': {
        const ok = can('openApp');
        return '<p class="me-hint">Abre un programa o un archivo. Lo hace el PC, así que necesita la app Teko abierta.</p>'
          + `<button type="button" class="me-btn primary" data-act="me-add-open"${ok ? '' : ' disabled title="Necesita Teko de escritorio"'}>Añadir «Abrir»</button>`;
      }
      case 'macro': {
        const options = callable().map((m) => `<option value="${m.id}"${String(m.id) === String(t.call) ? ' selected' : ''}>${escapeHtml(nameOf(m))}</option>`).join('');
        return '<p class="me-hint">Se guarda como referencia: si cambias esa macro, cambia también aquí.</p>'
          + `<select class="me-select" data-act="me-tool-call" aria-label="Elige una macro"><option value="">Elige una macro</option>${options}</select>`
          + `<button type="button" class="me-btn primary" data-act="me-add-call"${t.call === '' ? ' disabled' : ''}>Añadir macro</button>`;
      }
      default:
        return '';
    }
  }

  function palette() {
    return `<aside class="me-palette">${PaletteGroups.map((g) => {
      const openNow = s.group === g.id;
      const note = g.note ? `<span class="me-pc" title="${escapeHtml(g.note)}">PC</span>` : '';
      return `<div class="me-group${openNow ? ' open' : ''}" data-group="${g.id}"><button type="button" class="me-group-head" data-act="me-group" data-group="${g.id}" aria-expanded="${openNow}">`
        + `<span class="me-tile mt-${g.tint}">${icon(g.icon, 15)}</span><span class="me-group-title">${g.title}</span>${note}<span class="me-caret">${icon('chevron', 14)}</span></button>`
        + (openNow ? `<div class="me-group-body">${paletteBody(g.id)}</div>` : '') + '</div>';
    }).join('')}</aside>`;
  }

  const numInput = (i, key, value, extra = '') => `<input type="number" class="me-num-in" data-act="me-field" data-idx="${i}" data-key="${key}" value="${escapeHtml(value)}"${extra}>`;

  function stepBody(step, i) {
    const mark = (down) => `<span class="me-mark ${down ? 'down' : 'up'}">${down ? 'Pulsar' : 'Soltar'}</span>`;
    switch (step?.type) {
      case 'delay':
        return ['Espera', `${numInput(i, 'ms', Number(step.ms) || 0, ' min="0" step="10"')}<span class="me-unit">ms</span>`];
      case 'key_down': case 'key_up':
        return [`${escapeHtml(describeKey(step.modifier, step.keycode))} ${mark(step.type === 'key_down')}`, ''];
      case 'mouse_down': case 'mouse_up':
        return [`Botón ${buttonName(step.button).toLowerCase()} ${mark(step.type === 'mouse_down')}`, ''];
      case 'mouse_position':
        return ['Ir a la posición', `<span class="me-pair">x ${numInput(i, 'x', Number(step.x) || 0)} y ${numInput(i, 'y', Number(step.y) || 0)}</span>`];
      case 'mouse_window':
        return ['Ir a un punto de la ventana', `<span class="me-ro">${Math.round((Number(step.fx) || 0) * 100)} % · ${Math.round((Number(step.fy) || 0) * 100)} %</span>`];
      case 'mouse_move':
        return ['Mover ratón', `<span class="me-pair">x ${numInput(i, 'dx', Number(step.dx) || 0, ' min="-127" max="127"')} y ${numInput(i, 'dy', Number(step.dy) || 0, ' min="-127" max="127"')}</span>`];
      case 'text':
        return ['Escribir', `<input type="text" class="me-text-in" data-act="me-field" data-idx="${i}" data-key="text" placeholder="Texto" value="${escapeHtml(step.text ?? '')}">`];
      case 'open_app':
        return ['Abrir', `<input type="text" class="me-text-in" list="me-installed-apps" data-act="me-field" data-idx="${i}" data-key="target" placeholder="App o ruta del archivo" value="${escapeHtml(step.target ?? '')}">`
          + `<button type="button" class="me-btn small" data-act="me-browse" data-idx="${i}">Examinar…</button>`];
      case 'call': {
        const options = callable().map((m) => `<option value="${m.id}"${m.id === step.macro ? ' selected' : ''}>${escapeHtml(nameOf(m))}</option>`).join('');
        const missing = Number.isInteger(step.macro) && !callable().some((m) => m.id === step.macro)
          ? `<option value="${step.macro}" selected>${escapeHtml(nameOf(model.findMacro(step.macro) ?? { id: step.macro }))}</option>` : '';
        return ['Ejecutar', `<select class="me-select" data-act="me-call" data-idx="${i}"><option value="">(en blanco)</option>${missing}${options}</select>`];
      }
      case 'loop_start':
        return ['Repetir', `${numInput(i, 'count', step.count ?? 1, ' min="0" max="999"')}<span class="me-unit">veces</span>`];
      case 'loop_end':
        return ['Fin de la repetición', ''];
      default:
        return [escapeHtml(String(step?.type ?? '?')), '<span class="me-ro">Paso antiguo: solo se puede quitar</span>'];
    }
  }

  function marker(at) {
    const on = at === 'end' ? false : s.insertAt === at;
    return `<button type="button" class="me-insert${on ? ' on' : ''}" data-act="me-insert" data-at="${at}" title="Añadir los pasos nuevos aquí" aria-label="Añadir los pasos nuevos aquí"><span>${rowIcon('plus', 12)}</span></button>`;
  }

  // The steps a running recording has caught so far, at the insertion point, marked as live.
  function liveRows() {
    return s.live.map((step) => {
      const [label, field] = stepBody(step, -1);
      return `<div class="me-row me-live" inert><span class="me-n">+</span>${tile(step?.type)}<span class="me-label">${label}</span><span class="me-field">${field}</span></div>`;
    }).join('');
  }

  // One step's row (with the insertion marker before it), as drawn at index i.
  function rowMarkup(step, i, level) {
    const [label, field] = stepBody(step, i);
    const why = stepNeedsPcReason(step);
    const whyMark = why ? `<span class="me-pc" title="${escapeHtml(why)}">PC</span>` : '';
    return marker(i)
      + `<div class="me-row${s.selection.has(i) ? ' sel' : ''}" data-act="me-row" data-idx="${i}" style="--lvl:${level}">`
      + `<span class="me-n">${i + 1}</span>${tile(step?.type)}<span class="me-label">${label}</span><span class="me-field">${field}</span>${whyMark}`
      + `<span class="me-grip" data-drag="me-step" data-idx="${i}" title="Arrastra para mover">${rowIcon('grip', 14)}</span>`
      + `<button type="button" class="me-remove" data-act="me-remove" data-idx="${i}" title="Quitar" aria-label="Quitar">${rowIcon('close', 13)}</button></div>`;
  }

  // What a row shows apart from its place: two rows with the same key draw alike but for their index.
  const rowKey = (step, level) => `${level}\u0000${JSON.stringify(step)}`;

  function stepList() {
    const busy = recordingBusy();
    const liveAt = s.live.length ? s.insertAt ?? s.steps.length : -1;
    s.drawn = null;
    if (!s.steps.length && liveAt >= 0) return `<div class="me-list readonly" data-act="me-list-bg">${liveRows()}</div>`;
    if (!s.steps.length) {
      const [title, text] = busy ? ['Grabando…', 'Los pasos irán apareciendo aquí según los hagas.']
        : ['Sin pasos', 'Añade pasos desde la izquierda o pulsa Grabar y teclea.'];
      return `<div class="me-list me-empty" data-act="me-list-bg"><b>${title}</b><p>${text}</p></div>`;
    }
    const levels = indentLevels(s.steps);
    const plain = !busy && liveAt < 0;
    // Drawn plainly, a long list starts with its first rows (through the one whose field has the focus, which
    // stays where it is) and the rest follows a stretch at a time.
    const first = plain ? Math.min(s.steps.length, Math.max(FIRST_ROWS, focusedRow() + 1)) : s.steps.length;
    let out = `<div class="me-list${busy ? ' readonly' : ''}" data-act="me-list-bg">`;
    for (let i = 0; i < first; i++) {
      if (i === liveAt) out += liveRows();
      out += rowMarkup(s.steps[i], i, levels[i]);
    }
    if (liveAt === s.steps.length) out += liveRows();
    out += marker('end');
    if (first < s.steps.length) out += `<div class="me-pending" style="height:${(s.steps.length - first) * ROW_HEIGHT_PX}px"></div>`;
    out += '</div>';
    const apps = s.steps.some((x) => x?.type === 'open_app');
    if (apps) {
      out += `<datalist id="me-installed-apps">${(installed ?? []).map((a) => `<option value="${escapeHtml(a?.target ?? '')}" label="${escapeHtml(a?.name ?? '')}"></option>`).join('')}</datalist>`;
    }
    // Rows drawn plainly (no live rows, not read only) can be changed in place afterwards.
    if (plain) {
      s.drawn = {
        keys: s.steps.map((step, i) => rowKey(step, levels[i])),
        // the first row not drawn yet, or null when all are
        pending: first < s.steps.length ? first : null,
        version: s.version,
        selection: new Set(s.selection),
        insertAt: s.insertAt,
        apps,
        palette: paletteKey(),
        rec: deps.recording?.markup?.(api) ?? '',
      };
      if (s.drawn.pending != null) drawRestLater(s.drawn);
    }
    return out;
  }

  // The index of the row whose field has the focus, or -1.
  function focusedRow() {
    const row = root()?.ownerDocument?.activeElement?.closest?.('.me-row');
    const i = Number(row?.getAttribute('data-idx'));
    return Number.isInteger(i) ? i : -1;
  }

  // Draws up to `count` more rows of the drawing `d` before the end marker; false when the drawing is no longer
  // the one shown (the editor closed or drawn again).
  function drawMoreRows(d, count) {
    const list = root()?.querySelector('.me-list');
    const end = list?.children[2 * d.pending];
    if (!s || s.drawn !== d || d.pending == null || end?.getAttribute('data-at') !== 'end') return false;
    const upto = Math.min(s.steps.length, d.pending + count);
    const levels = indentLevels(s.steps);
    let fresh = '';
    for (let i = d.pending; i < upto; i++) fresh += rowMarkup(s.steps[i], i, levels[i]);
    const tpl = list.ownerDocument.createElement('template');
    tpl.innerHTML = fresh;
    list.insertBefore(tpl.content, end);
    const spacer = end.nextElementSibling;
    if (upto < s.steps.length) {
      d.pending = upto;
      if (spacer) spacer.style.height = `${(s.steps.length - upto) * ROW_HEIGHT_PX}px`;
    } else {
      d.pending = null;
      spacer?.remove();
    }
    return true;
  }

  // The rows not drawn yet follow a stretch at a time (drawInStretches). Closed, or drawn again, the drawing stops
  // (and the new one answers whoever waits once its rows are in).
  function drawRestLater(d) {
    const win = root()?.ownerDocument?.defaultView ?? globalThis;
    drawInStretches(win, () => drawMoreRows(d, MORE_ROWS) && d.pending != null, rowsDrawn);
  }

  // Whoever waits for the rows is answered once every row is drawn (or the editor closed).
  function rowsDrawn() {
    if (s?.drawn?.pending != null) return;
    const waiting = drawnWaiters;
    drawnWaiters = [];
    for (const done of waiting) done();
  }

  function bar() {
    const parts = [];
    const n = s.selection.size;
    if (n) {
      parts.push(`<span class="me-count">${countText(n)}</span>`,
        `<button type="button" class="me-btn small" data-act="me-copy" title="Copiar (Ctrl+C)">${icon('copy', 13)}Copiar</button>`);
      if (clipboard.length) parts.push(`<button type="button" class="me-btn small" data-act="me-paste" title="Pegar en el punto marcado (Ctrl+V)">${icon('paste', 13)}Pegar</button>`);
      parts.push(`<button type="button" class="me-btn small danger" data-act="me-delete" title="Borrar (Supr)">${icon('trash', 13)}Borrar</button>`,
        `<button type="button" class="me-icon" data-act="me-unselect" title="Quitar la selección (Esc)" aria-label="Quitar la selección (Esc)">${icon('close', 13)}</button>`);
    } else if (clipboard.length) {
      parts.push(`<button type="button" class="me-btn small" data-act="me-paste" title="Pegar en el punto marcado (Ctrl+V)">${icon('paste', 13)}Pegar</button><span class="me-count">${countText(clipboard.length)}</span>`);
    }
    if (s.insertAt != null && s.insertAt < s.steps.length) {
      parts.push(`<span class="me-where">Los pasos nuevos irán antes del ${s.insertAt + 1}</span><button type="button" class="me-btn small" data-act="me-insert-end">Añadir al final</button>`);
    } else if (!n && !clipboard.length && s.steps.length) {
      parts.push('<span class="me-where">Pulsa los pasos para seleccionarlos</span>');
    }
    return `<div class="me-bar">${parts.join('')}</div>`;
  }

  const summaryText = () => `${countText(s.steps.length)} · ${durationText(stepsDuration(s.steps))}`;
  const warnings = () => stepWarnings(s.steps).map((w) => `<p class="me-warn">${icon('info', 14)}<span>${escapeHtml(w)}</span></p>`).join('');

  function header() {
    const listed = model.findMacro(s.id);
    const entry = listed && isOpened(listed) ? listed : s.opened;
    const rec = deps.recording?.markup?.(api) ?? '';
    return '<header class="me-head">'
      + `<input type="text" class="me-name" data-act="me-name" maxlength="${NAME_MAX}" value="${escapeHtml(entry?.name ?? '')}" placeholder="${escapeHtml(nameOf(entry ?? { id: s.id }))}" aria-label="Nombre de la macro">`
      + `<div class="me-rec-host" data-rec-host>${rec}</div>`
      + `<button type="button" class="me-icon" data-act="me-undo" title="Deshacer (Ctrl+Z)" aria-label="Deshacer (Ctrl+Z)"${s.history.canUndo() ? '' : ' disabled'}>${icon('undo', 16)}</button>`
      + `<button type="button" class="me-icon" data-act="me-redo" title="Rehacer (Ctrl+Y)" aria-label="Rehacer (Ctrl+Y)"${s.history.canRedo() ? '' : ' disabled'}>${icon('redo', 16)}</button>`
      + '<button type="button" class="me-btn" data-act="me-cancel">Cancelar</button><button type="button" class="me-btn primary" data-act="me-save">Guardar</button></header>'
      + `<div class="me-summary">${summaryText()}</div>`;
  }

  function markup() {
    if (!s) return '';
    iconSheet(root()?.ownerDocument ?? globalThis.document);
    return `<div class="me-layout">${palette()}<section class="me-main">${header()}${bar()}<div class="me-scroll" data-act="me-list-bg">${stepList()}<div class="me-warnings">${warnings()}</div></div></section></div>`;
  }

  // The summary, the warnings and the undo buttons after a field was left (the fields keep their focus).
  function refreshSummary() {
    const el = root();
    if (!el || !s) return;
    const sum = el.querySelector('.me-summary');
    if (sum) sum.textContent = summaryText();
    const warn = el.querySelector('.me-warnings');
    if (warn) warn.innerHTML = warnings();
    const u = el.querySelector('[data-act="me-undo"]');
    if (u) u.disabled = !s.history.canUndo();
    const r = el.querySelector('[data-act="me-redo"]');
    if (r) r.disabled = !s.history.canRedo();
  }

  // --- drawing a change in place: only the rows, markers, palette and bars that differ from what is drawn.
  // Anything the in-place path does not cover (the first drawing, live recording rows, an empty list, the
  // recording menu) draws the whole view again.

  const paletteKey = () => JSON.stringify([s.group, s.tool, s.group === 'macro' ? callable().map((m) => [m.id, nameOf(m)]) : null]);

  function update() {
    const el = root();
    const d = s?.drawn;
    const list = el?.querySelector('.me-list');
    const layout = el?.querySelector('.me-layout');
    // A change of the step list while rows are still to come is drawn anew (the rows drawn so far keep their
    // place on the screen): the rest follows as before.
    const drawnRows = d?.pending ?? d?.keys.length;
    if (!d || !list || !layout || !s.steps.length || recordingBusy() || s.live.length
      || d.apps !== s.steps.some((x) => x?.type === 'open_app') || d.rec !== (deps.recording?.markup?.(api) ?? '')
      || list.children.length !== drawnRows * 2 + 1 + (d.pending != null ? 1 : 0)
      || (d.pending != null && d.version !== s.version)) {
      redraw();
      return;
    }
    if (d.palette !== paletteKey()) {
      layout.querySelector('.me-palette').outerHTML = palette();
      d.palette = paletteKey();
    }
    // Only a change of the step list can change rows; a click that selects does not look at them.
    const structural = d.version !== s.version;
    if (structural) patchRows(list, d);
    // the rows on the page: all of them, or those drawn so far
    const shown = d.pending ?? s.steps.length;
    // selection and insertion marker: the rows whose state differs
    const touched = structural ? s.steps.map((_, i) => i)
      : [...new Set([...d.selection, ...s.selection])].filter((i) => d.selection.has(i) !== s.selection.has(i));
    for (const i of touched) if (i < shown) list.children[2 * i + 1].classList.toggle('sel', s.selection.has(i));
    if (structural || d.insertAt !== s.insertAt) {
      for (const m of list.querySelectorAll('.me-insert.on')) m.classList.remove('on');
      // a marker not drawn yet is drawn marked
      if (s.insertAt != null && s.insertAt < shown) list.children[2 * s.insertAt]?.classList.add('on');
    }
    d.selection = new Set(s.selection);
    d.insertAt = s.insertAt;
    const barEl = layout.querySelector('.me-bar');
    const barNow = bar();
    if (barEl && barEl.outerHTML !== barNow) barEl.outerHTML = barNow;
    if (structural) refreshSummary();
  }

  // The rows that differ from the drawn ones are drawn again in their place; the rows after them keep their
  // drawing and take their new index.
  function patchRows(list, d) {
    const levels = indentLevels(s.steps);
    const keys = s.steps.map((step, i) => rowKey(step, levels[i]));
    const old = d.keys;
    let head = 0;
    while (head < old.length && head < keys.length && old[head] === keys[head]) head++;
    let tail = 0;
    while (tail < old.length - head && tail < keys.length - head && old[old.length - 1 - tail] === keys[keys.length - 1 - tail]) tail++;
    if (head < old.length || head < keys.length) {
      // rows head .. old.length - tail - 1 go, their replacements come in the same place
      const before = list.children[2 * (old.length - tail)] ?? null;
      for (let i = old.length - tail - 1; i >= head; i--) {
        list.children[2 * i + 1].remove();
        list.children[2 * i].remove();
      }
      let fresh = '';
      for (let i = head; i < keys.length - tail; i++) fresh += rowMarkup(s.steps[i], i, levels[i]);
      if (fresh) {
        const tpl = list.ownerDocument.createElement('template');
        tpl.innerHTML = fresh;
        list.insertBefore(tpl.content, before);
      }
      // the rows after the change keep their drawing and take their new place
      if (old.length !== keys.length) {
        for (let i = keys.length - tail; i < keys.length; i++) {
          const row = list.children[2 * i + 1];
          list.children[2 * i].setAttribute('data-at', String(i));
          for (const x of [row, ...row.querySelectorAll('[data-idx]')]) x.setAttribute('data-idx', String(i));
          row.querySelector('.me-n').textContent = String(i + 1);
        }
      }
    }
    d.keys = keys;
    d.version = s.version;
  }

  // --- events (the Macros view hands them over while editing)

  async function browse(i) {
    let answer;
    try {
      answer = await bridge().pickAppOrFile('app');
    } catch {
      toast('El selector de archivos no está disponible', 'error');
      return;
    }
    if (!s || !(answer?.ok && answer.path) || !s.steps[i]) return;
    s.steps[i].target = answer.path;
    s.steps[i].kind = 'app';
    changed();
    redraw();
  }

  function fieldValue(step, key, raw) {
    if (key === 'text' || key === 'target') return { set: true, value: String(raw ?? '') };
    if (key === 'count') {
      if (String(raw).trim() === '') return { set: false };
      const n = Number(raw);
      return { set: Number.isFinite(n), value: Math.max(0, Number.isFinite(n) ? n : 0) };
    }
    const n = Number(raw);
    const v = Number.isFinite(n) && String(raw).trim() !== '' ? n : 0;
    return { set: true, value: key === 'ms' ? Math.max(0, v) : v };
  }

  function addFromPalette(act) {
    const t = s.tool;
    switch (act) {
      case 'me-add-chord': return chordSteps(t.modifier, t.keycode);
      case 'me-add-down': return chordSteps(t.modifier, t.keycode, 'down');
      case 'me-add-up': return chordSteps(t.modifier, t.keycode, 'up');
      case 'me-add-click': return [{ type: 'mouse_down', button: t.button }, { type: 'mouse_up', button: t.button }];
      case 'me-add-mdown': return [{ type: 'mouse_down', button: t.button }];
      case 'me-add-mup': return [{ type: 'mouse_up', button: t.button }];
      case 'me-add-move': return [{ type: 'mouse_move', dx: Math.round(Number(t.dx) || 0), dy: Math.round(Number(t.dy) || 0) }];
      case 'me-add-wait': return [{ type: 'delay', ms: Math.max(0, Math.round(Number(t.ms) || 0)) }];
      case 'me-add-text': {
        if (!t.text) {
          toast('Escribe primero el texto', 'error');
          return [];
        }
        const step = { type: 'text', text: t.text };
        t.text = '';
        return [step];
      }
      case 'me-add-open':
        if (!can('openApp')) return [];
        loadInstalled();
        return [{ type: 'open_app', target: '', kind: 'app' }];
      case 'me-add-call':
        if (t.call === '') return [];
        return [{ type: 'call', macro: Number(t.call) }];
      default: return null;
    }
  }

  async function onClick(e) {
    if (!s) return false;
    texts.commit();
    const el = e.target?.closest?.('[data-act]');
    const act = el?.getAttribute('data-act');
    // A click outside the record button and its menu closes the menu.
    if (s.recMenuOpen && !e.target?.closest?.('.rec-split')) {
      s.recMenuOpen = false;
      if (!act) {
        redraw();
        return true;
      }
    }
    if (!act) return false;
    if (deps.recording && act.startsWith('rec-')) return !!(await deps.recording.handle?.(act, el, e));
    const busy = recordingBusy();
    const idx = Number(el.getAttribute('data-idx'));
    const added = addFromPalette(act);
    if (added) {
      if (busy) return true;
      if (added.length) insertSteps(...added);
      update();
      return true;
    }
    switch (act) {
      case 'me-group': {
        const g = el.getAttribute('data-group');
        s.group = s.group === g ? null : g;
        break;
      }
      case 'me-tool-mod': s.tool.modifier ^= Number(el.getAttribute('data-bit')) || 0; break;
      case 'me-tool-button': s.tool.button = el.getAttribute('data-button') ?? 'left'; break;
      case 'me-tool-wait': s.tool.ms = Number(el.getAttribute('data-ms')) || 0; break;
      case 'me-undo': if (!busy) undo(); break;
      case 'me-redo': if (!busy) redo(); break;
      case 'me-cancel': await cancel(); return true;
      case 'me-save': await saveAndTell(); return true;
      case 'me-copy': copySelection(); break;
      case 'me-paste': if (!busy) paste(); break;
      case 'me-delete': if (!busy) deleteSelection(); break;
      case 'me-unselect': s.selection = new Set(); s.anchor = null; break;
      case 'me-insert-end': s.insertAt = null; break;
      case 'me-insert': {
        const at = el.getAttribute('data-at');
        s.insertAt = at === 'end' || s.insertAt === Number(at) ? null : Number(at);
        break;
      }
      case 'me-remove':
        if (busy || !s.steps[idx]) return true;
        removeAt([idx]);
        break;
      case 'me-browse': await browse(idx); return true;
      case 'me-row': {
        if (busy || e.target.closest('input, select, textarea, button, [data-drag]')) return true;
        toggleRow(idx, !!e.shiftKey);
        break;
      }
      case 'me-list-bg':
        if (e.target !== el) return true;
        s.selection = new Set();
        s.anchor = null;
        break;
      default:
        return false;
    }
    update();
    return true;
  }

  // The macro's name is written when its field is left, on Enter and before any other control acts.
  // A name typed while the list holds another macro at the edited id stays with the editor, for its save.
  function writeName(id, text, el) {
    const typed = String(text).slice(0, NAME_MAX);
    const name = typed === '' ? 'Macro' : typed.trim() || typed;
    const entry = model.findMacro(id);
    const editing = s?.id === id;
    if (editing) {
      s.opened.name = name;
      s.typedName = name;
    }
    if (!entry || (editing && !isOpened(entry))) return undefined;
    entry.name = name;
    if (el) el.value = entry.name;
    return Promise.resolve().then(() => model.saveMacros()).catch(() => {});
  }

  function onInput(e) {
    if (!s) return false;
    const el = e.target;
    const act = el?.getAttribute?.('data-act');
    if (deps.recording && act?.startsWith('rec-')) return !!deps.recording.input?.(act, el, e);
    if (act === 'me-name') {
      const entry = model.findMacro(s.id);
      if (entry && isOpened(entry)) entry.name = String(el.value).slice(0, NAME_MAX);
      const id = s.id;
      texts.hold('me-name', el, (text) => writeName(id, text, el));
      return true;
    }
    if (act === 'me-tool-text') { s.tool.text = String(el.value ?? ''); return true; }
    if (act === 'me-tool-num') { s.tool[el.getAttribute('data-key')] = Number(el.value) || 0; return true; }
    if (act === 'me-field') {
      const step = s.steps[Number(el.getAttribute('data-idx'))];
      if (!step || recordingBusy()) return true;
      const key = el.getAttribute('data-key');
      const r = fieldValue(step, key, el.value);
      if (r.set) step[key] = r.value;
      s.dirty = true;
      // the field shows the typed value: the row is no longer what was drawn from the step
      if (s.drawn) s.drawn.keys[Number(el.getAttribute('data-idx'))] = null;
      return true;
    }
    return false;
  }

  function onChange(e) {
    if (!s) return false;
    const el = e.target;
    const act = el?.getAttribute?.('data-act');
    if (deps.recording && act?.startsWith('rec-')) return !!deps.recording.change?.(act, el, e);
    switch (act) {
      case 'me-name':
        texts.drop('me-name');
        writeName(s.id, el.value, el);
        return true;
      case 'me-field': {
        const step = s.steps[Number(el.getAttribute('data-idx'))];
        if (!step) return true;
        const key = el.getAttribute('data-key');
        onInput(e);
        if (key === 'count' && String(el.value).trim() === '') el.value = String(step.count ?? 1);
        s.history.push(s.steps);
        refreshSummary();
        return true;
      }
      case 'me-call': {
        const step = s.steps[Number(el.getAttribute('data-idx'))];
        if (!step || recordingBusy()) return true;
        step.macro = el.value === '' ? null : Number(el.value);
        changed();
        refreshSummary();
        return true;
      }
      case 'me-tool-key': s.tool.keycode = Number(el.value) || 0; update(); return true;
      case 'me-tool-call': s.tool.call = el.value; update(); return true;
      case 'me-tool-num': s.tool[el.getAttribute('data-key')] = Number(el.value) || 0; return true;
      default: return false;
    }
  }

  // Keys while editing (the view calls this only while it is the active view).
  function onKey(e) {
    if (!s || recordingBusy() || isSorting()) return false;
    if (inText(e.target) || inText(e.target?.ownerDocument?.activeElement)) return false;
    const mod = e.ctrlKey || e.metaKey;
    const key = String(e.key ?? '');
    if (key === 'Escape' && !mod) {
      if (s.recMenuOpen) s.recMenuOpen = false;
      else if (s.selection.size) { s.selection = new Set(); s.anchor = null; } else s.insertAt = null;
    } else if ((key === 'Delete' || key === 'Supr') && !mod) {
      if (!s.selection.size) return false;
      deleteSelection();
    } else if (mod && !e.altKey) {
      const k = key.toLowerCase();
      if (k === 'z') undo();
      else if (k === 'y') redo();
      else if (k === 'c') copySelection();
      else if (k === 'v') {
        if (!clipboard.length) return false;
        paste();
      } else if (k === 'a') selectAll();
      else return false;
    } else return false;
    e.preventDefault();
    update();
    return true;
  }

  function onPointerDown(e) {
    if (!s || recordingBusy()) return false;
    const grip = e.target?.closest?.('[data-drag="me-step"]');
    if (!grip) return false;
    // a row is dragged among all of them
    if (s.drawn?.pending != null) drawMoreRows(s.drawn, Infinity);
    const list = grip.closest('.me-list');
    const rows = [...list.querySelectorAll('.me-row')];
    const from = rows.indexOf(grip.closest('.me-row'));
    if (from < 0) return false;
    e.preventDefault?.();
    pressToDrag(e, {
      start: (ev) => startSort({ items: rows, fromIndex: from, event: ev, container: list, onDrop: (a, b) => dropRow(a, b) }),
    });
    return true;
  }

  const api = {
    open,
    close,
    save: saveAndTell,
    cancel,
    confirmLeave,
    insertSteps: (...steps) => {
      insertSteps(...steps);
      redraw();
    },
    // The whole list replaced (keys into text): one history entry, no selection.
    replaceSteps: (steps) => {
      if (!s) return;
      s.steps = clone(steps);
      s.selection = new Set();
      s.anchor = null;
      if (s.insertAt != null && s.insertAt >= s.steps.length) s.insertAt = null;
      changed();
      redraw();
    },
    setLivePreview: (steps) => { if (s) s.live = Array.isArray(steps) ? steps : []; },
    markup,
    onClick,
    onInput,
    onChange,
    onKey,
    onPointerDown,
    isOpen: () => !!s,
    // Settles once every row of the open editor is drawn (at once when they are, or when none is open).
    drawn: () => (s?.drawn?.pending != null ? new Promise((done) => drawnWaiters.push(done)) : Promise.resolve()),
    isDirty: () => !!s?.dirty,
    macroId: () => s?.id ?? null,
    steps: () => s?.steps ?? [],
    selection: () => (s ? [...s.selection].sort((a, b) => a - b) : []),
    insertionPoint: () => s?.insertAt ?? null,
    setRecordingMenuOpen: (on) => { if (s) s.recMenuOpen = !!on; },
    recordingMenuOpen: () => !!s?.recMenuOpen,
    canUndo: () => !!s?.history.canUndo(),
    canRedo: () => !!s?.history.canRedo(),
  };
  return api;
}
