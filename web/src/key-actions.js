// Actions that only a macro can carry, bound to a key as {251, id} or to a knob slot as {KEY, 251, id}: open
// a program or file, type a text, power, plugin actions (with their value picker and turning pairs), and the
// step operations of sequences; the pickers the editor needs (program or file, installed programs, the
// application in front, the mouse position); the key picker's options.
//
// `createKeyActions(deps, ed, edit)` over an editor state and a key writer. deps: state, macros, plugins,
// toast, requireDevice, bridge(), hostHasFeature(name), doc(), texts (the editor's held text writes).

import { escapeHtml } from './kit.js';
import { KeyGroups, MOD_MACRO, RotaryType, MediaPairs } from './keycodes.js';
import { pieceOfSlot, pairSlotOf } from './editor-state.js';
import { createTextCommits } from './text-fields.js';

export { escapeHtml };

export const DEFAULT_WAIT_MS = 50;
export const TEXT_SAVE_MS = 400;
export const POSITION_POLL_MS = 80;
// The mark of what only the desktop app runs, on the plugin sections of a key.
const PLUGIN_PC_MARK = '<span class="desk-badge" title="Los complementos los ejecuta la app Teko en el PC.">PC</span>';

// --- step groups of a sequence

// Each non-delay step with the delays after it: {index, step, delay (index of the first delay or null), extra}.
export function stepGroups(steps) {
  const groups = [];
  (steps ?? []).forEach((step, index) => {
    if (step?.type !== 'delay') {
      groups.push({ index, step, delay: null, extra: 0 });
      return;
    }
    const last = groups[groups.length - 1];
    if (!last) return;
    if (last.delay == null) last.delay = index;
    else last.extra += Number(step.ms) || 0;
  });
  for (const g of groups) g.wait = (g.delay != null ? Number(steps[g.delay].ms) || 0 : 0) + g.extra;
  return groups;
}

// Each group's step, followed (except after the last) by one wait: the group's wait, or 50 ms without a delay.
export function rebuildSteps(groups) {
  const out = [];
  groups.forEach((g, i) => {
    out.push(g.step);
    if (i < groups.length - 1) out.push({ type: 'delay', ms: g.delay != null ? g.wait : DEFAULT_WAIT_MS });
  });
  return out;
}

function mergeable(a, b) {
  if (!a || !b || a.type !== b.type) return false;
  if (a.type === 'hotkey') return (a.modifier | 0) === (b.modifier | 0) && (a.keycode | 0) === (b.keycode | 0);
  if (a.type === 'mouse_click') return (a.button ?? 'left') === (b.button ?? 'left');
  return false;
}

// Adds a step at a group position (the end when `at` is null or outside): merges into the group before
// when equal. Answers {steps, at (the insertion point after), merged}.
export function addStep(steps, step, at = null) {
  const groups = stepGroups(steps);
  const pos = at != null && at >= 0 && at <= groups.length ? at : groups.length;
  const prev = groups[pos - 1];
  if (prev && mergeable(prev.step, step)) {
    prev.step.count = (Number(prev.step.count) || 1) + (Number(step.count) || 1);
    return { steps: [...steps], at, merged: true };
  }
  const added = { ...step, count: step.count ?? 1 };
  groups.splice(pos, 0, { step: added, delay: null, extra: 0, wait: DEFAULT_WAIT_MS });
  return { steps: rebuildSteps(groups), at: at != null && pos < groups.length - 1 ? pos + 1 : at, merged: false };
}

// Removes a step, then drops delays at the start, right after another delay and at the end.
export function deleteStep(steps, index) {
  const out = steps.filter((_, i) => i !== index);
  const kept = [];
  for (const s of out) {
    if (s.type === 'delay' && (kept.length === 0 || kept[kept.length - 1].type === 'delay')) continue;
    kept.push(s);
  }
  while (kept.length && kept[kept.length - 1].type === 'delay') kept.pop();
  return kept;
}

export function moveGroup(steps, from, to) {
  const groups = stepGroups(steps);
  if (!groups[from]) return steps;
  const [g] = groups.splice(from, 1);
  groups.splice(Math.max(0, Math.min(to, groups.length)), 0, g);
  return rebuildSteps(groups);
}

// The wait after a step: its first following delay takes it, or a delay is inserted right after it.
export function setWait(steps, index, value) {
  const ms = Math.max(0, Math.round(Number(value) || 0));
  const out = [...steps];
  const g = stepGroups(out).find((x) => x.index === index);
  if (!g) return { steps: out, ms };
  if (g.delay != null) out[g.delay] = { ...out[g.delay], ms };
  else out.splice(index + 1, 0, { type: 'delay', ms });
  return { steps: out, ms };
}

const round = (v, dflt) => {
  const n = Math.round(Number(v));
  return Number.isFinite(n) ? n : dflt;
};
const clamp = (n, lo, hi) => Math.max(lo, Math.min(hi, n));

// Field clamps of the step editor.
export const StepFields = Object.freeze({
  'seq-count': (v) => clamp(round(v, 1), 1, 99),
  'seq-gap-ms': (v) => clamp(round(v, 0), 0, 32767),
  'seq-pos-x': (v) => round(v, 0),
  'seq-pos-y': (v) => round(v, 0),
  'seq-move-dx': (v) => clamp(round(v, 0), -127, 127),
  'seq-move-dy': (v) => clamp(round(v, 0), -127, 127),
});
const FIELD_KEY = { 'seq-count': 'count', 'seq-gap-ms': 'gap', 'seq-pos-x': 'x', 'seq-pos-y': 'y', 'seq-move-dx': 'dx', 'seq-move-dy': 'dy' };

// The key select's options: one group per entry of KeyGroups.
export function keyOptions(selected) {
  return KeyGroups.map((g) => `<optgroup label="${escapeHtml(g.label)}">${g.keys.map((k) => `<option value="${k.usage}"${k.usage === selected ? ' selected' : ''}>${escapeHtml(k.label)}</option>`).join('')}</optgroup>`).join('');
}

export function createKeyActions(deps, ed, edit) {
  const { macros } = deps;
  const plugins = deps.plugins ?? {};
  const toast = deps.toast ?? (() => {});
  const requireDevice = deps.requireDevice ?? (() => !!deps.state.store.connected);
  const bridge = deps.bridge ?? (() => null);
  const doc = deps.doc ?? (() => globalThis.document);
  const st = ed.st;

  let insertion = null; // {macro, at}
  const pending = { modifier: 0, keycode: 0 };
  const position = { x: 0, y: 0, timer: null, step: null };
  let installed = null; // null: not loaded; [] while loading
  let installedLoading = false;
  // Typed texts of the bound macros, saved after a pause in typing or before another control acts.
  const texts = deps.texts ?? createTextCommits();

  const save = (id) => Promise.resolve(macros.saveMacros(id)).catch(() => {});

  // `steps` in `reuse` (a macro the binding runs already) or, without it, in a new macro; then `bind(ids)` writes
  // the binding. No id a key or knob can run free for a new one: nothing is made or written (the user is told).
  const bindSteps = (list, bind) => edit.bindMacros(list.map(([reuse, steps]) => ({ macro: reuse, fields: { actions: steps } })), bind);

  // --- single-step bindings

  async function setPowerAction(mode) {
    if (!requireDevice()) return;
    const bound = ed.boundMacroId();
    const reuse = bound != null && macros.isPowerMacro(bound) ? macros.findMacro(bound) : null;
    await bindSteps([[reuse, [{ type: 'system_power', mode }]]], ([id]) => edit.setKeyAction(MOD_MACRO, id));
  }

  const pluginStep = (plugin, op, value) => {
    const s = { type: 'plugin', plugin, op };
    if (Number.isFinite(value)) s.value = value;
    return s;
  };
  const sameStep = (id, plugin) => id != null && macros.isPluginMacro(id) && macros.pluginStepOf(id)?.plugin === plugin;

  async function setPluginKeyAction(plugin, op, value) {
    if (!requireDevice()) return;
    const bound = ed.boundMacroId();
    const reuse = sameStep(bound, plugin) ? macros.findMacro(bound) : null;
    await bindSteps([[reuse, [pluginStep(plugin, op, value)]]], ([id]) => edit.setKeyAction(MOD_MACRO, id));
  }

  const slotMacro = (slot) => {
    const a = ed.rotaryActionOf(slot);
    return a.type === RotaryType.KEY && a.modifier === MOD_MACRO ? a.keycode : null;
  };

  async function setPluginTurnPair(slot, plugin, op, action) {
    const piece = pieceOfSlot(slot);
    const macroFor = (s) => (sameStep(slotMacro(s), plugin) ? macros.findMacro(slotMacro(s)) : null);
    await bindSteps([
      [macroFor(piece.forward), [pluginStep(plugin, op, Math.abs(action.step))]],
      [macroFor(piece.backward), [pluginStep(plugin, op, -Math.abs(action.step))]],
    ], ([fwd, back]) => edit.setRotaryPair(piece.forward, { type: RotaryType.KEY, modifier: MOD_MACRO, keycode: fwd },
      piece.backward, { type: RotaryType.KEY, modifier: MOD_MACRO, keycode: back }));
  }

  async function setPluginRotaryAction(plugin, op, value) {
    if (!requireDevice()) return;
    const found = plugins.pluginAction?.(plugin, op);
    if (!found) return;
    const slot = ed.selectedSlot();
    if (slot == null) return;
    const { action } = found;
    if (action.targets?.includes('turn') && Number(action.step) > 0 && pairSlotOf(slot) != null) {
      await setPluginTurnPair(slot, plugin, op, action);
      return;
    }
    const bound = slotMacro(slot);
    const reuse = sameStep(bound, plugin) ? macros.findMacro(bound) : null;
    await bindSteps([[reuse, [pluginStep(plugin, op, value)]]],
      ([id]) => edit.setRotaryAction({ type: RotaryType.KEY, modifier: MOD_MACRO, keycode: id }));
  }

  async function setConsumerPair(pairId) {
    const pair = MediaPairs.find((p) => p.id === pairId);
    const slot = ed.selectedSlot();
    if (!pair || slot == null) return;
    const piece = pieceOfSlot(slot);
    await edit.setRotaryPair(piece.forward, { type: RotaryType.CONSUMER, modifier: 0, keycode: pair.up },
      piece.backward, { type: RotaryType.CONSUMER, modifier: 0, keycode: pair.down });
  }

  async function invertRotaryPair() {
    const slot = ed.selectedSlot();
    const pair = slot == null ? null : pairSlotOf(slot);
    if (pair == null) return;
    await edit.writeRotaryActions([[slot, ed.rotaryActionOf(pair)], [pair, ed.rotaryActionOf(slot)]]);
  }

  async function bindRotaryMacro() {
    if (!requireDevice()) return;
    if (ed.currentRotaryAction().modifier === MOD_MACRO) return;
    await bindSteps([[null, []]], ([id]) => edit.setRotaryAction({ type: RotaryType.KEY, modifier: MOD_MACRO, keycode: id }));
  }

  // --- the bound macro's first step (text and open panels)

  function firstStep(type, blank) {
    const id = ed.boundMacroId();
    const m = id != null ? macros.findMacro(id) : null;
    if (!m) return null;
    if (!Array.isArray(m.actions)) m.actions = [];
    if (!m.actions.length) m.actions.push({ type, ...blank });
    return { macro: m, step: m.actions[0] };
  }

  function textInput(value, final, field) {
    const f = firstStep('text', { text: '' });
    if (!f) return;
    f.step.text = String(value ?? '');
    if (final) {
      texts.drop(`macro:${f.macro.id}`);
      save(f.macro.id);
      ed.hooks.render();
      return;
    }
    holdStepText(f.macro, f.step, field);
  }

  // The text typed in `field` for `step` of `macro`, saved after a pause in typing or before another control acts.
  function holdStepText(macro, step, field) {
    texts.hold(`macro:${macro.id}`, field, (text) => {
      step.text = String(text ?? '');
      return save(macro.id);
    }, TEXT_SAVE_MS);
  }

  async function browse(kind, apply) {
    let answer;
    try {
      answer = await bridge().pickAppOrFile(kind);
    } catch {
      toast('El selector de archivos no está disponible', 'error');
      return;
    }
    if (answer?.ok && answer.path) apply(answer.path, kind);
  }

  async function focusApp(apply) {
    let app;
    try {
      app = await edit.foregroundApp();
    } catch {
      toast('El detector de aplicaciones no está disponible', 'error');
      return;
    }
    if (!app?.path) {
      toast('No se ha podido saber qué ejecutable es esa ventana', 'error');
      return;
    }
    apply(app.path, 'app');
    toast(`Añadida "${app.process || app.path}"`);
  }

  function loadInstalled() {
    if (installed !== null || installedLoading) return;
    installedLoading = true;
    installed = [];
    Promise.resolve().then(() => bridge().listInstalledApps())
      .then((list) => { installed = Array.isArray(list) ? list : []; }, () => { installed = []; })
      .finally(() => {
        installedLoading = false;
        if (st.tab === 'app' || st.tab === 'sequence') ed.hooks.render();
      });
  }

  // --- sequences

  function boundSteps(create = false) {
    const id = ed.boundMacroId();
    if (id == null) return null;
    const m = create ? macros.ensureMacro(id) : macros.findMacro(id);
    if (!m) return null;
    if (!Array.isArray(m.actions)) m.actions = [];
    return m;
  }

  function addSequenceStep(step) {
    if (!requireDevice()) return;
    const m = boundSteps(true);
    if (!m) return;
    const at = insertion?.macro === m.id ? insertion.at : null;
    const r = addStep(m.actions, step, at);
    m.actions = r.steps;
    if (insertion?.macro === m.id) insertion.at = r.at;
    save(m.id);
    ed.hooks.render();
  }

  function deleteSequenceStep(index) {
    const m = boundSteps();
    if (!m || !m.actions[index]) return;
    if (insertion?.macro === m.id) {
      const groupIdx = stepGroups(m.actions).findIndex((g) => g.index === index);
      const isDelayBefore = m.actions[index].type === 'delay' && groupIdx < 0;
      if (!isDelayBefore && groupIdx >= 0 && groupIdx < insertion.at) insertion.at -= 1;
    }
    m.actions = deleteStep(m.actions, index);
    save(m.id);
    ed.hooks.render();
  }

  function moveSequenceStep(from, to) {
    const m = boundSteps();
    if (!m) return;
    m.actions = moveGroup(m.actions, from, to);
    save(m.id);
    ed.hooks.render();
  }

  function setStepField(act, index, value, el) {
    if (!requireDevice()) return;
    const m = boundSteps();
    const step = m?.actions?.[index];
    if (!step) return;
    if (act === 'seq-wait') {
      const r = setWait(m.actions, index, value);
      m.actions = r.steps;
      if (el) el.value = String(r.ms);
    } else if (StepFields[act]) {
      step[FIELD_KEY[act]] = StepFields[act](value);
      if (el) el.value = String(step[FIELD_KEY[act]]);
    } else if (act === 'seq-click-button') step.button = value;
    else if (act === 'seq-open-target') step.target = String(value ?? '');
    else if (act === 'seq-text') step.text = String(value ?? '');
    save(m.id);
    if (act === 'seq-count') ed.hooks.render();
  }

  // --- mouse-position capture

  function stopPositionPolling() {
    clearInterval(position.timer);
    position.timer = null;
  }

  function togglePositionCapture(stepIndex = null) {
    if (st.capturing === 'position') {
      stopPositionPolling();
      st.capturing = false;
      ed.hooks.render();
      return;
    }
    st.capturing = 'position';
    position.step = stepIndex;
    ed.hooks.render();
    stopPositionPolling();
    position.timer = setInterval(() => {
      Promise.resolve().then(() => bridge().getMousePosition()).then((p) => {
        if (!p || !Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
        position.x = p.x;
        position.y = p.y;
        const el = doc()?.getElementById('seq-live-pos');
        if (el) el.textContent = `(${p.x}, ${p.y}) — mueve el ratón y pulsa Esc para fijarla`;
      }, () => {});
    }, POSITION_POLL_MS);
  }

  function fixPosition() {
    stopPositionPolling();
    st.capturing = false;
    const m = boundSteps(true);
    if (m && position.step != null && m.actions[position.step]) {
      m.actions[position.step] = { type: 'mouse_position', x: position.x, y: position.y };
      save(m.id);
      ed.hooks.render();
    } else {
      addSequenceStep({ type: 'mouse_position', x: position.x, y: position.y });
    }
  }

  // --- value picker

  function openValuePicker(plugin, op, mode) {
    const found = plugins.pluginAction?.(plugin, op);
    const range = found?.action?.value;
    if (!range) return;
    const id = mode === 'rotary' ? slotMacro(ed.selectedSlot()) : ed.boundMacroId();
    const step = id != null ? macros.pluginStepOf(id) : null;
    const bound = step && step.plugin === plugin && step.op === op && Number.isFinite(step.value);
    Object.assign(ed.pick, { open: true, plugin, op, mode, value: bound ? step.value : Number(range.default ?? range.min ?? 0) });
    ed.hooks.render();
  }

  async function confirmValuePicker() {
    const { plugin, op, mode, value } = ed.pick;
    ed.pick.open = false;
    if (mode === 'rotary') await setPluginRotaryAction(plugin, op, value);
    else await setPluginKeyAction(plugin, op, value);
  }

  function valuePickerMarkup(plugin, mode) {
    const p = ed.pick;
    if (!p.open || p.plugin !== plugin || p.mode !== mode) return '';
    const found = plugins.pluginAction?.(p.plugin, p.op);
    const r = found?.action?.value ?? { min: 0, max: 100, step: 1 };
    return `<div class="value-pick"><div>${escapeHtml(found?.action?.label ?? '')} <b class="value-pick-num">${escapeHtml(p.value)}</b></div>`
      + `<input type="range" data-act="plugin-value-slider" min="${Number(r.min) || 0}" max="${Number(r.max) || 0}" step="${Number(r.step) || 1}" value="${Number(p.value) || 0}">`
      + '<button type="button" data-act="plugin-value-confirm">Aplicar</button><button type="button" data-act="plugin-value-cancel">Cancelar</button></div>';
  }

  // --- panels

  function textPanel() {
    const f = firstStep('text', { text: '' });
    const text = f?.step?.text ?? '';
    const onDevice = f ? !!macros.runsOnDevice?.(f.macro) : false;
    const help = onDevice
      ? 'Con esta app abierta lo escribe ella (de golpe, más rápido y con cualquier distribución); sin ella lo teclea el propio teclado, como si el PC tuviera la distribución <b>española</b>: con otra, los símbolos saldrían cambiados. Los saltos de línea se mandan como Intro y los tabuladores como Tab.'
      : 'Lo escribe el PC, así que necesita esta app abierta (vale con el icono de la bandeja). Al ir por unicode y no por códigos de tecla, sale igual con cualquier distribución: eñes, acentos y símbolos incluidos. Los textos de más de cuatro letras entran de golpe por el portapapeles y un Ctrl+V (se restaura lo que tuvieras copiado); donde Ctrl+V no pegue —un terminal, algún juego— no aparecerá nada. Para que lo teclee el teclado sin la app hace falta el firmware 4.20 y un texto sin emojis ni alfabetos ajenos al español, de unos 144 caracteres como mucho.';
    return `<label class="field-label">Texto que escribe la tecla</label><textarea rows="4" data-act="text-value" placeholder="Por ejemplo tu correo, una firma o un trozo de código">${escapeHtml(text)}</textarea>`
      + `<p class="note">${help}</p><button type="button" class="danger" data-act="seq-clear">Quitar</button>`;
  }

  function openPanel() {
    const f = firstStep('open_app', { target: '' });
    const step = f?.step ?? { target: '', kind: 'app' };
    const file = step.kind === 'file';
    if (!file) loadInstalled();
    const kinds = `<div class="seg"><button type="button" data-act="app-kind" data-kind="app" class="${file ? '' : 'on'}">Aplicación</button><button type="button" data-act="app-kind" data-kind="file" class="${file ? 'on' : ''}">Archivo</button></div>`;
    let body;
    if (file) {
      body = `<label class="field-label">Archivo</label><input type="text" data-act="app-target" value="${escapeHtml(step.target ?? '')}" placeholder="Ruta del archivo"><button type="button" data-act="app-browse">Examinar…</button>`;
    } else {
      const options = (installed ?? []).map((a) => `<option value="${escapeHtml(a.target)}" label="${escapeHtml(a.name)}"></option>`).join('');
      const loading = installedLoading && !(installed ?? []).length ? '<p class="note">Buscando aplicaciones instaladas…</p>' : '';
      body = '<div class="row"><button type="button" data-act="app-focus">App en foco</button><button type="button" data-act="app-browse">Examinar…</button></div>'
        + `<label class="field-label">Aplicación</label><input type="text" list="app-installed" data-act="app-target" value="${escapeHtml(step.target ?? '')}" placeholder="Escribe para buscar entre las instaladas, o usa los botones de arriba"><datalist id="app-installed">${options}</datalist>${loading}`;
    }
    return `<label class="field-label">Qué abrir</label>${kinds}${body}<p class="note">Se ejecuta en el PC al pulsar la tecla (necesita esta app abierta), igual que un paso "Abrir" de una secuencia.</p><button type="button" class="danger" data-act="seq-clear">Quitar</button>`;
  }

  function pluginKeySections(hasScreen) {
    const key = ed.boundMacroId();
    const step = key != null ? macros.pluginStepOf(key) : null;
    let out = '';
    for (const plugin of plugins.pluginsWithActionsFor?.('key') ?? []) {
      const buttons = (plugins.pluginActionsFor?.(plugin, 'key') ?? []).map((a) => {
        const lit = step && step.plugin === plugin.id && step.op === a.op ? ' on' : '';
        const act = a.value ? 'plugin-value-open' : 'set-plugin';
        return `<button type="button" class="chip${lit}" data-act="${act}" data-mode="key" data-plugin="${escapeHtml(plugin.id)}" data-op="${escapeHtml(a.op)}">${escapeHtml(a.label)}</button>`;
      }).join('');
      out += `<h4>${escapeHtml(plugin.name)} ${PLUGIN_PC_MARK}</h4><div class="chips">${buttons}</div>${valuePickerMarkup(plugin.id, 'key')}`
        + `<p class="note">${escapeHtml(plugin.description || 'Lo ejecuta el PC, así que Teko tiene que estar abierto.')} Lo que necesite sentido de giro (subir, bajar) se asigna a un mando, no a una tecla.</p>`;
    }
    const viewers = hasScreen ? plugins.pluginsWithViews?.() ?? [] : [];
    for (const plugin of viewers) {
      const buttons = (plugins.pluginViewsOf?.(plugin) ?? []).map((v) => {
        const lit = step && step.plugin === plugin.id && step.op === v.op ? ' on' : '';
        return `<button type="button" class="chip${lit}" data-act="set-plugin" data-plugin="${escapeHtml(plugin.id)}" data-op="${escapeHtml(v.op)}">${escapeHtml(v.label)}</button>`;
      }).join('');
      out += `<h4>${escapeHtml(plugin.name)} · pantalla ${PLUGIN_PC_MARK}</h4><div class="chips">${buttons}</div>`;
    }
    if (viewers.length) out += '<p class="note">La tecla deja de hacer nada al pulsarla: solo enseña el valor en su pantalla, y se actualiza solo cada par de segundos mientras esta página esté puesta en el teclado.</p>';
    return out;
  }

  function sequenceView() {
    const can = deps.hostHasFeature ?? (() => true);
    return {
      insertAt: insertion, pending: { ...pending }, capturing: st.capturing, canPosition: can('pcSequences'), canOpen: can('openApp'),
      recapturing: st.capturing === 'position' ? position.step : null, position: position.timer ? { x: position.x, y: position.y } : null,
      installedApps: () => installed, loadInstalledApps: loadInstalled,
    };
  }

  // --- dispatch of the actions served here; answers true when the action was one of them

  async function handle(act, el, event) {
    const data = (name) => el?.getAttribute?.(`data-${name}`);
    const idx = () => Number(data('idx'));
    const value = () => el?.value;
    const type = event?.type ?? 'click';
    switch (act) {
      case 'set-power': await setPowerAction(data('mode')); return true;
      case 'set-plugin': await setPluginKeyAction(data('plugin'), data('op')); return true;
      case 'rotary-plugin': await setPluginRotaryAction(data('plugin'), data('op')); return true;
      case 'plugin-value-open': openValuePicker(data('plugin'), data('op'), data('mode') === 'rotary' ? 'rotary' : 'key'); return true;
      case 'plugin-value-slider': {
        ed.pick.value = Number(value());
        const num = el?.closest?.('.value-pick')?.querySelector('.value-pick-num');
        if (num) num.textContent = String(ed.pick.value);
        return true;
      }
      case 'plugin-value-confirm': await confirmValuePicker(); return true;
      case 'plugin-value-cancel': ed.pick.open = false; ed.hooks.render(); return true;
      case 'rotary-invert': if (requireDevice()) await invertRotaryPair(); return true;
      case 'rotary-consumer-pair': if (requireDevice()) await setConsumerPair(data('pair')); return true;
      case 'rotary-macro': await bindRotaryMacro(); return true;
      case 'app-kind': {
        const f = firstStep('open_app', { target: '' });
        if (f) { f.step.kind = data('kind') === 'file' ? 'file' : 'app'; save(f.macro.id); }
        ed.hooks.render();
        return true;
      }
      case 'app-browse': {
        const f = firstStep('open_app', { target: '' });
        if (!f) return true;
        await browse(f.step.kind === 'file' ? 'file' : 'app', (path, kind) => {
          Object.assign(f.step, { target: path, kind });
          save(f.macro.id);
          ed.hooks.render();
        });
        return true;
      }
      case 'app-focus': {
        const f = firstStep('open_app', { target: '' });
        if (!f) return true;
        await focusApp((path) => {
          Object.assign(f.step, { target: path, kind: 'app' });
          save(f.macro.id);
          ed.hooks.render();
        });
        return true;
      }
      case 'app-target': {
        if (type === 'change' && !requireDevice()) return true;
        const f = firstStep('open_app', { target: '' });
        if (f) { f.step.target = String(value() ?? ''); save(f.macro.id); }
        return true;
      }
      case 'text-value':
        if (type === 'change' && !requireDevice()) return true;
        textInput(value(), type === 'change', el);
        return true;
      case 'seq-add-click': addSequenceStep({ type: 'mouse_click', button: 'left' }); return true;
      case 'seq-add-open': addSequenceStep({ type: 'open_app', target: '', kind: 'app' }); return true;
      case 'seq-add-text': addSequenceStep({ type: 'text', text: '' }); return true;
      case 'seq-add-move': addSequenceStep({ type: 'mouse_move', dx: 10, dy: 0 }); return true;
      case 'seq-add-hotkey':
        if (pending.modifier === 0 && pending.keycode === 0) return true;
        addSequenceStep({ type: 'hotkey', modifier: pending.modifier, keycode: pending.keycode });
        pending.keycode = 0;
        return true;
      case 'seq-key-mod': pending.modifier ^= Number(data('bit')) || 0; ed.hooks.render(); return true;
      case 'seq-key-pick': pending.keycode = Number(value()) || 0; return true;
      case 'seq-add-position': togglePositionCapture(null); return true;
      case 'seq-recapture': togglePositionCapture(idx()); return true;
      case 'seq-record': st.capturing = st.capturing === 'sequence' ? false : 'sequence'; ed.hooks.render(); return true;
      case 'seq-insert-at': {
        const id = ed.boundMacroId();
        insertion = data('at') === 'end' || id == null ? null : { macro: id, at: Number(data('at')) };
        ed.hooks.render();
        return true;
      }
      case 'seq-del': deleteSequenceStep(idx()); return true;
      case 'seq-open-kind': {
        const m = boundSteps();
        const s = m?.actions?.[idx()];
        if (s) { s.kind = value() === 'file' ? 'file' : 'app'; save(m.id); ed.hooks.render(); }
        return true;
      }
      case 'seq-open-browse': case 'seq-open-focus': {
        const m = boundSteps();
        const s = m?.actions?.[idx()];
        if (!s) return true;
        const apply = (path, kind) => { Object.assign(s, { target: path, kind }); save(m.id); ed.hooks.render(); };
        if (act === 'seq-open-browse') await browse(s.kind === 'file' ? 'file' : 'app', apply);
        else await focusApp(apply);
        return true;
      }
      case 'seq-text':
        if (type === 'input') {
          const m = boundSteps();
          const s = m?.actions?.[idx()];
          if (s) {
            s.text = String(value() ?? '');
            holdStepText(m, s, el);
          }
          return true;
        }
        if (ed.boundMacroId() != null) texts.drop(`macro:${ed.boundMacroId()}`);
        setStepField(act, idx(), value(), null);
        ed.hooks.render();
        return true;
      case 'seq-click-button': case 'seq-count': case 'seq-wait': case 'seq-gap-ms': case 'seq-pos-x': case 'seq-pos-y':
      case 'seq-open-target': case 'seq-move-dx': case 'seq-move-dy':
        setStepField(act, idx(), value(), el);
        return true;
      case 'seq-clear': {
        if (!requireDevice()) return true;
        st.tab = 'shortcut';
        if (st.selected?.kind === 'rotary') {
          await edit.setRotaryAction({ type: RotaryType.NONE, modifier: 0, keycode: 0 });
          return true;
        }
        // The key has no action left: its sub-page would be empty, so the panel goes back to the key.
        if (st.panelNav) {
          st.panelNav = null;
          st.navDir = 'back';
        }
        await edit.setKeyAction(0, 0);
        ed.hooks.render();
        return true;
      }
      default:
        return false;
    }
  }

  // Capture-phase keys of the sequence recording and the position capture; true when consumed.
  function captureKey(event, key) {
    if (st.capturing === 'position') {
      if (event.key === 'Escape' || event.code === 'Escape') fixPosition();
      return true;
    }
    if (st.capturing === 'sequence') {
      if (event.code === 'Escape') {
        st.capturing = false;
        ed.hooks.render();
        return true;
      }
      if (key.keycode) addSequenceStep({ type: 'hotkey', modifier: key.modifier, keycode: key.keycode });
      return true;
    }
    return false;
  }

  return {
    handle,
    captureKey,
    setPowerAction,
    setPluginKeyAction,
    setPluginRotaryAction,
    setPluginTurnPair,
    setConsumerPair,
    invertRotaryPair,
    bindRotaryMacro,
    addSequenceStep,
    deleteSequenceStep,
    moveSequenceStep,
    stopPositionPolling,
    textPanel,
    openPanel,
    pluginKeySections,
    valuePickerMarkup,
    sequenceView,
    pendingHotkey: () => ({ ...pending }),
    insertionPoint: () => insertion,
  };
}
