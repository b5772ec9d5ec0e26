// The Macros view: the listed macros in folders by where they are used (search, three orders), one macro's
// details (steps, where it is used, whether it needs the PC), new, duplicate, rename and delete, and the macro
// editor while editing. Also the key inspector's macro picker and its "Nueva macro…".
//
// `createMacrosView(deps)` → { init, render, shown, openTarget, macroPicker, createMacroForKey, editor }.
// deps: model (the macro model), doc(), toast(text, kind, ms), confirm({...}), requireDevice(), deviceKnown() and
// whenKnown() (the editor's save waits for the start-up to read the keyboard), bridge(),
// hostHasFeature(name), isActive() (whether the view is the one shown), variants (variantList,
// removeVariantOverride), recording (optional, handed to the editor in place of its own recording: the backend's
// capture of the whole desktop, or the keys typed into this window), readStoreAgain() (reads the keyboard's macros
// once more: the connection's), subscribe(fn) (the page's store: fn on each change).
import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { MOD_MACRO, describeKey } from '../keycodes.js';
import { createMacroEditor, NAME_MAX, FIRST_ROWS, MORE_ROWS } from './macro-editor.js';
import { drawInStretches } from './stretches.js';
import { createEditorRecording } from './macro-recording.js';
import { expandSteps, stepsDuration, durationText, countText, indentLevels } from './macro-steps.js';
import { createTextCommits, replaceContent } from '../text-fields.js';
import { notAloneText } from '../macro-model.js';
import { macrosFailureLead, macrosFailureMeanwhile } from '../storage-refusal.js';

export const NEW_ID_LIMIT = 254;
// A key's macro number is one byte: the keyboard refuses a key bound to a macro above it.
export const KEY_NEW_ID_LIMIT = 255;
export const FULL_TEXT = 'No caben más macros: borra alguna que no uses';
export const DETAIL_STEPS = 14;
export const EMPTY_BADGE = 'Vacía: todavía no hace nada';
export const EMPTY_PICKED = 'Esta macro está vacía: la tecla no hará nada hasta que le añadas pasos.';
export const Orders = Object.freeze([['name', 'A–Z'], ['use', 'Más usadas'], ['id', 'Antiguas']]);
// A long list's rows are drawn as the macro editor's steps are: the first ones with the view, the rest a stretch at
// a time, a spacer of about their height standing for them meanwhile. They are drawn as far as the list is looked
// at, and this many rows beyond: scrolled down, more follow; a list of tens of thousands is never drawn whole.
const LIST_ROW_PX = 46;
export const LIST_AHEAD_ROWS = 400;

const collator = new Intl.Collator('es', { sensitivity: 'base', numeric: true });

// The kind of a macro for its tile and label.
export function macroKind(entry) {
  const steps = Array.isArray(entry?.actions) ? entry.actions : [];
  if (entry?.kind === 'recording') return { label: 'Grabación', tint: 'red', icon: 'record' };
  if (!steps.length) return { label: 'Vacía', tint: 'gray', icon: 'macros' };
  if (steps.length === 1) {
    const one = {
      text: { label: 'Texto', tint: 'orange', icon: 'text' },
      open_app: { label: 'Abrir programa', tint: 'green', icon: 'app' },
      system_power: { label: 'Energía', tint: 'graphite', icon: 'bolt' },
      plugin: { label: 'Complemento', tint: 'pink', icon: 'plug' },
    }[steps[0]?.type];
    if (one) return one;
  }
  return { label: 'Secuencia', tint: 'indigo', icon: 'steps' };
}

// The picker's words for the `left` macros of the list a key cannot hold.
export function keyRangeNote(left) {
  const count = left.toLocaleString('es-ES');
  return `${left === 1 ? '1 macro no sale' : `${count} macros no salen`} en esta lista: una tecla solo puede usar las macros de número hasta el ${KEY_NEW_ID_LIMIT}.`;
}

// No steps and, for an old recording, no events: it does nothing, on the keyboard or on the PC.
export function isEmptyMacro(entry) {
  return !(entry?.actions ?? []).length && !(Array.isArray(entry?.events) && entry.events.length);
}

export function isEditable(entry) {
  if (entry?.kind === 'recording' || entry?.kind === 'recording-reset') return false;
  return !(entry?.actions ?? []).some((s) => s?.type === 'system_power' || s?.type === 'plugin');
}

// Whether the search text (trimmed, without case) is in the name or in a step's "text", "target" or "mode".
export function matchesSearch(entry, name, search) {
  const q = String(search ?? '').trim().toLocaleLowerCase('es');
  if (!q) return true;
  if (String(name ?? '').toLocaleLowerCase('es').includes(q)) return true;
  return (entry?.actions ?? []).some((s) => ['text', 'target', 'mode'].some((k) => typeof s?.[k] === 'string' && s[k].toLocaleLowerCase('es').includes(q)));
}

const usageText = (n) => (n === 0 ? 'sin asignar' : n === 1 ? 'en 1 sitio' : `en ${n} sitios`);
// A usage {donde ("tecla", "mando", "variacion" or "macro"), origen ("activo" or "archivado" for keys and knobs), texto}.
const isArchivedUse = (u) => u?.origen === 'archivado';
const useKind = (u) => u?.donde;
const isKeyUse = (u) => ['tecla', 'mando'].includes(u?.donde) && !isArchivedUse(u);

const BUTTON_NAMES = { left: 'izquierdo', middle: 'central', right: 'derecho' };

// A read-only line of a step, as the editor labels it.
function stepLine(step, nameOfId) {
  const down = step?.type === 'key_down' || step?.type === 'mouse_down';
  const mark = `<span class="me-mark ${down ? 'down' : 'up'}">${down ? 'Pulsar' : 'Soltar'}</span>`;
  switch (step?.type) {
    case 'delay': return ['Espera', `${Number(step.ms) || 0} ms`];
    case 'key_down': case 'key_up': return [`${escapeHtml(describeKey(step.modifier, step.keycode))} ${mark}`, ''];
    case 'mouse_down': case 'mouse_up': return [`Botón ${BUTTON_NAMES[step.button ?? 'left'] ?? 'izquierdo'} ${mark}`, ''];
    case 'mouse_position': return ['Ir a la posición', `${Number(step.x) || 0}, ${Number(step.y) || 0}`];
    case 'mouse_window': return ['Ir a un punto de la ventana', `${Math.round((Number(step.fx) || 0) * 100)} % · ${Math.round((Number(step.fy) || 0) * 100)} %`];
    case 'mouse_move': return ['Mover ratón', `${Number(step.dx) || 0}, ${Number(step.dy) || 0}`];
    case 'text': return ['Escribir', String(step.text ?? '')];
    case 'open_app': return ['Abrir', String(step.target ?? '')];
    case 'call': return ['Ejecutar', Number.isInteger(step.macro) ? nameOfId(step.macro) : '(en blanco)'];
    case 'loop_start': return ['Repetir', `${step.count ?? 1} veces`];
    case 'loop_end': return ['Fin de la repetición', ''];
    case 'system_power': return ['Energía', String(step.mode ?? '')];
    case 'plugin': return ['Complemento', `${step.plugin ?? ''} · ${step.op ?? ''}`];
    default: return [escapeHtml(String(step?.type ?? '?')), 'Paso antiguo'];
  }
}


export function createMacrosView(deps) {
  const model = deps.model;
  const doc = deps.doc ?? (() => globalThis.document);
  const toast = deps.toast ?? (() => {});
  const confirm = deps.confirm ?? (async () => true);
  const requireDevice = deps.requireDevice ?? (() => true);
  const isActive = deps.isActive ?? (() => true);
  const variants = deps.variants ?? {};
  const view = { selected: null, search: '', order: 'name', closed: new Set(), scroll: { list: 0, detail: 0, editor: 0 }, withdrawn: [] };
  let attached = null;
  // The reload of the list when the view is shown, and the last list write: actions wait for the first, the
  // reload for the second (a reload that read the configuration before a write would lose that change).
  let loading = null;
  let lastWrite = Promise.resolve();

  const rootEl = () => doc()?.getElementById('view-macros');
  const list = () => model.getMacros?.() ?? [];
  const nameOf = (m) => (String(m?.name ?? '').trim() ? String(m.name) : model.macroDisplayName?.(m) ?? `Macro ${m?.id}`);
  const nameOfId = (id) => {
    const m = model.findMacro(id);
    return m ? nameOf(m) : `Macro ${id}`;
  };
  // The usages of the list drawn (id → usages, found in one pass over the list), for its rows and their order;
  // a decision (a delete) asks the model anew.
  let listUses = null;
  const rowUses = (id) => (listUses ? listUses.get(id) ?? [] : usages(id));
  const usages = (id) => {
    try {
      return model.macroUsages?.(id) ?? [];
    } catch {
      return [];
    }
  };

  const recording = deps.recording ?? createEditorRecording({
    editor: () => editor,
    bridge: deps.bridge ?? (() => globalThis.window?.dalu),
    hostHasFeature: deps.hostHasFeature,
    toast,
    redraw: () => render(),
    root: rootEl,
    isActive,
    win: () => doc()?.defaultView ?? globalThis.window,
  });
  // The name typed in the detail pane, written on leaving the field, on Enter and before any other control acts.
  // A held name is not dropped when another device is taken into use; it is written only while a keyboard is
  // connected, as every other change of the list.
  const texts = createTextCommits({ scoped: false });
  const editor = createMacroEditor({
    model,
    toast,
    confirm,
    requireDevice,
    deviceKnown: deps.deviceKnown,
    whenKnown: deps.whenKnown,
    bridge: deps.bridge,
    hostHasFeature: deps.hostHasFeature,
    recording,
    root: rootEl,
    redraw: () => render(),
    onClose: () => render(),
    texts,
  });

  // --- list pane

  function folders(matching) {
    let groups;
    try {
      groups = model.groupMacrosByUse?.(matching, listUses);
    } catch {
      groups = null;
    }
    if (!Array.isArray(groups)) return [{ name: 'Macros', macros: matching }];
    return groups.map((g) => ({ name: String(g?.nombre ?? ''), macros: (g?.macros ?? []).filter(Boolean) })).filter((g) => g.macros.length);
  }

  function sorted(macros) {
    if (view.order === 'id') return [...macros].sort((a, b) => a.id - b.id);
    // each macro's name and count found once, not at every comparison
    const keyed = macros.map((m) => ({ m, name: nameOf(m), count: view.order === 'use' ? rowUses(m.id).length : 0 }));
    keyed.sort((a, b) => b.count - a.count || collator.compare(a.name, b.name));
    return keyed.map((k) => k.m);
  }

  const tileOf = (entry, size = 15) => {
    const k = macroKind(entry);
    return `<span class="mv-tile mt-${k.tint}">${icon(k.icon, size)}</span>`;
  };

  // Why the keyboard cannot play the macro alone, or nothing when it can (or when it is empty: it does nothing).
  const notAlone = (m) => (isEmptyMacro(m) || (model.isDeviceEligible?.(m) ?? true) ? null : notAloneText({
    reason: model.macroNeedsPcReason?.(m), steps: model.encodeMacro?.(m)?.length, max: model.maxDeviceSteps?.(),
  }));

  function row(m) {
    const k = macroKind(m);
    const why = notAlone(m);
    return `<button type="button" class="mv-row${view.selected === m.id ? ' on' : ''}" data-act="mv-select" data-id="${m.id}">${tileOf(m)}`
      + `<span class="mv-row-text"><span class="mv-row-name">${escapeHtml(nameOf(m))}</span><small>${k.label} · ${usageText(rowUses(m.id).length)}</small></span>`
      + (why ? `<span class="me-pc" title="${escapeHtml(why)}">PC</span>` : '') + '</button>';
  }

  // The rows of the list not drawn yet: {rest: [{folder (its index), macros, spacer}], drawn (rows drawn), paused
  // (waiting for the list to be scrolled)}, or null when all are drawn.
  let listDrawing = null;

  // How many rows the list pane's view reaches down to, and LIST_AHEAD_ROWS more.
  function rowsWanted() {
    const pane = rootEl()?.querySelector('.mv-scroll[data-pane="list"]');
    const seen = (Number(pane?.scrollTop) || 0) + (Number(pane?.clientHeight) || 0);
    return Math.ceil(seen / LIST_ROW_PX) + LIST_AHEAD_ROWS;
  }

  function listPane() {
    try {
      listUses = model.allMacroUsages?.() ?? null;
    } catch {
      listUses = null;
    }
    listDrawing = null;
    const rest = [];
    let first = FIRST_ROWS;
    let drawn = 0;
    const listed = list().filter((m) => model.isListedMacro?.(m) ?? true);
    const searching = view.search.trim() !== '';
    const matching = searching ? listed.filter((m) => matchesSearch(m, nameOf(m), view.search)) : listed;
    let body;
    // A keyboard whose macros could not be read: said, with a way to read them again; the list is not called empty.
    const unread = model.storeReadFailure?.() ?? null;
    const notice = unread ? `<div class="mv-unread" role="alert"><p>${macrosFailureLead(unread)}: ${escapeHtml(unread)}. `
      + `${macrosFailureMeanwhile(unread)}.</p>`
      + '<button type="button" class="me-btn" data-act="mv-read-again">Volver a leer</button></div>' : '';
    if (!listed.length) body = unread ? '' : '<p class="mv-empty">Aún no hay macros.</p>';
    else if (!matching.length) body = `<p class="mv-empty">Ninguna macro contiene «${escapeHtml(view.search.trim())}».</p>`;
    else {
      body = folders(matching).map((f, at) => {
        const open = searching || !view.closed.has(f.name);
        let rows = '';
        if (open) {
          const all = sorted(f.macros);
          const now = all.slice(0, first);
          first -= now.length;
          drawn += now.length;
          rows = now.map(row).join('');
          if (now.length < all.length) {
            rest.push({ folder: at, macros: all.slice(now.length) });
            rows += `<div class="mv-pending" data-folder-at="${at}" style="height:${(all.length - now.length) * LIST_ROW_PX}px"></div>`;
          }
        }
        return `<div class="mv-folder${open ? ' open' : ''}"><button type="button" class="mv-folder-head" data-act="mv-folder" data-folder="${escapeHtml(f.name)}" aria-expanded="${open}">`
          + `<span class="mv-caret">${icon('chevron', 12)}</span><span class="mv-folder-name">${escapeHtml(f.name)}</span><span class="mv-folder-count">${f.macros.length}</span></button>`
          + (open ? `<div class="mv-rows">${rows}</div>` : '') + '</div>';
      }).join('');
    }
    if (rest.length) listDrawing = { rest, drawn, paused: false };
    body += withdrawnFolder();
    return '<aside class="mv-list-pane">'
      + `<div class="mv-head"><h2>Macros</h2><span class="mv-count">${listed.length}</span><button type="button" class="mv-add" data-act="mv-new" title="Nueva macro" aria-label="Nueva macro">${icon('plus', 16)}</button></div>`
      + `<input type="search" class="mv-search" data-act="mv-search" placeholder="Buscar" value="${escapeHtml(view.search)}" aria-label="Buscar">`
      + `<div class="mv-seg">${Orders.map(([id, label]) => `<button type="button" class="${view.order === id ? 'on' : ''}" data-act="mv-order" data-order="${id}">${label}</button>`).join('')}</div>`
      + `<div class="mv-scroll" data-pane="list">${notice}${body}</div></aside>`;
  }

  // The withdrawn macros (versions a merge with the keyboard's store replaced or deleted, macros no key used any
  // more), apart from the list, each with a way back; a folder closed until opened.
  const WITHDRAWN_FOLDER = 'Macros retiradas';
  const withdrawnWhen = (w) => {
    const when = new Date(w?.retiradaEl ?? '');
    return Number.isNaN(when.getTime()) ? '' : ` · ${when.toLocaleDateString('es')}`;
  };
  function withdrawnFolder() {
    const shown = view.withdrawn.map((w, i) => [w, i]).filter(([w]) => w && typeof w === 'object' && (model.isListedMacro?.(w) ?? true))
      .filter(([w]) => matchesSearch(w, nameOf(w), view.search)).reverse();
    if (!shown.length) return '';
    const open = view.search.trim() !== '' || view.openWithdrawn === true;
    const rows = shown.map(([w, i]) => `<div class="mv-row mv-retired-row">${tileOf(w)}`
      + `<span class="mv-row-text"><span class="mv-row-name">${escapeHtml(nameOf(w))}</span><small>Retirada${escapeHtml(withdrawnWhen(w))}</small></span>`
      + `<button type="button" class="me-btn small" data-act="mv-bring-back" data-index="${i}">Recuperar</button></div>`).join('');
    return `<div class="mv-folder mv-retired${open ? ' open' : ''}"><button type="button" class="mv-folder-head" data-act="mv-withdrawn" aria-expanded="${open}">`
      + `<span class="mv-caret">${icon('chevron', 12)}</span><span class="mv-folder-name">${WITHDRAWN_FOLDER}</span><span class="mv-folder-count">${shown.length}</span></button>`
      + (open ? `<div class="mv-rows">${rows}</div>` : '') + '</div>';
  }

  // Answers whether they changed.
  async function readWithdrawn() {
    try {
      const list = await model.readRetiredMacros?.();
      const now = Array.isArray(list) ? list : [];
      const changed = JSON.stringify(now) !== JSON.stringify(view.withdrawn);
      view.withdrawn = now;
      return changed;
    } catch {
      // what was read before stays
      return false;
    }
  }

  // Marks every spacer of the drawing `d` as waiting for a scroll ("data-waiting"), or none.
  function markWaiting(d, waiting) {
    for (const part of d.rest) {
      if (!part.spacer?.isConnected) part.spacer = rootEl()?.querySelector(`.mv-pending[data-folder-at="${part.folder}"]`);
      part.spacer?.toggleAttribute('data-waiting', waiting);
    }
  }

  // Draws up to MORE_ROWS more rows of the drawing `d`, each folder's before its spacer; false when nothing is
  // left, when what is looked at is drawn (the drawing then waits for a scroll, every spacer left marked
  // "data-waiting"), or the drawing is no longer the one shown (the view drawn again, the editor opened).
  function drawMoreListRows(d) {
    if (listDrawing !== d || editor.isOpen()) return false;
    if (d.drawn >= rowsWanted()) {
      d.paused = true;
      markWaiting(d, true);
      return false;
    }
    let left = MORE_ROWS;
    while (left > 0 && d.rest.length) {
      const part = d.rest[0];
      if (!part.spacer?.isConnected) part.spacer = rootEl()?.querySelector(`.mv-pending[data-folder-at="${part.folder}"]`);
      const spacer = part.spacer;
      if (!spacer) return false;
      const now = part.macros.splice(0, left);
      left -= now.length;
      d.drawn += now.length;
      const tpl = spacer.ownerDocument.createElement('template');
      tpl.innerHTML = now.map(row).join('');
      spacer.parentNode.insertBefore(tpl.content, spacer);
      if (part.macros.length) spacer.style.height = `${part.macros.length * LIST_ROW_PX}px`;
      else {
        spacer.remove();
        d.rest.shift();
      }
    }
    if (d.rest.length) return true;
    listDrawing = null;
    return false;
  }

  // --- detail pane

  function detailPane() {
    const m = view.selected != null ? model.findMacro(view.selected) : null;
    if (!m) {
      return `<section class="mv-detail mv-intro" data-pane="detail"><span class="mv-intro-icon">${icon('macros', 30)}</span><h2>Tus macros</h2>`
        + '<p>Una macro es una serie de pasos (teclas, clics, textos, esperas) que una tecla ejecuta de una vez. Elige una de la lista o crea una nueva.</p>'
        + '<button type="button" class="me-btn primary" data-act="mv-new">Nueva macro</button></section>';
    }
    const editable = isEditable(m);
    const recording = m.kind === 'recording' || m.kind === 'recording-reset';
    const eligible = !!model.isDeviceEligible?.(m);
    const why = notAlone(m);
    let badge;
    if (isEmptyMacro(m)) badge = `<span class="mv-badge empty">${EMPTY_BADGE}</span>`;
    else if (eligible) badge = '<span class="mv-badge ok">Funciona sin el PC</span>';
    else badge = `<span class="mv-badge pc">Necesita la app Teko${why ? `<span class="me-pc" title="${escapeHtml(why)}">?</span>` : ''}</span>`;
    const expanded = expandSteps(m.actions ?? []);
    const stats = recording ? '' : `<span class="mv-stats">${countText(expanded.length)} · ${durationText(stepsDuration(expanded))}</span>`;
    let out = `<section class="mv-detail" data-pane="detail"><div class="mv-detail-head">${tileOf(m, 22)}`
      + `<div class="mv-detail-title"><input type="text" class="mv-name" data-act="mv-name" maxlength="${NAME_MAX}" value="${escapeHtml(m.name ?? '')}" placeholder="${escapeHtml(nameOf(m))}" aria-label="Nombre">`
      + `<div class="mv-meta">${badge}${stats}</div></div></div>`
      + '<div class="mv-actions"><button type="button" class="me-btn" data-act="mv-duplicate">Duplicar</button>'
      + '<button type="button" class="me-btn danger" data-act="mv-delete">Borrar</button>'
      + (editable ? '<button type="button" class="me-btn primary" data-act="mv-edit">Editar</button>' : '') + '</div>';
    if (!editable) {
      out += `<p class="mv-note">${recording ? 'Las grabaciones se cambian desde la pestaña Reproducción rápida de su tecla.' : 'Esta acción se cambia desde la pestaña Multimedia de su tecla.'}</p>`;
    }
    if (!recording) {
      out += '<h3>Pasos</h3>';
      if (!expanded.length) {
        out += `<p class="mv-note">Todavía no tiene pasos.${editable ? ' <button type="button" class="mv-link" data-act="mv-edit">Añadir pasos</button>' : ''}</p>`;
      } else {
        out += '<ol class="mv-steps">';
        const levels = indentLevels(expanded);
        expanded.slice(0, DETAIL_STEPS).forEach((s, i) => {
          const [label, value] = stepLine(s, nameOfId);
          out += `<li style="--lvl:${levels[i]}"><span class="me-n">${i + 1}</span><span class="me-label">${label}</span><span class="mv-step-value">${escapeHtml(value)}</span></li>`;
        });
        out += '</ol>';
        if (expanded.length > DETAIL_STEPS) out += `<p class="mv-note">y ${expanded.length - DETAIL_STEPS} más</p>`;
      }
    }
    out += '<h3>Dónde se usa</h3>';
    const uses = usages(m.id);
    if (!uses.length) out += '<p class="mv-note">Ninguna tecla la usa todavía. Asígnala desde la pestaña Macro de una tecla.</p>';
    else {
      out += `<ul class="mv-uses">${uses.map((u) => {
        const kind = useKind(u);
        const name = kind === 'macro' ? 'macros' : kind === 'mando' ? 'knob' : 'keyboard';
        return `<li class="${isArchivedUse(u) ? 'archived' : ''}">${icon(name, 14)}<span>${escapeHtml(u?.texto ?? '')}</span></li>`;
      }).join('')}</ul>`;
    }
    return `${out}</section>`;
  }

  // --- drawing

  function keepScroll(el) {
    for (const pane of el.querySelectorAll('[data-pane]')) view.scroll[pane.getAttribute('data-pane')] = pane.scrollTop;
    const ed = el.querySelector('.me-scroll');
    if (ed) view.scroll.editor = ed.scrollTop;
  }

  function putScroll(el) {
    for (const pane of el.querySelectorAll('[data-pane]')) pane.scrollTop = view.scroll[pane.getAttribute('data-pane')] ?? 0;
    const ed = el.querySelector('.me-scroll');
    if (ed) ed.scrollTop = view.scroll.editor;
  }

  function render() {
    const el = rootEl();
    if (!el) return;
    attach(el);
    keepScroll(el);
    // The field being typed in (the search, a name, a step's text) stays while the same macro is shown.
    const scope = editor.isOpen() ? `editor:${editor.macroId()}` : `list:${view.selected}`;
    replaceContent(el, editor.isOpen() ? editor.markup() : `<div class="mv-layout">${listPane()}${detailPane()}</div>`, scope);
    el.classList.toggle('editing', editor.isOpen());
    putScroll(el);
    drawListRows(el);
  }

  // Goes on drawing the list's rows a stretch at a time (after a drawing of the view, or a scroll that reaches past
  // what is drawn).
  function drawListRows(el) {
    const d = listDrawing;
    if (!d || editor.isOpen()) return;
    d.paused = false;
    markWaiting(d, false);
    drawInStretches(el.ownerDocument?.defaultView ?? globalThis, () => drawMoreListRows(d));
  }

  function onScroll(e) {
    const d = listDrawing;
    if (!d?.paused || !e.target?.matches?.('.mv-scroll[data-pane="list"]') || d.drawn >= rowsWanted()) return;
    drawListRows(attached);
  }

  async function reload() {
    await lastWrite.catch(() => {});
    try {
      await model.loadMacros?.();
    } catch {
      // the list stays as it was
    }
    try {
      await model.nameUnnamedMacros?.();
    } catch {
      // names are generated again next time
    }
    await readWithdrawn();
  }

  // While editing, the list is not reloaded under the editor. The view is marked busy ("aria-busy") until the list
  // read anew is drawn.
  async function shown() {
    if (editor.isOpen()) return;
    const run = reload();
    loading = run;
    rootEl()?.setAttribute('aria-busy', 'true');
    await run;
    // drawn in a task of its own, not in the one that read the last answer of the reload
    await new Promise((resolve) => setTimeout(resolve, 0));
    const last = loading === run;
    if (last) loading = null;
    render();
    if (last) rootEl()?.removeAttribute('aria-busy');
  }

  // The list loaded, and the changes begun before in it: a new macro's id is the first free one after them.
  const loaded = () => Promise.all([loading, model.changesSettled?.()]);

  function init() {
    const el = rootEl();
    if (el) attach(el);
    // A list read anew (another tab's save, a keyboard's store read at its connection) is shown at once; the view's
    // own reload draws it once it is done.
    model.onMacrosLoaded?.(() => {
      if (isActive() && !editor.isOpen() && !loading) render();
      // a merge with the keyboard's store may have withdrawn some in the same write
      readWithdrawn().then((changed) => {
        if (changed && isActive() && !editor.isOpen()) render();
      });
    });
    // Whether the keyboard's macros could be read changes what the list says.
    let unread = model.storeReadFailure?.() ?? null;
    deps.subscribe?.(() => {
      const now = model.storeReadFailure?.() ?? null;
      if (now === unread) return;
      unread = now;
      if (isActive() && !editor.isOpen()) render();
    });
    doc()?.addEventListener('keydown', (e) => {
      if (!isActive() || !editor.isOpen()) return;
      editor.onKey(e);
    });
  }

  async function openTarget(target = {}) {
    if (editor.isOpen()) {
      if (!(await editor.confirmLeave())) return;
      editor.close();
    }
    if (Number.isInteger(target?.macro)) view.selected = target.macro;
    const m = view.selected != null ? model.findMacro(view.selected) : null;
    if (target?.edit && m && isEditable(m)) {
      editor.open(m);
      view.scroll.editor = 0;
    }
    render();
  }

  // --- actions

  function newId(limit) {
    const id = model.nextMacroId();
    if (id > limit) {
      toast(FULL_TEXT, 'error', 5000);
      return null;
    }
    return id;
  }

  // A new empty macro under the first free id up to `limit`: it joins the list once the configuration holds it;
  // a failed write leaves the list (and so the keyboard's store) without it and says so. Answers its id or null.
  async function addNew(limit) {
    const id = newId(limit);
    if (id == null) return null;
    const entry = { id, name: model.uniqueMacroName('Macro nueva'), actions: [] };
    const write = Promise.resolve().then(() => model.commitMacros((list) => [...list.filter((m) => m?.id !== id), entry], [id], { waitUploads: false }));
    lastWrite = write;
    try {
      await write;
    } catch (e) {
      toast(`No se pudo guardar la macro: ${e?.message ?? e}`, 'error', 5000);
      render();
      return null;
    }
    return id;
  }

  async function createNew() {
    if (!requireDevice()) return null;
    const id = await addNew(NEW_ID_LIMIT);
    if (id == null) return null;
    view.selected = id;
    editor.open(model.findMacro(id));
    render();
    return id;
  }

  // The list's write for an action of this view; the reload waits for it.
  function committed(change, ids) {
    const write = Promise.resolve().then(() => model.commitMacros(change, ids));
    lastWrite = write;
    return write;
  }

  async function duplicate() {
    const m = model.findMacro(view.selected);
    if (!m || !requireDevice()) return;
    const id = newId(NEW_ID_LIMIT);
    if (id == null) return;
    const copy = model.duplicateMacro(m, id);
    try {
      await committed((list) => [...list.filter((x) => x?.id !== id), copy], [id]);
    } catch (e) {
      toast(`No se pudo duplicar la macro: ${e?.message ?? e}`, 'error', 5000);
      render();
      return;
    }
    view.selected = id;
    toast('Macro duplicada');
    render();
  }

  // The keys and knobs of the per-application variants bound to a deleted macro lose their binding.
  function dropVariantBindings(id) {
    const list = typeof variants.variantList === 'function' ? variants.variantList() ?? [] : [];
    for (const v of list) {
      for (const kind of ['keys', 'rotary']) {
        for (const [slot, a] of Object.entries(v?.[kind] ?? {})) {
          const bound = Number(a?.modifier) === MOD_MACRO && Number(a?.keycode) === id && (kind === 'keys' || Number(a?.type) === 2);
          if (bound) variants.removeVariantOverride?.(v.id, kind, Number(slot));
        }
      }
    }
  }

  async function remove() {
    const m = model.findMacro(view.selected);
    if (!m || !requireDevice()) return;
    const uses = usages(m.id);
    if (uses.some(isArchivedUse)) {
      toast('La usa un perfil archivado: actívalo o cámbiala allí antes de borrarla', 'error', 5000);
      return;
    }
    if (uses.some(isKeyUse)) {
      toast('La usan teclas o mandos: quítala antes de esas teclas', 'error', 5000);
      return;
    }
    const mensaje = uses.length ? `Estos sitios se quedarán sin acción:\n${uses.map((u) => `• ${u?.texto ?? ''}`).join('\n')}` : 'Ninguna tecla la usa.';
    const ok = await confirm({ titulo: `¿Borrar «${nameOf(m)}»?`, mensaje, aceptar: 'Borrar', peligro: true });
    if (!ok) return;
    // The macro goes with every call of it blanked, and the callers go to the keyboard again, once the
    // configuration holds that; a failed write leaves all of it as it was.
    const write = Promise.resolve().then(() => model.dropMacroLocally(m.id, { keepSlot: true }));
    lastWrite = write;
    try {
      await write;
    } catch (e) {
      toast(`No se pudo borrar la macro: ${e?.message ?? e}`, 'error', 5000);
      render();
      return;
    }
    dropVariantBindings(m.id);
    view.selected = null;
    render();
    slotFollowsStore(m.id, nameOf(m));
  }

  // A deleted macro's slot is emptied once the keyboard's store has taken the list without it (a keyboard keeps
  // playing only what its store still holds); a store write that fails is told, and the slot keeps its steps.
  function slotFollowsStore(id, name) {
    Promise.resolve().then(() => model.storeWritten?.()).then(
      () => (model.findMacro(id) ? undefined : model.uploadMacro?.(id)),
      (e) => toast(`«${name}» se ha borrado en el PC, pero no del teclado, que la sigue guardando: ${e?.message ?? e}`, 'error', 8000),
    ).catch(() => {});
  }

  // Typing renames the macro and its row at once; leaving the field writes the name, and a failed write puts
  // back the name the macro had before the typing began.
  let renaming = null; // {id, name (the stored name; undefined when it had none)}

  function putName(m, name) {
    if (name === undefined) delete m.name;
    else m.name = name;
  }

  async function rename(el, final) {
    const m = model.findMacro(view.selected);
    if (!m) return;
    if (renaming?.id !== m.id) renaming = { id: m.id, name: m.name };
    const typed = String(el.value).slice(0, NAME_MAX);
    if (!final) {
      m.name = typed;
      const rowName = rootEl()?.querySelector(`.mv-row[data-id="${m.id}"] .mv-row-name`);
      if (rowName) rowName.textContent = nameOf(m);
      texts.hold('mv-name', el, (text) => writeName(m.id, text, el));
      return;
    }
    texts.drop('mv-name');
    await writeName(m.id, el.value, el);
  }

  async function writeName(id, text, el) {
    const m = model.findMacro(id);
    if (!m) return;
    const before = renaming?.id === id ? renaming.name : m.name;
    if (renaming?.id === id) renaming = null;
    const name = String(text).slice(0, NAME_MAX).trim() || model.uniqueMacroName('Macro', m.id);
    // The name the macro has already (the field's text written once before, or never changed): nothing to write.
    if (name === before) {
      el.value = name;
      return;
    }
    if (!requireDevice()) {
      putName(m, before);
      el.value = m.name ?? '';
      render();
      return;
    }
    m.name = name;
    el.value = name;
    render();
    try {
      await committed((list) => list.map((x) => (x?.id === m.id ? { ...x, name } : x)));
    } catch (e) {
      const now = model.findMacro(m.id);
      if (now && now.name === name) putName(now, before);
      // A field still focused is kept as it is by the redraw: it shows the name put back too, unless the user
      // has typed on since.
      if (now && el.value === name) el.value = now.name ?? '';
      toast(`No se pudo cambiar el nombre de la macro: ${e?.message ?? e}`, 'error', 5000);
      render();
    }
  }

  // A withdrawn macro back in the list under a free id (with a name no other macro has), out of the withdrawn
  // ones in the same write, and to the keyboard; a failed write leaves both as they were.
  async function bringBack(index) {
    const wanted = view.withdrawn[index];
    if (!wanted || !requireDevice()) return;
    const retired = await model.readRetiredMacros();
    const at = retired.findIndex((w) => JSON.stringify(w) === JSON.stringify(wanted));
    if (at < 0) {
      view.withdrawn = retired;
      render();
      return;
    }
    const id = newId(NEW_ID_LIMIT);
    if (id == null) return;
    const entry = { ...structuredClone(wanted), id, name: model.uniqueMacroName(nameOf(wanted)) };
    delete entry.retiradaEl;
    const rest = retired.filter((_, i) => i !== at);
    const write = Promise.resolve().then(() => model.recoverWithdrawn(wanted, entry, rest));
    lastWrite = write;
    let liveAt;
    try {
      liveAt = await write;
    } catch (e) {
      toast(`No se pudo recuperar la macro: ${e?.message ?? e}`, 'error', 5000);
      render();
      return;
    }
    view.withdrawn = rest;
    // the list held it again already (brought back elsewhere): that one is shown, and nothing was added
    const live = Number.isInteger(liveAt) && liveAt !== id ? model.findMacro(liveAt) : null;
    view.selected = live ? liveAt : id;
    toast(live ? `«${nameOf(live)}» ya estaba en la lista, como la macro ${liveAt}` : `«${entry.name}» vuelve como la macro ${id}`);
    render();
  }

  // The keyboard's macros read once more; the button says so meanwhile.
  async function readAgain(button) {
    if (!deps.readStoreAgain || !requireDevice()) return;
    button.disabled = true;
    button.textContent = 'Leyendo…';
    try {
      await deps.readStoreAgain();
    } finally {
      render();
    }
  }

  async function onClick(e) {
    texts.commit();
    if (editor.isOpen()) {
      await editor.onClick(e);
      return;
    }
    const el = e.target?.closest?.('[data-act]');
    if (['mv-new', 'mv-duplicate', 'mv-delete', 'mv-edit', 'mv-bring-back'].includes(el?.getAttribute('data-act'))) await loaded();
    switch (el?.getAttribute('data-act')) {
      case 'mv-select': view.selected = Number(el.getAttribute('data-id')); view.scroll.detail = 0; render(); break;
      case 'mv-folder': {
        const f = el.getAttribute('data-folder');
        if (view.closed.has(f)) view.closed.delete(f);
        else view.closed.add(f);
        render();
        break;
      }
      case 'mv-order': view.order = el.getAttribute('data-order') ?? 'name'; render(); break;
      case 'mv-new': await createNew(); break;
      case 'mv-edit': {
        const m = model.findMacro(view.selected);
        if (m && isEditable(m)) {
          editor.open(m);
          view.scroll.editor = 0;
          render();
        }
        break;
      }
      case 'mv-duplicate': await duplicate(); break;
      case 'mv-delete': await remove(); break;
      case 'mv-read-again': await readAgain(el); break;
      case 'mv-withdrawn': view.openWithdrawn = !view.openWithdrawn; render(); break;
      case 'mv-bring-back': await bringBack(Number(el.getAttribute('data-index'))); break;
      default: break;
    }
  }

  function onInput(e) {
    if (editor.isOpen()) {
      editor.onInput(e);
      return;
    }
    const act = e.target?.getAttribute?.('data-act');
    if (act === 'mv-search') {
      view.search = String(e.target.value ?? '');
      render();
    } else if (act === 'mv-name') rename(e.target, false);
  }

  function onChange(e) {
    if (editor.isOpen()) {
      editor.onChange(e);
      return;
    }
    if (e.target?.getAttribute?.('data-act') === 'mv-name') rename(e.target, true);
  }

  function onKeyDown(e) {
    if (!editor.isOpen() && e.key === 'Enter' && e.target?.getAttribute?.('data-act') === 'mv-name') {
      e.preventDefault();
      e.target.blur();
    }
  }

  function attach(el) {
    if (attached === el) return;
    attached = el;
    texts.attach(el);
    const guard = (fn) => (e) => {
      Promise.resolve(fn(e)).catch((err) => console.error('[macros]', err));
    };
    el.addEventListener('click', guard(onClick));
    el.addEventListener('input', guard(onInput));
    el.addEventListener('change', guard(onChange));
    el.addEventListener('keydown', onKeyDown);
    // a scroll does not bubble: the list pane's is seen on its way down
    el.addEventListener('scroll', onScroll, true);
    el.addEventListener('pointerdown', (e) => {
      if (editor.isOpen()) editor.onPointerDown(e);
    });
  }

  // --- the key inspector's "Macro" tab

  function macroPicker(action) {
    const bound = Number(action?.modifier) === MOD_MACRO ? Number(action.keycode) : null;
    const entry = bound != null ? model.findMacro(bound) : null;
    let options = `<option value=""${bound == null ? ' selected' : ''}>— ninguna —</option>`;
    if (bound != null && !entry) options += `<option value="${bound}" selected>(macro ${bound} borrada)</option>`;
    const listedHere = entry && (model.isListedMacro?.(entry) ?? true);
    if (entry && !listedHere) options += `<option value="${bound}" selected>${escapeHtml(nameOf(entry))} (de esta tecla)</option>`;
    const listed = list().filter((m) => model.isListedMacro?.(m) ?? true);
    const fits = listed.filter((m) => m.id <= KEY_NEW_ID_LIMIT).sort((a, b) => collator.compare(nameOf(a), nameOf(b)));
    options += fits.map((m) => `<option value="${m.id}"${m.id === bound ? ' selected' : ''}>${escapeHtml(nameOf(m))}</option>`).join('');
    let out = `<label class="field-label">Macro</label><select data-act="macro-pick" aria-label="Macro">${options}</select>`;
    const left = listed.length - fits.length;
    if (left > 0) out += `<p class="note">${keyRangeNote(left)}</p>`;
    if (entry && isEmptyMacro(entry)) out += `<p class="note">${EMPTY_PICKED}</p>`;
    else if (entry && !model.isDeviceEligible?.(entry)) {
      const why = model.macroNeedsPcReason?.(entry);
      out += `<p class="note">Esta macro necesita la app Teko abierta en el PC.${why ? ` <span class="desk-badge" title="${escapeHtml(why)}">PC</span>` : ''}</p>`;
    }
    out += '<div class="row"><button type="button" data-act="macro-new-here">Nueva macro…</button>'
      + `<button type="button" data-act="macro-edit-here"${entry ? '' : ' disabled'}>Editar</button></div>`
      + '<p class="note">Las macros se crean y se ordenan en la vista <b>Macros</b> de la barra superior. Cambiar una aquí la cambia en todas las teclas que la usan.</p>';
    return out;
  }

  // A new empty macro for the selected key; its id, or null when none is free (a key's keycode is one byte) or
  // its write failed.
  async function createMacroForKey() {
    await loaded();
    return addNew(KEY_NEW_ID_LIMIT);
  }

  return { init, render, shown, openTarget, macroPicker, createMacroForKey, editor, state: view };
}
