// The record panel of the key editor's "Reproducción rápida" tab: what a recording key holds, its buttons
// (record, clear, how the key plays, speed), and the key screens kept in step with the recorder's
// "recorder:state" events: temporary texts (the count-down's seconds, REC, RUN, OK, VACIO) written on one
// promise chain, and the permanent RECORD / PLAY / RESET texts.
//
// `createRecordPanel(deps)`; deps:
//   macros        { findMacro(id), loadMacros(), saveMacros(id) (writes the list), uploadMacro(id), scheduleStoreWrite(),
//                   isDeviceEligible(entry) (the keyboard can run it alone) }
//   bridge()      window.dalu (recorder.toggle)
//   screens       { ready() (a connected device with key screens), keyOf(id) (the recording key {profile, slot,
//                   key, layer} or null), resetKeyOf(id) (its reset key or null), cached(key) (bytes or null),
//                   upload(key, bytes), clear(key), keep(key, bytes) (cache, mask bit, mark changed) }, or a
//                   function answering it (the profile editor that owns the keys is made after the panel)
//   keyScreenText(text) -> 360 bytes       (default: the text in DejaVu Sans bold, fitted and centred)
//   confirm(opts) -> Promise<bool>, toast(text, kind), render(), isVisible()
//   setTimeout, clearTimeout
import { escapeHtml } from '../kit.js';
import { textLayer, fitScale, layerInk, rasterizeLayer, WIDTH, HEIGHT } from '../oled-bitmap.js';

export const RETURN_TO_IDLE_MS = 1200;
export const SPEEDS = Object.freeze([1, 2, 3, 5]);
export const KEY_MODES = Object.freeze({
  play: ['Reproducir', 'Con algo grabado, la tecla lo reproduce. SUPER + la tecla lo borra.'],
  record: ['Volver a grabar', 'Cada pulsación graba de nuevo y sustituye lo anterior; SUPER + la tecla lo reproduce. Necesita Teko abierto (vale la bandeja).'],
});
export const PLAY_MODES = Object.freeze({
  once: ['Una vez', 'Reproduce la operación de principio a fin y para.'],
  loop: ['En bucle', 'Repite sin parar hasta que vuelvas a pulsar la tecla.'],
  hold: ['Mientras se pulsa', 'Repite mientras mantengas la tecla, y para al soltarla.'],
});
const HELP = 'Reproducción rápida\nGraba algo una vez y repítelo con la misma tecla.\n\n1. Pulsa la tecla y haz lo que quieras repetir con el teclado y el ratón.\n2. Vuelve a pulsarla para terminar.\n3. Desde entonces, cada pulsación lo reproduce, también sin la app Teko.\n\nGuarda una sola grabación: si grabas otra vez, lo de antes se borra y se sustituye. SUPER + la tecla la borra y la deja lista para grabar.';

// The recording a macro stands for: itself for "recording", its target for "recording-reset".
export function recordingFor(findMacro, id) {
  const m = findMacro(id);
  if (m?.kind === 'recording') return m;
  if (m?.kind === 'recording-reset' && Number.isInteger(m.target)) {
    const t = findMacro(m.target);
    return t?.kind === 'recording' ? t : null;
  }
  return null;
}

// What a recording holds: steps when there are any, else events; its length and duration in ms.
export function recordingContent(m) {
  const actions = Array.isArray(m?.actions) ? m.actions : [];
  if (actions.length) {
    const ms = actions.reduce((sum, s) => sum + (s?.type === 'delay' ? Number(s.ms) || 0 : 0), 0);
    return { kind: 'steps', count: actions.length, ms };
  }
  const events = Array.isArray(m?.events) ? m.events : [];
  if (events.length) {
    const last = events[events.length - 1];
    const t = Array.isArray(last) ? last[last.length - 1] : last?.t;
    return { kind: 'events', count: events.length, ms: Number(t) || 0 };
  }
  return null;
}

const isRecordMode = (m) => m?.keyMode === 'record';

// The key-screen image of a text: DejaVu Sans bold, size 20, fitted and centred, threshold 128.
export function keyScreenText(text) {
  const src = textLayer(text, { fontSize: 20, bold: true, font: 'DejaVu Sans' });
  const scale = fitScale(src);
  const ink = layerInk(src);
  const x = (WIDTH - ink.width * scale) / 2 - ink.x * scale;
  const y = (HEIGHT - ink.height * scale) / 2 - ink.y * scale;
  return rasterizeLayer(src, { x, y, scale, threshold: 128, dither: false, blur: 0, invert: 'none' });
}

const APP_OPEN = 'necesita Teko abierto (basta con la bandeja)';

// Where the key's recording runs with the modes chosen: only a recording the keyboard can run alone (played
// once, in "Reproducir", stored on the keyboard) plays without the app; recording always needs it.
export function whereItRuns(r, { content, onDevice }) {
  if (isRecordMode(r)) return `En «${KEY_MODES.record[0]}» la tecla graba y SUPER + la tecla reproduce desde el PC: ${APP_OPEN}.`;
  const mode = PLAY_MODES[r.mode] ? r.mode : 'once';
  if (mode !== 'once') return `«${PLAY_MODES[mode][0]}» lo reproduce Teko en el PC: ${APP_OPEN}.`;
  if (content && onDevice) {
    return `Lo grabado está guardado en el teclado: la tecla lo reproduce también sin la app. Grabar y borrar con SUPER + la tecla ${APP_OPEN}.`;
  }
  if (content) return `Esta grabación la reproduce Teko en el PC: ${APP_OPEN}.`;
  return `Grabar ${APP_OPEN}. Si lo grabado cabe en el teclado, luego la tecla lo reproduce también sin la app.`;
}

const chip = (act, data, value, on, label) => `<button type="button" class="chip${on ? ' on' : ''}" data-act="${act}" data-${data}="${value}">${escapeHtml(label)}</button>`;

// The panel's markup. view: {r, resetKey: {keyNumber} | null (the selected key is r's reset key), phase, left,
// playing, hasResetKey, onDevice (the keyboard can run r alone)}.
export function recordPanelMarkup(view) {
  const r = view.r;
  if (!r) return '<p class="note">Preparando la grabación de esta tecla…</p>';
  const content = recordingContent(r);
  if (view.resetKey) {
    const where = view.resetKey.keyNumber != null ? `Esta tecla borra lo grabado en la tecla ${view.resetKey.keyNumber} de la capa normal.` : 'Tecla de borrado.';
    const now = content ? ` Ahora mismo hay ${content.count} pasos guardados.` : ' Ahora mismo no hay nada que borrar.';
    return `<div class="rec-panel"><div class="field"><label>Borrar la grabación</label><div class="rec-state ${content ? 'ok' : 'off'}">${escapeHtml(where + now)}</div>`
      + `<div class="rec-buttons"><button type="button" data-act="rec-clear"${content ? '' : ' disabled'}>Borrar ahora</button></div>`
      + '<p class="note">Esta tecla se creó sola cuando la otra pasó a ser una tecla de grabación; si mueves aquella a otra pestaña, esta desaparece.</p></div></div>';
  }
  const busy = view.phase === 'recording' || view.phase === 'wait';
  let state;
  if (view.phase === 'recording') state = 'Grabando… haz la operación y vuelve a pulsar la tecla (o el botón de abajo) para terminar.';
  else if (view.phase === 'wait') state = `Empieza a grabar en ${view.left ?? '…'} s… (pulsa otra vez para cancelar)`;
  else if (content) state = `${content.count} ${content.kind === 'steps' ? 'pasos' : 'eventos'} · ${(content.ms / 1000).toFixed(1)} s`;
  else state = 'Todavía no hay nada grabado en esta tecla.';
  const main = view.phase === 'recording' ? 'Terminar grabación' : view.phase === 'wait' ? 'Cancelar' : content ? 'Grabar de nuevo' : 'Empezar a grabar';
  const keyMode = isRecordMode(r) ? 'record' : 'play';
  const mode = PLAY_MODES[r.mode] ? r.mode : 'once';
  const speed = SPEEDS.includes(Number(r.speed)) ? Number(r.speed) : 3;
  const screenLine = view.hasResetKey
    ? `La tecla enseña ${content ? 'PLAY' : 'RECORD'}; SUPER enseña RESET y SUPER + la tecla borra y la deja lista para grabar.`
    : `La tecla enseña ${content ? 'PLAY' : 'RECORD'}. La tecla de borrado solo se crea desde la capa normal, con la tecla SUPER libre y fuera de una variación.`;
  return `<div class="rec-panel"><h4 class="rec-title">Reproducción rápida <span class="how-it-works" title="${escapeHtml(HELP)}" aria-label="Cómo funciona">?</span></h4>`
    + `<div class="rec-state ${busy ? 'is-rec' : content ? 'ok' : 'off'}">${escapeHtml(state)}</div>`
    + `<div class="rec-buttons"><button type="button" data-act="rec-toggle"${busy ? ' class="is-capturing"' : ''}>${main}</button>`
    + `<button type="button" data-act="rec-clear"${content ? '' : ' disabled'}>Borrar grabación</button></div>`
    + `<p class="note">Se captura lo que hagas con el ratón y el teclado del PC, con sus tiempos. Mientras graba, la pantalla de la tecla enseña REC y al terminar OK; para parar vale la tecla o el botón de arriba.${content ? ' Con algo grabado, pulsar la tecla lo reproduce; para cambiarlo, usa «Grabar de nuevo».' : ''}</p>`
    + `<p class="note">${escapeHtml(screenLine)}</p>`
    + `<div class="field"><label>Al pulsar la tecla</label>${Object.entries(KEY_MODES).map(([id, [label]]) => chip('rec-keymode', 'mode', id, id === keyMode, label)).join('')}`
    + `<p class="note">${escapeHtml(KEY_MODES[keyMode][1])} La cuenta atrás antes de grabar y el atajo global están en Ajustes → General → Grabadora.</p></div>`
    + `<div class="field"><label>Al reproducir</label>${Object.entries(PLAY_MODES).map(([id, [label]]) => chip('rec-mode', 'mode', id, id === mode, label)).join('')}`
    + `<p class="note">${escapeHtml(PLAY_MODES[mode][1])}</p></div>`
    + `<div class="field"><label>Velocidad de reproducción</label>${SPEEDS.map((n) => chip('rec-speed', 'speed', n, n === speed, `${n}x`)).join('')}`
    + '<p class="note">Por defecto x3: reproduce tres veces más rápido que como se grabó.</p></div>'
    + `${view.playing ? '<button type="button" data-act="rec-stop">Parar reproducción</button>' : ''}`
    + `<p class="note rec-where">${escapeHtml(whereItRuns(r, { content: !!content, onDevice: !!view.onDevice }))}</p></div>`;
}

export function createRecordPanel(deps) {
  const macros = deps.macros;
  const later = deps.setTimeout ?? ((f, ms) => setTimeout(f, ms));
  const cancel = deps.clearTimeout ?? ((t) => clearTimeout(t));
  const textBitmap = deps.keyScreenText ?? keyScreenText;
  const screensOf = () => (typeof deps.screens === 'function' ? deps.screens() : deps.screens) ?? {};
  let viewState = { id: null, phase: 'idle', left: null };
  let saved = null;
  let idleTimer = null;
  let queue = Promise.resolve();

  // Every screen write waits for the one before; a failure does not break the chain.
  function enqueue(job) {
    const run = queue.then(job);
    queue = run.catch(() => {});
    return run;
  }

  function drawRecordingScreens(id) {
    const screens = screensOf();
    if (!screens.ready?.()) return Promise.resolve();
    const r = recordingFor(macros.findMacro, id);
    if (!r) return Promise.resolve();
    const writes = [];
    const key = screens.keyOf?.(r.id);
    if (key) writes.push([key, !isRecordMode(r) && recordingContent(r) ? 'PLAY' : 'RECORD']);
    const reset = screens.resetKeyOf?.(r.id);
    if (reset) writes.push([reset, isRecordMode(r) ? 'PLAY' : 'RESET']);
    return Promise.all(writes.map(([k, text]) => enqueue(async () => {
      const bytes = textBitmap(text);
      await screens.upload(k, bytes);
      screens.keep?.(k, bytes);
    }).catch(() => deps.toast?.('No se pudo escribir el icono de la tecla', 'error'))));
  }

  function showTemporaryScreen(id, text) {
    if (idleTimer != null) cancel(idleTimer);
    idleTimer = null;
    const screens = screensOf();
    if (!screens.ready?.()) return Promise.resolve();
    const key = screens.keyOf?.(id);
    if (!key) return Promise.resolve();
    if (!saved) saved = { key, bytes: screens.cached?.(key) ?? null };
    return enqueue(() => screens.upload(key, textBitmap(text))).catch(() => {});
  }

  function restoreKeyScreen() {
    if (idleTimer != null) cancel(idleTimer);
    idleTimer = null;
    const s = saved;
    saved = null;
    const screens = screensOf();
    if (!s || !screens.ready?.()) return Promise.resolve();
    return enqueue(() => (s.bytes ? screens.upload(s.key, s.bytes) : screens.clear(s.key))).catch(() => {});
  }

  async function refreshAfterWrite(id) {
    await macros.loadMacros?.();
    macros.scheduleStoreWrite?.();
    Promise.resolve(macros.uploadMacro?.(id)).catch(() => {});
  }

  async function onRecorderState(ev) {
    const { id, phase, left } = ev ?? {};
    viewState = { id, phase, left };
    if (!macros.findMacro(id)) await macros.loadMacros?.();
    switch (phase) {
      case 'wait': await showTemporaryScreen(id, String(Math.max(0, Math.floor(Number(left) || 0)))); break;
      case 'recording': await showTemporaryScreen(id, 'REC'); break;
      case 'playing': await showTemporaryScreen(id, 'RUN'); break;
      case 'saved':
      case 'empty':
        await refreshAfterWrite(id);
        await showTemporaryScreen(id, phase === 'saved' ? 'OK' : 'VACIO');
        idleTimer = later(() => {
          idleTimer = null;
          viewState = { id: null, phase: 'idle', left: null };
          saved = null;
          drawRecordingScreens(id);
          if (deps.isVisible?.()) deps.render?.();
        }, RETURN_TO_IDLE_MS);
        break;
      case 'reset':
        await refreshAfterWrite(id);
        viewState = { id: null, phase: 'idle', left: null };
        saved = null;
        await drawRecordingScreens(id);
        deps.toast?.('Grabación borrada: la tecla vuelve a estar lista para grabar', 'success');
        break;
      default:
        await restoreKeyScreen();
    }
    if (deps.isVisible?.()) deps.render?.();
  }

  const phaseOf = (r) => (r && viewState.id === r.id ? viewState.phase : 'idle');

  // Without the key facts given, they come from the screens: whether the key is the reset key (and the number
  // of its recording key), whether the recording has one.
  function panel(id, given = null) {
    const r = recordingFor(macros.findMacro, id);
    let resetKey = given?.resetKey ?? null;
    let hasResetKey = given?.hasResetKey ?? false;
    if (!given && r) {
      const screens = screensOf();
      const own = screens.keyOf?.(r.id);
      if (macros.findMacro(id)?.kind === 'recording-reset') resetKey = { keyNumber: own ? own.key + 1 : null };
      hasResetKey = !!screens.resetKeyOf?.(r.id);
    }
    return recordPanelMarkup({
      r, resetKey, hasResetKey, phase: phaseOf(r), left: r && viewState.id === r.id ? viewState.left : null,
      playing: phaseOf(r) === 'playing', onDevice: !!(r && macros.isDeviceEligible?.(r)),
    });
  }

  async function saveAndDraw(r, { draw = true } = {}) {
    await macros.saveMacros?.(r.id);
    if (draw) await drawRecordingScreens(r.id);
    deps.render?.();
  }

  async function toggleRecording(id) {
    const r = recordingFor(macros.findMacro, id);
    if (!r) return;
    const phase = phaseOf(r);
    if (phase !== 'recording' && phase !== 'wait' && !isRecordMode(r) && recordingContent(r)) {
      const ok = await deps.confirm?.({ titulo: '¿Grabar de nuevo?', mensaje: 'Se sustituirá la operación grabada en esta tecla.', aceptar: 'Grabar' });
      if (!ok) return;
      // The list is read again first, so a recording stored a moment ago is not overwritten by a stale copy.
      await macros.loadMacros?.();
      const fresh = recordingFor(macros.findMacro, id) ?? r;
      fresh.events = [];
      fresh.actions = [];
      await macros.saveMacros?.(fresh.id);
      await macros.uploadMacro?.(fresh.id);
      macros.scheduleStoreWrite?.();
      await drawRecordingScreens(fresh.id);
      deps.render?.();
    }
    await deps.bridge?.()?.recorder?.toggle?.(r.id);
  }

  async function clearRecording(id) {
    const r = recordingFor(macros.findMacro, id);
    if (!r || !recordingContent(r)) return;
    const ok = await deps.confirm?.({ titulo: '¿Borrar la grabación?', mensaje: 'Se borrará la operación grabada en esta tecla.', aceptar: 'Borrar', peligro: true });
    if (!ok) return;
    await macros.loadMacros?.();
    const fresh = recordingFor(macros.findMacro, id) ?? r;
    fresh.events = [];
    fresh.actions = [];
    await saveAndDraw(fresh);
  }

  async function setRecordKeyMode(id, mode) {
    const r = recordingFor(macros.findMacro, id);
    if (!r) return;
    if (mode === 'record') r.keyMode = 'record';
    else delete r.keyMode;
    await saveAndDraw(r);
  }

  async function setRecordingMode(id, mode) {
    const r = recordingFor(macros.findMacro, id);
    if (!r) return;
    r.mode = mode;
    await saveAndDraw(r, { draw: false });
  }

  async function setRecordingSpeed(id, value) {
    const r = recordingFor(macros.findMacro, id);
    if (!r) return;
    const n = Number(value);
    r.speed = Number.isFinite(n) && n !== 0 ? n : 3;
    await saveAndDraw(r, { draw: false });
  }

  return {
    panel, onRecorderState, drawRecordingScreens, showTemporaryScreen, restoreKeyScreen, toggleRecording,
    clearRecording, setRecordKeyMode, setRecordingMode, setRecordingSpeed, viewState: () => viewState,
  };
}

// Hooks the panel into the macro service the key editor and the profiles view call (recordingPanel,
// recordingOf, onRecorderState and the panel's actions), leaving any the service already has. The actions act on
// the recording of the panel shown last.
export function attachRecordPanel(service, panel) {
  let shown = null;
  const add = (name, fn) => {
    if (typeof service[name] !== 'function') service[name] = fn;
  };
  add('recordingPanel', (id) => {
    shown = id;
    return panel.panel(id);
  });
  add('recordingOf', (id) => recordingFor((n) => service.findMacro(n), id));
  add('onRecorderState', (ev) => panel.onRecorderState(ev));
  add('drawRecordingScreens', (id) => panel.drawRecordingScreens(id));
  add('toggleRecording', () => panel.toggleRecording(shown));
  add('setRecordingKeyMode', (mode) => panel.setRecordKeyMode(shown, mode));
  add('setRecordingMode', (mode) => panel.setRecordingMode(shown, mode));
  add('setRecordingSpeed', (value) => panel.setRecordingSpeed(shown, value));
  add('clearRecording', () => panel.clearRecording(shown));
  return service;
}
