// The recorder's settings card ("Grabadora" in Ajustes › General) and the recording pill that floats at the
// bottom of the window while a quick recording counts down or records. The pure helpers (reading the
// settings, the stop-key packing, the hotkey from a key event, the pill's text) are exported for the tests.
import { escapeHtml } from '../kit.js';
import { describeKey, eventToSingleKey } from '../keycodes.js';
import { hostHasFeature } from '../host.js';

const isUint = (v) => Number.isInteger(v) && v >= 0;

// The "grabadora" settings of a configuration document as the interface uses them.
export function readRecorderSettings(doc) {
  const g = doc && typeof doc === 'object' ? doc.grabadora : null;
  const s = g && typeof g === 'object' && !Array.isArray(g) ? g : {};
  const atajo = typeof s.atajo === 'string' && s.atajo.trim() !== '' ? s.atajo.trim() : null;
  const cuentaAtras = [0, 3, 5].includes(s.cuentaAtras) ? s.cuentaAtras : 0;
  const teclaParada = isUint(s.teclaParada) && (s.teclaParada & 255) !== 0 ? s.teclaParada : null;
  const macroAtajo = isUint(s.macroAtajo) ? s.macroAtajo : null;
  return { atajo, cuentaAtras, teclaParada, macroAtajo };
}

export function packStopKey(key) {
  if (key == null) return null;
  return ((Number(key.modifier) & 255) << 8) | (Number(key.keycode) & 255);
}

export function unpackStopKey(value) {
  if (!Number.isInteger(value) || (value & 255) === 0) return null;
  return { modifier: (value >> 8) & 255, keycode: value & 255 };
}

const NAMED_KEYS = new Set(['Space', 'Enter', 'Tab', 'Backspace', 'Insert', 'Delete', 'Home', 'End', 'PageUp',
  'PageDown', 'Pause']);
const ARROWS = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };

// The hotkey text's name of a key, from a DOM key code; null for keys a hotkey cannot use.
export function hotkeyKeyName(code) {
  const c = String(code ?? '');
  let m = /^Key([A-Z])$/.exec(c);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(c);
  if (m) return m[1];
  m = /^F([0-9]{1,2})$/.exec(c);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 24) return c;
  m = /^Numpad([0-9])$/.exec(c);
  if (m) return `Num${m[1]}`;
  if (NAMED_KEYS.has(c)) return c;
  return ARROWS[c] ?? null;
}

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);
const MODIFIER_CODE = /^(Control|Alt|Shift|Meta|OS)(Left|Right)?$/;

// {falta: true} while only modifiers are held, {error} for a key or chord that cannot be a hotkey,
// else {texto} in the form the backend reads.
export function hotkeyFromKeyEvent(event) {
  if (!event || MODIFIER_KEYS.has(event.key) || MODIFIER_CODE.test(String(event.code ?? ''))) return { falta: true };
  const key = hotkeyKeyName(event.code);
  if (key == null) return { error: 'Esa tecla no se puede usar en un atajo' };
  const mods = [];
  if (event.ctrlKey) mods.push('Ctrl');
  if (event.altKey) mods.push('Alt');
  if (event.shiftKey) mods.push('Shift');
  if (event.metaKey) mods.push('Win');
  const fn = /^F([0-9]+)$/.exec(key);
  const free = key === 'Pause' || (fn && Number(fn[1]) >= 13);
  if (!event.ctrlKey && !event.altKey && !event.metaKey && !free) {
    return { error: 'El atajo necesita Ctrl, Alt o Win (si no, esa tecla dejaría de funcionar en todos los programas)' };
  }
  return { texto: [...mods, key].join('+') };
}

const cleanLabel = (text) => String(text).replace(/[<&"]/g, '');

// The recording macros the hotkey can record into, labelled for the select.
// describe(id) -> {key, layer, profile, profileName} of the key bound to the macro, or null.
export function recordingChoices(macros, describe = () => null) {
  const out = [];
  for (const m of Array.isArray(macros) ? macros : []) {
    if (m?.kind !== 'recording' || !isUint(m.id)) continue;
    let label;
    if (typeof m.name === 'string' && m.name.trim() !== '') {
      label = m.name;
    } else {
      const k = describe(m.id);
      if (k) {
        const layer = k.layer === 'super' ? ' (SUPER)' : '';
        const profile = k.profileName ? k.profileName : `Perfil ${Number(k.profile) + 1}`;
        label = `Tecla ${k.key}${layer} · ${profile}`;
      } else {
        label = `Grabación ${m.id}`;
      }
    }
    out.push({ id: m.id, label: cleanLabel(label) });
  }
  return out;
}

const two = (n) => String(n).padStart(2, '0');

export function formatElapsed(ms) {
  const n = typeof ms === 'number' && Number.isFinite(ms) ? ms : 0;
  const t = Math.max(0, Math.floor(n / 1000));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function pillText(state, now) {
  if (state?.phase === 'wait') return `Empieza en ${state.left ?? '…'}…`;
  if (state?.phase === 'recording') return `● Grabando ${formatElapsed(now - state.desde)}`;
  return null;
}

// ------------------------------------------------------------------------------------------ the card

const CARD_HTML = `
  <div class="s-card-head"><span class="s-card-icon tint-red"><span data-icon="record" data-icon-size="16"></span></span><h3 class="s-card-title">Grabadora</h3></div>
  <div class="s-row"><span class="s-row-label">Atajo para grabar y parar: <strong id="rec-hotkey-txt">sin atajo</strong></span>
    <span><button type="button" id="btn-rec-hotkey" class="s-btn">Elegir atajo</button> <button type="button" id="btn-rec-hotkey-off" class="s-btn">Quitar</button></span></div>
  <p id="rec-hotkey-err" class="setting-desc rec-hotkey-err hidden"></p>
  <p class="s-card-text">Funciona con Teko en segundo plano o en la bandeja, por ejemplo Ctrl+Alt+R. Pulsarlo otra vez para y guarda; la propia combinación no se graba.</p>
  <div class="s-row"><span class="s-row-label">Cuenta atrás antes de grabar</span>
    <span id="rec-countdown" class="s-seg" role="group" aria-label="Cuenta atrás antes de grabar"><button type="button" class="opt-btn" data-val="0">Al momento</button><button type="button" class="opt-btn" data-val="3">3 s</button><button type="button" class="opt-btn" data-val="5">5 s</button></span></div>
  <p class="s-card-text">Vale para el atajo y para las teclas de grabación del teclado; la pantalla de la tecla enseña los segundos.</p>
  <div class="s-row"><span class="s-row-label">Tecla de parada: <strong id="rec-stopkey-txt">la misma tecla o el atajo</strong></span>
    <span><button type="button" id="btn-rec-stopkey" class="s-btn">Elegir tecla</button> <button type="button" id="btn-rec-stopkey-off" class="s-btn">Quitar</button></span></div>
  <div class="s-row"><span class="s-row-label">El atajo graba en</span><select id="rec-target" aria-label="El atajo graba en"></select></div>
  <p class="s-card-text">En automático usa la última grabación empezada; si no hay ninguna crea «Grabación rápida».</p>`;

// deps: config (the page's configuration owner: load(), patch(obj)), bridge() (window.dalu, for the hotkey),
// toast(text, kind), macros {loadMacros(), getMacros()}, findRecordingKey(id) -> {profile, key (from 0), layer}
// or null, profileName(profile index), isSettingsActive(), win() (the window), fillIcons(root).
export function createGrabadoraCard(deps) {
  const bridge = () => deps.bridge?.() ?? globalThis.window?.dalu;
  // The key a recording belongs to, as the select names it: keys counted from 1, the profile by its name.
  const recordingKey = (id) => {
    const k = deps.findRecordingKey?.(id);
    if (!k) return null;
    return { key: Number(k.key) + 1, layer: k.layer, profile: k.profile, profileName: deps.profileName?.(k.profile) ?? '' };
  };
  const win = () => deps.win?.() ?? globalThis.window;
  let el = null;
  let s = readRecorderSettings(null);
  let docMacros = [];  // the macro list of the last configuration read, when the macro model has none
  let capturingHotkey = null;
  let capturingStop = null;
  const $ = (id) => el?.querySelector(`#${id}`);

  function render() {
    if (!el) return;
    const txt = $('rec-hotkey-txt');
    if (!txt) return;
    txt.textContent = s.atajo ?? 'sin atajo';
    $('btn-rec-hotkey-off').disabled = s.atajo == null;
    for (const b of el.querySelectorAll('#rec-countdown [data-val]')) {
      b.classList.toggle('active', Number(b.getAttribute('data-val')) === s.cuentaAtras);
    }
    const stop = unpackStopKey(s.teclaParada);
    $('rec-stopkey-txt').textContent = stop ? (describeKey(stop.modifier, stop.keycode) || 'tecla elegida') : 'la misma tecla o el atajo';
    $('btn-rec-stopkey-off').disabled = stop == null;
    const choices = recordingChoices(deps.macros?.getMacros?.() ?? docMacros, recordingKey);
    const selected = choices.some((c) => c.id === s.macroAtajo) ? String(s.macroAtajo) : '';
    $('rec-target').innerHTML = ['<option value="">Automático</option>',
      ...choices.map((c) => `<option value="${c.id}">${escapeHtml(c.label)}</option>`)].join('');
    $('rec-target').value = selected;
  }

  function take(doc) {
    s = readRecorderSettings(doc);
    if (Array.isArray(doc?.macros)) docMacros = doc.macros;
  }

  async function reload() {
    take(await deps.config.load());
  }

  async function save(patch) {
    try {
      // The host answers the whole stored document; the page's copy has the patch merged either way.
      const stored = await deps.config.patch({ grabadora: patch });
      take(stored && typeof stored === 'object' ? stored : deps.config.get());
    } catch (e) {
      deps.toast?.(`No se pudo guardar: ${e?.message ?? e}`, 'error');
    }
    render();
  }

  function showError(text) {
    const err = $('rec-hotkey-err');
    if (!err) return;
    err.textContent = text ?? '';
    err.classList.toggle('hidden', !text);
  }

  async function setHotkey(text) {
    let reply;
    try {
      reply = await bridge().recorder.setHotkey(text);
    } catch {
      reply = null;
    }
    if (reply?.ok) {
      showError(null);
      await reload().catch(() => {});
      render();
      deps.toast?.(reply.atajo ? `Atajo de grabación: ${reply.atajo}` : 'Atajo de grabación quitado', 'success');
    } else {
      showError(reply?.error || 'No se pudo registrar el atajo');
    }
  }

  const settingsGone = () => deps.isSettingsActive && !deps.isSettingsActive();

  function stopHotkeyCapture() {
    if (!capturingHotkey) return;
    win().removeEventListener('keydown', capturingHotkey, true);
    capturingHotkey = null;
    $('btn-rec-hotkey').textContent = 'Elegir atajo';
  }

  function startHotkeyCapture() {
    if (capturingHotkey) {
      stopHotkeyCapture();
      return;
    }
    $('btn-rec-hotkey').textContent = 'Pulsa la combinación…';
    capturingHotkey = (ev) => {
      if (settingsGone()) {
        stopHotkeyCapture();
        return;
      }
      ev.preventDefault();
      ev.stopPropagation();
      if (ev.key === 'Escape' && !ev.ctrlKey && !ev.altKey && !ev.metaKey) {
        stopHotkeyCapture();
        return;
      }
      const r = hotkeyFromKeyEvent(ev);
      if (r.falta) return;
      stopHotkeyCapture();
      if (r.error) showError(r.error);
      else setHotkey(r.texto);
    };
    win().addEventListener('keydown', capturingHotkey, true);
  }

  function stopStopCapture() {
    if (!capturingStop) return;
    const w = win();
    w.removeEventListener('keydown', capturingStop.key, true);
    w.removeEventListener('blur', capturingStop.end);
    w.document?.removeEventListener?.('visibilitychange', capturingStop.end);
    capturingStop = null;
    $('btn-rec-stopkey').textContent = 'Elegir tecla';
  }

  function startStopCapture() {
    if (capturingStop) return;
    $('btn-rec-stopkey').textContent = 'Pulsa la tecla…';
    const key = (ev) => {
      if (settingsGone()) {
        stopStopCapture();
        return;
      }
      ev.preventDefault();
      ev.stopPropagation();
      if (ev.key === 'Escape') {
        stopStopCapture();
        return;
      }
      const k = eventToSingleKey(ev);
      if (!k || k.keycode === 0) return;
      stopStopCapture();
      save({ teclaParada: packStopKey({ modifier: 0, keycode: k.keycode }) });
    };
    capturingStop = { key, end: () => stopStopCapture() };
    const w = win();
    w.addEventListener('keydown', key, true);
    w.addEventListener('blur', capturingStop.end);
    w.document?.addEventListener?.('visibilitychange', capturingStop.end);
  }

  async function init(cardEl) {
    el = cardEl;
    if (!el) return;
    if (!$('rec-hotkey-txt')) el.innerHTML = CARD_HTML;
    deps.fillIcons?.(el);
    $('btn-rec-hotkey').addEventListener('click', startHotkeyCapture);
    $('btn-rec-hotkey-off').addEventListener('click', () => setHotkey(null));
    for (const b of el.querySelectorAll('#rec-countdown [data-val]')) {
      b.addEventListener('click', () => save({ cuentaAtras: Number(b.getAttribute('data-val')) || 0 }));
    }
    $('btn-rec-stopkey').addEventListener('click', startStopCapture);
    $('btn-rec-stopkey-off').addEventListener('click', () => save({ teclaParada: null }));
    $('rec-target').addEventListener('change', () => {
      const v = $('rec-target').value;
      save({ macroAtajo: v === '' ? null : Number(v) });
    });
    $('rec-target').addEventListener('pointerenter', () => {
      Promise.resolve(deps.macros?.loadMacros?.()).then(render, () => {});
    });
    try {
      await reload();
    } catch {
      /* the defaults stay */
    }
    if (s.atajo) {
      try {
        const reply = await bridge().recorder.setHotkey(s.atajo);
        if (!reply?.ok) showError(reply?.error || 'No se pudo registrar el atajo');
      } catch {
        showError('No se pudo registrar el atajo');
      }
    }
    render();
  }

  return { init, render: () => render() };
}

// ------------------------------------------------------------------------------------------ the pill

// deps: bridge (window.dalu), doc() (the document), now(), setInterval/clearInterval, has(feature).
export function initRecordingPill(deps = {}) {
  const bridge = deps.bridge ?? globalThis.window?.dalu;
  const has = deps.has ?? hostHasFeature;
  const doc = deps.doc?.() ?? globalThis.document;
  const now = deps.now ?? (() => Date.now());
  const every = deps.setInterval ?? ((fn, ms) => setInterval(fn, ms));
  const stopEvery = deps.clearInterval ?? ((t) => clearInterval(t));
  if (!has('recorder') || !bridge?.recorder || !doc) return null;

  const pill = doc.createElement('div');
  pill.className = 'rec-pill hidden';
  pill.setAttribute('role', 'status');
  pill.innerHTML = '<span id="rec-pill-txt"></span><button type="button" id="rec-pill-btn">Parar</button>';
  const txt = pill.querySelector('#rec-pill-txt');
  const btn = pill.querySelector('#rec-pill-btn');
  btn.addEventListener('click', () => {
    Promise.resolve(bridge.recorder.finish()).catch(() => {});
  });
  doc.body.appendChild(pill);

  let state = { phase: 'idle' };
  let timer = null;

  function refresh() {
    const text = pillText(state, now());
    pill.classList.toggle('hidden', text == null);
    pill.classList.toggle('is-wait', state.phase === 'wait');
    txt.textContent = text ?? '';
    // Written only when it changes: a text node replaced between a press and its release takes the click away.
    const label = state.phase === 'wait' ? 'Cancelar' : 'Parar';
    if (btn.textContent !== label) btn.textContent = label;
  }

  function setState(next) {
    state = next;
    if (timer != null) stopEvery(timer);
    timer = null;
    if (state.phase === 'recording') timer = every(refresh, 500);
    refresh();
  }

  bridge.recorder.onState?.((ev) => {
    if (ev?.phase === 'wait') setState({ phase: 'wait', id: ev.id, left: ev.left });
    else if (ev?.phase === 'recording') setState({ phase: 'recording', id: ev.id, desde: now() });
    else setState({ phase: 'idle' });
  });
  Promise.resolve()
    .then(() => bridge.recorder.status())
    .then((st) => {
      if (st?.phase === 'wait') setState({ phase: 'wait', id: st.id, left: st.left });
      else if (st?.phase === 'recording') setState({ phase: 'recording', id: st.id, desde: now() - (Number(st.elapsedMs) || 0) });
    }, () => {});
  return { element: pill, state: () => state, refresh };
}
