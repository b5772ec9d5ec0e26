// The key editor's "Secuencia" tab: a simple list editor for the steps of the PC macro bound to the selected
// key or knob. It only draws; its controls carry the data-act names that the key editor's handlers turn into
// edits of the macro's steps.
//
// `createSequencePanel(deps)` → { renderSequencePanel(id, view), pcOnlyNote(macro) }. deps: model (findMacro,
// isDeviceEligible), hostHasFeature(name), deviceHasFeature(name). view (the key editor's state): insertAt
// ({macro, at} or null), pending ({modifier, keycode} of "Tecla"), capturing ("sequence", "position" or false),
// recapturing (step index or null), position ({x, y} or null), installedApps() (the installed programs once
// loaded, else null), loadInstalledApps().
import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { ModifierBits, describeKey } from '../keycodes.js';
import { keyOptions } from '../key-actions.js';
import { hasFlowSteps, stepRows } from './macro-steps.js';

export const SEQUENCE_NOTE_STEPS = 48;
export const EMPTY_SEQUENCE = 'La secuencia está vacía: la tecla no hará nada hasta que le añadas pasos.';
const NEEDS_DESKTOP = 'Necesita Teko de escritorio';
const BUTTONS = [['left', 'Izquierdo'], ['middle', 'Central'], ['right', 'Derecho']];

export function createSequencePanel(deps) {
  const model = deps.model;
  const can = deps.hostHasFeature ?? (() => true);
  const deviceHas = deps.deviceHasFeature ?? (() => false);

  function pcOnlyNote(macro) {
    if (!macro) return '';
    if (!(macro.actions ?? []).length) return `<p class="note seq-where">${EMPTY_SEQUENCE}</p>`;
    if (model.isDeviceEligible?.(macro)) {
      return '<p class="note seq-where">Se ejecuta en el propio teclado: sigue funcionando aunque cierres esta app.</p>';
    }
    const steps = macro.actions ?? [];
    const has = (...types) => steps.some((s) => types.includes(s?.type));
    let reason;
    if (has('open_app')) reason = 'abre una app o un archivo, algo que solo sabe hacer el PC';
    else if (has('text')) {
      reason = deviceHas('macroText')
        ? `escribe un texto con caracteres que el teclado no sabe teclear (solo la distribución española, sin emojis ni otros alfabetos) o demasiado largo para sus ${SEQUENCE_NOTE_STEPS} pasos`
        : 'escribe un texto, y el teclado solo aprendió a teclearlo en el firmware 4.20: el PC lo manda como unicode';
    } else if (has('mouse_position', 'center_mouse')) reason = 'usa una posición de ratón absoluta, que de momento solo sabe reproducir el PC';
    else reason = `tiene más de ${SEQUENCE_NOTE_STEPS} pasos, o alguno de un formato antiguo`;
    return `<p class="note seq-where">Se ejecuta en el PC, no en el teclado (${escapeHtml(reason)}): solo funciona con esta app abierta.</p>`;
  }

  const num = (act, idx, value, extra = '') => `<input type="number" data-act="${act}" data-idx="${idx}" value="${escapeHtml(value)}"${extra}>`;

  function repeatFields(step, idx) {
    const count = Number(step.count) || 1;
    let out = `<span class="seq-count">×${num('seq-count', idx, count, ' min="1" max="99" aria-label="Veces"')}</span>`;
    if (count > 1) {
      const gap = step.gap ?? 20;
      out += `<label class="seq-gap" title="Espera entre repeticiones (ms)">${num('seq-gap-ms', idx, gap, ' min="0" max="32767" step="5" aria-label="Espera entre repeticiones (ms)"')} ms</label>`;
    }
    return out;
  }

  function rowBody(step, idx, view, apps) {
    switch (step?.type) {
      case 'mouse_position':
        return ['Posición', `<span class="seq-pair">x ${num('seq-pos-x', idx, Number(step.x) || 0)} y ${num('seq-pos-y', idx, Number(step.y) || 0)}</span>`
          + `<button type="button" data-act="seq-recapture" data-idx="${idx}" title="Recapturar con el ratón">${icon('mouse', 14)}</button>`];
      case 'center_mouse':
        return ['Centrar ratón', ''];
      case 'mouse_move':
        return ['Mover ratón', `<span class="seq-pair">x ${num('seq-move-dx', idx, Number(step.dx) || 0, ' min="-127" max="127"')} y ${num('seq-move-dy', idx, Number(step.dy) || 0, ' min="-127" max="127"')}</span>`];
      case 'mouse_click': {
        const b = step.button ?? 'left';
        return ['Clic', `<select data-act="seq-click-button" data-idx="${idx}">${BUTTONS.map(([v, l]) => `<option value="${v}"${v === b ? ' selected' : ''}>${l}</option>`).join('')}</select>${repeatFields(step, idx)}`];
      }
      case 'text':
        return ['Texto', `<textarea data-act="seq-text" data-idx="${idx}" rows="2" placeholder="Texto que se escribirá">${escapeHtml(step.text ?? '')}</textarea>${repeatFields(step, idx)}`];
      case 'open_app': {
        const file = step.kind === 'file';
        const kinds = `<span class="seq-kinds"><button type="button" class="chip${file ? '' : ' on'}" data-act="seq-open-kind" data-idx="${idx}" value="app">App</button>`
          + `<button type="button" class="chip${file ? ' on' : ''}" data-act="seq-open-kind" data-idx="${idx}" value="file">Archivo</button></span>`;
        const input = `<input type="text" data-act="seq-open-target" data-idx="${idx}"${file ? '' : ' list="installed-apps-list"'} placeholder="${file ? 'Ruta del archivo' : 'Busca entre las instaladas'}" value="${escapeHtml(step.target ?? '')}">`;
        const focus = file ? '' : `<button type="button" data-act="seq-open-focus" data-idx="${idx}" title="Usar la app en primer plano ahora mismo">${icon('app', 14)}</button>`;
        if (!file) apps.needed = true;
        return ['Abrir', `${kinds}${input}${focus}<button type="button" data-act="seq-open-browse" data-idx="${idx}">Examinar…</button>`];
      }
      case 'hotkey':
        return [escapeHtml(describeKey(step.modifier, step.keycode)), repeatFields(step, idx)];
      default:
        return [escapeHtml(String(step?.code ?? step?.type ?? '?')), ''];
    }
  }

  function renderSequencePanel(id, view = {}) {
    const macro = id != null ? model.findMacro(id) : null;
    const steps = Array.isArray(macro?.actions) ? macro.actions : [];
    if (hasFlowSteps(steps)) {
      return '<div class="seq-panel"><p class="note">Esta macro tiene pasos de pulsar y soltar, bucles o llamadas a otras macros: se edita en la vista <b>Macros</b>.</p>'
        + '<button type="button" data-act="macro-edit-here">Editar en Macros</button></div>';
    }
    const rows = stepRows(steps);
    const at = view.insertAt && view.insertAt.macro === id ? view.insertAt.at : null;
    const apps = { needed: false };
    let list = '';
    rows.forEach((r, k) => {
      const last = k === rows.length - 1;
      const wide = r.step?.type === 'text' || r.step?.type === 'open_app';
      const [title, fields] = rowBody(r.step, r.index, view, apps);
      const wait = last ? '' : `<label class="seq-wait" title="Espera antes del paso siguiente (ms)">${num('seq-wait', r.index, r.wait, ' min="0" step="10" aria-label="Espera antes del paso siguiente (ms)"')} ms</label>`;
      list += `<li class="seq-item seq-step${at === k ? ' insert-before' : ''}${wide ? ' seq-item-wide' : ''}" data-idx="${r.index}">`
        + `<button type="button" class="seq-ins" data-act="seq-insert-at" data-at="${k}" title="Añadir los pasos nuevos aquí">${icon('plus', 12)}</button>`
        + `<span class="seq-handle" data-drag="seq-step" title="Arrastra para mover el paso">${icon('grip', 14)}</span>`
        + `<span class="seq-n">${k + 1}</span><span class="seq-what">${title}</span><span class="seq-fields">${fields}</span>${wait}`
        + `<button type="button" class="seq-del" data-act="seq-del" data-idx="${r.index}" title="Quitar este paso">${icon('close', 13)}</button>`
        + (last ? `<button type="button" class="seq-ins seq-ins-end" data-act="seq-insert-at" data-at="end" title="Añadir los pasos nuevos al final">${icon('plus', 12)}</button>` : '')
        + '</li>';
    });
    let out = '<div class="seq-panel"><h4>Pasos de la secuencia</h4>';
    out += rows.length ? `<ol class="seq-list">${list}</ol>` : '<p class="note">Todavía no tiene ningún paso.</p>';
    if (apps.needed) {
      const known = (view.installedApps ?? deps.installedApps)?.();
      if (!known) (view.loadInstalledApps ?? deps.loadInstalledApps)?.();
      out += `<datalist id="installed-apps-list">${(known ?? []).map((a) => `<option value="${escapeHtml(a?.target ?? '')}" label="${escapeHtml(a?.name ?? '')}"></option>`).join('')}</datalist>`;
    }
    if (at == null && rows.length) {
      out += `<p class="note seq-hint">Los pasos nuevos se añaden al final. Pasa el ratón entre dos pasos y pulsa ${icon('plus', 12)} para meterlos en medio.</p>`;
    } else if (at != null) {
      out += `<p class="note seq-hint">${icon('plus', 12)}Añadiendo ${at === 0 ? 'al principio' : `después del paso ${at}`} <button type="button" data-act="seq-insert-at" data-at="end">Añadir al final</button></p>`;
    }
    const capturing = view.capturing;
    const recapturing = capturing === 'position' && view.recapturing != null;
    const posLabel = capturing === 'position' ? (recapturing ? 'Recapturando… (Esc fija)' : 'Capturando… (Esc fija)') : 'Posición de ratón';
    const gate = (ok) => (ok ? '' : ` disabled title="${NEEDS_DESKTOP}"`);
    out += '<div class="seq-add">'
      + `<button type="button" data-act="seq-add-position"${gate(can('pcSequences'))}>${posLabel}</button>`
      + '<button type="button" data-act="seq-add-click">Clic</button>'
      + '<button type="button" data-act="seq-add-move">Mover ratón</button>'
      + '<button type="button" data-act="seq-add-text">Escribir texto</button>'
      + `<button type="button" data-act="seq-add-open"${gate(can('openApp'))}>Abrir app/archivo</button></div>`;
    if (capturing === 'position') {
      const p = view.position;
      out += `<p class="note" id="seq-live-pos">${p ? `(${Number(p.x) || 0}, ${Number(p.y) || 0}) — mueve el ratón y pulsa Esc para fijarla` : ''}</p>`;
    }
    const pending = view.pending ?? { modifier: 0, keycode: 0 };
    const chips = ModifierBits.map((m) => `<button type="button" class="chip${pending.modifier & m.bit ? ' on' : ''}" data-act="seq-key-mod" data-bit="${m.bit}">${escapeHtml(m.label)}</button>`).join('');
    out += `<h4>Tecla (con modificadores)</h4><div class="chips">${chips}</div>`
      + `<div class="seq-add"><select data-act="seq-key-pick"><option value="0">— ninguna —</option>${keyOptions(pending.keycode)}</select>`
      + '<button type="button" data-act="seq-add-hotkey">Añadir</button></div>';
    out += `<button type="button" class="seq-record${capturing === 'sequence' ? ' on' : ''}" data-act="seq-record">${capturing === 'sequence' ? 'Grabando… pulsa teclas (Esc termina)' : 'Grabar secuencia de teclas'}</button>`;
    if (macro) out += pcOnlyNote(macro);
    out += '<p class="note">Al grabar, cada tecla que pulses (con Ctrl, Shift, Alt o Win) se añade como un paso. «Tecla» añade un atajo concreto; para escribir palabras o frases usa «Escribir texto», que es más rápido y fiable. Entre dos pasos hay una espera (50 ms si no pones otra), y los pasos se reordenan arrastrándolos por el asa.</p>'
      + '<button type="button" class="danger" data-act="seq-clear">Quitar secuencia</button></div>';
    return out;
  }

  return { renderSequencePanel, pcOnlyNote };
}
