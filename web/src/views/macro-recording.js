// Recording in the macro editor: the record button with its count-down, the capture of the whole desktop
// through the backend (polled for a live preview) or, without it, of the keys typed into this window, the
// recording menu (delays, pointer tracking, count-down, stop key) and "Convertir teclas en texto".
//
// `createMacroRecording(deps)` answers the editor's handle on it. deps:
//   bridge()            window.dalu (recorder.captureStart / capturePeek / captureStop)
//   hasCapture()        whether the backend capture is offered (the "recorder" feature and captureStart)
//   insert(steps)       inserts recorded steps at the editor's insertion point (one history entry)
//   preview(steps)      shows the live steps at the insertion point (an empty list clears it)
//   message(text, kind, ms)   a short message of the editor
//   render()            redraws the button and menu
//   keyOf(event)        the {modifier, keycode} of a key event, or null (the key editor's mapping)
//   keyLabel(key)       a key's label ("Esc")
//   isMacrosViewActive()
//   steps(), replaceAll(steps)   the edited macro's steps, for "Convertir teclas en texto"
//   win()               the window; timers: setTimeout, clearTimeout, setInterval, clearInterval, now
import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { describeKey, eventToSingleKey } from '../keycodes.js';

export const COUNTDOWNS = Object.freeze([0, 3, 5, 10]);
const ESCAPE = Object.freeze({ modifier: 0, keycode: 41 });
const PEEK_MS = 250;

// Fixed delay in seconds from the menu's input: a comma is a decimal point; at least 0.01; 0.02 when not a number
// or 0.
export function parseFixedSeconds(text) {
  const n = Number(String(text ?? '').trim().replace(',', '.'));
  if (!Number.isFinite(n) || n === 0) return 0.02;
  return Math.max(0.01, n);
}

// The in-window recorder: key steps with the delays between them.
export function createLocalRecorder({ delay = 'none', fixedMs = 20 } = {}) {
  const steps = [];
  let last = null;
  return {
    push(type, key, time) {
      if (last != null) {
        if (delay === 'fixed' && fixedMs > 0) steps.push({ type: 'delay', ms: fixedMs });
        if (delay === 'real') {
          const gap = time - last;
          if (gap >= 10) steps.push({ type: 'delay', ms: Math.round(gap / 10) * 10 });
        }
      }
      last = time;
      steps.push({ type, modifier: key.modifier, keycode: key.keycode });
    },
    steps: () => steps.slice(),
  };
}

const isDown = (s, mod, code) => s?.type === 'key_down' && (s.modifier | 0) === mod && (s.keycode | 0) === code;
const isUp = (s, mod, code) => s?.type === 'key_up' && (s.modifier | 0) === mod && (s.keycode | 0) === code;

function charOf(usage, shifted) {
  if (usage >= 4 && usage <= 29) {
    const c = String.fromCharCode(97 + usage - 4);
    return shifted ? c.toUpperCase() : c;
  }
  if (shifted) return null;
  if (usage >= 30 && usage <= 38) return String(usage - 29);
  if (usage === 39) return '0';
  if (usage === 44) return ' ';
  return null;
}

// One character typed at `i` (delays before it skipped): {char, next} or null.
function typedAt(steps, i) {
  let j = i;
  while (steps[j]?.type === 'delay') j++;
  const a = steps[j];
  if (isDown(a, 2, 0)) {
    const b = steps[j + 1];
    const usage = b?.keycode | 0;
    if (isDown(b, 0, usage) && isUp(steps[j + 2], 0, usage) && isUp(steps[j + 3], 2, 0)) {
      const ch = charOf(usage, true);
      if (ch) return { char: ch, next: j + 4 };
    }
    return null;
  }
  const usage = a?.keycode | 0;
  if (isDown(a, 0, usage) && isUp(steps[j + 1], 0, usage)) {
    const ch = charOf(usage, false);
    if (ch) return { char: ch, next: j + 2 };
  }
  return null;
}

// Runs of at least three typed characters become one "text" step.
export function convertKeysToText(steps) {
  const out = [];
  let changed = false;
  let i = 0;
  while (i < steps.length) {
    let text = '';
    let at = i;
    for (let t = typedAt(steps, at); t; t = typedAt(steps, at)) {
      text += t.char;
      at = t.next;
    }
    if (text.length >= 3) {
      out.push({ type: 'text', text });
      changed = true;
      i = at;
    } else {
      out.push(steps[i]);
      i += 1;
    }
  }
  return { steps: out, changed };
}

export function createMacroRecording(deps) {
  const timers = {
    setTimeout: deps.setTimeout ?? ((f, ms) => setTimeout(f, ms)),
    clearTimeout: deps.clearTimeout ?? ((t) => clearTimeout(t)),
    setInterval: deps.setInterval ?? ((f, ms) => setInterval(f, ms)),
    clearInterval: deps.clearInterval ?? ((t) => clearInterval(t)),
    now: deps.now ?? (() => Date.now()),
  };
  const win = () => deps.win?.() ?? globalThis.window;
  const recorder = () => deps.bridge?.()?.recorder;
  const settings = { delay: 'none', fixedSeconds: 0.02, mouse: 'none', countdown: 0, stopKey: null };
  let state = 'off';
  let left = 0;
  let preview = [];
  let backend = false;
  let choosing = null;
  let countdownTimer = null;
  let pollTimer = null;
  let polling = false;
  let finishing = false;
  let local = null;
  let keyListeners = null;

  const stopKey = () => settings.stopKey ?? ESCAPE;
  const stopKeyName = () => deps.keyLabel?.(stopKey()) || 'Esc';
  const options = () => ({ delay: settings.delay, fixedMs: Math.round(settings.fixedSeconds * 1000), mouse: settings.mouse });
  const useBackend = () => Boolean(deps.hasCapture?.() && recorder()?.captureStart);
  const render = () => deps.render?.();

  function buttonLabel() {
    if (state === 'wait') return `Empieza en ${left} s…`;
    if (state === 'rec') return `Grabando · ${preview.length} · ${stopKeyName()} para parar`;
    return 'Grabar';
  }
  const buttonTitle = () => (useBackend() ? 'Graba lo que haces en cualquier programa' : 'Graba lo que tecleas en esta ventana');

  function clearAll() {
    if (countdownTimer != null) timers.clearInterval(countdownTimer);
    if (pollTimer != null) timers.clearInterval(pollTimer);
    countdownTimer = null;
    pollTimer = null;
    if (keyListeners) {
      win().removeEventListener('keydown', keyListeners.down, true);
      win().removeEventListener('keyup', keyListeners.up, true);
      keyListeners = null;
    }
    preview = [];
    deps.preview?.([]);
  }

  function press() {
    if (state === 'wait') {
      clearAll();
      state = 'off';
      render();
      return Promise.resolve();
    }
    if (state === 'rec') return finish();
    return start();
  }

  async function start() {
    if (settings.countdown > 0) {
      state = 'wait';
      left = settings.countdown;
      countdownTimer = timers.setInterval(() => {
        left -= 1;
        if (left <= 0) {
          timers.clearInterval(countdownTimer);
          countdownTimer = null;
          begin();
        } else {
          render();
        }
      }, 1000);
      render();
      return;
    }
    await begin();
  }

  async function begin() {
    state = 'rec';
    preview = [];
    finishing = false;
    backend = useBackend();
    render();
    if (!backend) {
      beginLocal();
      return;
    }
    let ok = false;
    try {
      ok = await recorder().captureStart({ stopKey: stopKey() });
    } catch {
      ok = false;
    }
    if (!ok) {
      clearAll();
      state = 'off';
      deps.message?.('Ya hay una grabación en marcha', 'error');
      render();
      return;
    }
    deps.message?.(`Grabando: haz lo que quieras repetir en cualquier programa y pulsa ${stopKeyName()} (o Grabar aquí) para terminar`, 'info', 5000);
    pollTimer = timers.setInterval(poll, PEEK_MS);
  }

  async function poll() {
    if (polling || state !== 'rec') return;
    polling = true;
    try {
      const r = await recorder().capturePeek(options());
      if (state !== 'rec') return;
      if (r?.stop) {
        await finish();
        return;
      }
      const steps = Array.isArray(r?.steps) ? r.steps : [];
      if (steps.length !== preview.length) {
        preview = steps;
        deps.preview?.(steps);
        render();
      }
    } catch {
      /* the next poll tries again */
    } finally {
      polling = false;
    }
  }

  function beginLocal() {
    const sk = stopKey();
    local = createLocalRecorder({ delay: settings.delay, fixedMs: Math.round(settings.fixedSeconds * 1000) });
    const handle = (ev, type) => {
      const key = deps.keyOf?.(ev);
      if (!key) return;
      ev.preventDefault();
      ev.stopImmediatePropagation?.();
      if (key.modifier === sk.modifier && key.keycode === sk.keycode) {
        if (type === 'key_down' && !ev.repeat) finish();
        return;
      }
      if (ev.repeat) return;
      local.push(type, key, ev.timeStamp ?? timers.now());
      preview = local.steps().filter((s) => s.type !== 'delay');
      render();
    };
    keyListeners = { down: (ev) => handle(ev, 'key_down'), up: (ev) => handle(ev, 'key_up') };
    win().addEventListener('keydown', keyListeners.down, true);
    win().addEventListener('keyup', keyListeners.up, true);
  }

  async function finish() {
    if (finishing || state !== 'rec') return;
    finishing = true;
    const wasBackend = backend;
    const localSteps = local ? local.steps() : [];
    local = null;
    clearAll();
    state = 'off';
    render();
    let steps = localSteps;
    if (wasBackend) {
      try {
        steps = await recorder().captureStop(options());
      } catch {
        steps = [];
      }
    }
    steps = Array.isArray(steps) ? steps : [];
    if (steps.length) {
      deps.insert?.(steps);
      if (wasBackend) deps.message?.(steps.length === 1 ? '1 paso grabado' : `${steps.length} pasos grabados`, 'success');
    } else if (wasBackend) {
      deps.message?.('No se ha grabado nada: haz algo con el teclado o el ratón antes de parar', 'error', 4000);
    }
  }

  // The editor closes while recording: the backend capture ends and its steps are dropped.
  function close() {
    const wasBackend = state === 'rec' && backend;
    clearAll();
    state = 'off';
    local = null;
    if (wasBackend) Promise.resolve(recorder().captureStop({})).catch(() => {});
  }

  function chooseStopKey() {
    if (choosing) return;
    const w = win();
    const end = () => {
      w.removeEventListener('keydown', onKey, true);
      w.removeEventListener('blur', end);
      w.document?.removeEventListener?.('visibilitychange', end);
      choosing = null;
      render();
    };
    const onKey = (ev) => {
      ev.preventDefault();
      ev.stopImmediatePropagation?.();
      if (ev.key === 'Escape' || (deps.isMacrosViewActive && !deps.isMacrosViewActive())) {
        end();
        return;
      }
      const key = deps.keyOf?.(ev);
      if (!key) return;
      if (key.keycode === 0) {
        deps.message?.('Elige una tecla que no sea Control, Mayús, Alt o Windows', 'error');
        return;
      }
      settings.stopKey = { modifier: 0, keycode: key.keycode };
      end();
    };
    choosing = { end };
    w.addEventListener('keydown', onKey, true);
    w.addEventListener('blur', end);
    w.document?.addEventListener?.('visibilitychange', end);
    render();
  }

  function menuMarkup() {
    const on = (cond) => (cond ? ' on' : '');
    const cap = useBackend();
    const mouseNote = cap ? '' : ' title="Grabar el ratón necesita la app Teko de escritorio: el navegador solo ve el teclado de esta ventana."';
    const stopLabel = choosing ? 'Pulsa la tecla…' : settings.stopKey ? `Con ${escapeHtml(stopKeyName())} · cambiar` : 'Con otra tecla…';
    return '<div class="rec-menu" role="menu">'
      + '<h4 title="Grabar retraso: Se guardan las pausas reales entre teclas y clics. Segundos de retraso: Siempre la misma pausa entre dos pasos. Sin retardo: Todo seguido, tan rápido como se pueda.">Ajustes de retraso</h4>'
      + `<button type="button" class="chip${on(settings.delay === 'real')}" data-act="rec-delay" data-mode="real">Grabar retraso</button>`
      + `<label class="chip${on(settings.delay === 'fixed')}"><input type="number" min="0.01" step="0.01" data-act="rec-fixed" value="${settings.fixedSeconds}"> s de retraso</label>`
      + `<button type="button" class="chip${on(settings.delay === 'none')}" data-act="rec-delay" data-mode="none">Sin retardo</button>`
      + '<h4>Seguimiento del movimiento</h4>'
      + `<button type="button" class="chip${on(settings.mouse === 'none')}" data-act="rec-mouse" data-mode="none" title="Los movimientos del ratón no se graban (los clics sí).">Ninguno</button>`
      + `<button type="button" class="chip${on(settings.mouse === 'absolute')}" data-act="rec-mouse" data-mode="absolute"${cap ? ' title="Solo disponible con la app Teko abierta en el PC."' : ` disabled${mouseNote}`}>Pantalla (posición absoluta)</button>`
      + `<button type="button" class="chip${on(settings.mouse === 'window')}" data-act="rec-mouse" data-mode="window"${cap ? ' title="Solo disponible con la app Teko abierta en el PC."' : ` disabled${mouseNote}`}>Primer plano (posición relativa)</button>`
      + `<button type="button" class="chip${on(settings.mouse === 'relative')}" data-act="rec-mouse" data-mode="relative"${cap ? ` title="${escapeHtml(RELATIVE_HELP)}"` : ` disabled${mouseNote}`}>Punto de inicio (cursor del ratón)</button>`
      + '<h4 title="Cuenta atrás antes de empezar a grabar, para que te dé tiempo a cambiar al programa que quieres grabar.">Retardo inicial</h4>'
      + COUNTDOWNS.map((n) => `<button type="button" class="chip${on(settings.countdown === n)}" data-act="rec-countdown" data-secs="${n}">${n === 0 ? 'Empezar al momento' : `${n} s`}</button>`).join('')
      + '<h4 title="La tecla que para la grabación. No se graba ni le llega al programa de delante.">Terminar la grabación</h4>'
      + `<button type="button" class="chip${on(!settings.stopKey)}" data-act="rec-stop-esc">Con Esc</button>`
      + `<button type="button" class="chip${on(Boolean(settings.stopKey))}" data-act="rec-stop-key">${stopLabel}</button>`
      + '<hr><button type="button" data-act="rec-to-text">Convertir teclas en texto</button></div>';
  }

  // Menu actions; true when handled.
  function handle(act, el) {
    const data = (n) => el?.getAttribute?.(`data-${n}`);
    switch (act) {
      case 'rec-delay': settings.delay = data('mode') === 'real' ? 'real' : 'none'; break;
      case 'rec-fixed': settings.delay = 'fixed'; settings.fixedSeconds = parseFixedSeconds(el?.value); break;
      case 'rec-mouse': settings.mouse = ['absolute', 'window', 'relative'].includes(data('mode')) && useBackend() ? data('mode') : 'none'; break;
      case 'rec-countdown': settings.countdown = COUNTDOWNS.includes(Number(data('secs'))) ? Number(data('secs')) : 0; break;
      case 'rec-stop-esc': settings.stopKey = null; break;
      case 'rec-stop-key': chooseStopKey(); return true;
      case 'rec-to-text': {
        const r = convertKeysToText(deps.steps?.() ?? []);
        if (!r.changed) deps.message?.('No hay letras seguidas que convertir', 'info');
        else deps.replaceAll?.(r.steps);
        return true;
      }
      default: return false;
    }
    render();
    return true;
  }

  return {
    press, close, handle, menuMarkup, chooseStopKey, options, buttonLabel, buttonTitle,
    state: () => state, settings,
  };
}

const RELATIVE_HELP = 'Para que el movimiento salga igual al reproducirlo desde el teclado, desactiva la aceleración del ratón del escritorio: Ajustes › Ratón y panel táctil › desactiva «Aceleración del ratón» (o elige el perfil de aceleración «flat»). Deja la velocidad del puntero en el punto medio.';

// The recording as the macro editor takes it: the record button, the arrow that opens the menu and the menu, drawn
// in the editor's header; recorded steps go in at the editor's insertion point, the live steps show there while
// the capture runs. deps: editor() (the open macro editor), bridge(), hostHasFeature(name), toast(text, kind, ms),
// redraw() (draws the view again), root() (the element the editor is drawn in), isActive() (the Macros view is
// the one shown); win() and the timers as for createMacroRecording.
export function createEditorRecording(deps) {
  const editor = () => deps.editor?.();
  const redraw = () => {
    deps.redraw?.();
    const live = deps.root?.()?.querySelectorAll?.('.me-live');
    live?.[live.length - 1]?.scrollIntoView?.({ block: 'nearest' });
  };
  const rec = createMacroRecording({
    bridge: deps.bridge,
    hasCapture: () => deps.hostHasFeature?.('recorder') ?? true,
    insert: (steps) => editor()?.insertSteps(...steps),
    preview: (steps) => editor()?.setLivePreview?.(steps),
    message: (text, kind, ms) => deps.toast?.(text, kind, ms),
    render: redraw,
    keyOf: eventToSingleKey,
    keyLabel: (key) => describeKey(key.modifier, key.keycode),
    isMacrosViewActive: deps.isActive,
    steps: () => editor()?.steps() ?? [],
    replaceAll: (steps) => editor()?.replaceSteps?.(steps),
    win: deps.win,
    setTimeout: deps.setTimeout,
    clearTimeout: deps.clearTimeout,
    setInterval: deps.setInterval,
    clearInterval: deps.clearInterval,
    now: deps.now,
  });

  function markup(ed) {
    const on = rec.state() !== 'off';
    const open = !on && !!ed?.recordingMenuOpen?.();
    return `<div class="rec-split${on ? ' is-rec' : ''}">`
      + `<button type="button" class="me-btn rec-btn${on ? ' is-capturing' : ''}" data-act="rec-toggle" title="${escapeHtml(rec.buttonTitle())}">${icon('record', 14)}<span>${escapeHtml(rec.buttonLabel())}</span></button>`
      + `<button type="button" class="me-btn rec-arrow" data-act="rec-menu" title="Opciones de grabación" aria-label="Opciones de grabación" aria-haspopup="menu" aria-expanded="${open}"${on ? ' disabled' : ''}>${icon('chevron', 12)}</button>`
      + `${open ? rec.menuMarkup() : ''}</div>`;
  }

  async function handle(act, el) {
    const ed = editor();
    switch (act) {
      case 'rec-toggle':
        ed?.setRecordingMenuOpen?.(false);
        if (rec.state() === 'off') redraw();
        await rec.press();
        return true;
      case 'rec-menu':
        ed?.setRecordingMenuOpen?.(!ed.recordingMenuOpen());
        redraw();
        return true;
      // A click into the fixed delay's field leaves it to the typing.
      case 'rec-fixed': return true;
      case 'rec-to-text':
        ed?.setRecordingMenuOpen?.(false);
        rec.handle(act, el);
        redraw();
        return true;
      default:
        return rec.handle(act, el);
    }
  }

  // Typing into the fixed delay chooses it at once; the menu is drawn again when the field is left.
  function input(act, el) {
    if (act !== 'rec-fixed') return false;
    rec.settings.delay = 'fixed';
    rec.settings.fixedSeconds = parseFixedSeconds(el?.value);
    return true;
  }

  function change(act, el) {
    if (act !== 'rec-fixed') return false;
    return rec.handle(act, el);
  }

  return { markup, handle, input, change, busy: () => rec.state() !== 'off', close: () => rec.close(), recording: rec };
}
