// The serial console: the lines exchanged with the connected device, live, and device commands typed by hand.
import { hasFeature } from '../features.js';
import { icon } from '../icons.js';

export const MAX_LINES = 500;
const NEAR_BOTTOM_PX = 40;
const GREETING = 'Terminal Teko. Escribe GET_STATE para volcar la configuración.';

// One formatter for every line: making one per call costs about a millisecond per line in the web view.
const clock = new Intl.DateTimeFormat('es-ES', { hour12: false, hour: '2-digit', minute: '2-digit', second: '2-digit' });
const timeText = () => clock.format(new Date());

// options: client, store, toast, doc, raf.
export function createConsole(options) {
  const { client, store, toast } = options;
  const doc = options.doc ?? (() => globalThis.document);
  const raf = options.raf ?? ((cb) => (globalThis.requestAnimationFrame ?? ((f) => setTimeout(f, 16)))(cb));

  const lines = [];
  let paused = false;
  let filter = '';
  const history = [];
  let position = -1;
  let redrawPending = false;
  let started = false;

  const el = (id) => doc()?.getElementById(id) ?? null;

  function redraw() {
    const out = el('console-output');
    const view = el('view-console');
    if (!out || !view?.classList.contains('active')) return;
    const nearBottom = out.scrollHeight - out.scrollTop - out.clientHeight < NEAR_BOTTOM_PX;
    const shown = filter ? lines.filter((l) => l.text.toUpperCase().includes(filter)) : lines;
    const d = doc();
    const frag = d.createDocumentFragment();
    for (const line of shown) {
      const row = d.createElement('div');
      row.className = `console-line ${line.type}`;
      const ts = d.createElement('span');
      ts.className = 'ts';
      ts.textContent = line.time;
      row.append(ts, d.createTextNode(line.text));
      frag.appendChild(row);
    }
    out.replaceChildren(frag);
    if (nearBottom) out.scrollTop = out.scrollHeight;
  }

  function requestRedraw() {
    if (redrawPending) return;
    redrawPending = true;
    raf(() => {
      redrawPending = false;
      redraw();
    });
  }

  function push(text, type = 'system') {
    if (paused && type === 'rx') return;
    lines.push({ time: timeText(), text: String(text ?? ''), type });
    if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
    requestRedraw();
  }

  function setPaused(value) {
    paused = !!value;
    const button = el('btn-pause-console');
    if (button) {
      // Paused: the play sign and "Reanudar"; running: the pause sign and "Pausar".
      const text = paused ? 'Reanudar' : 'Pausar';
      button.classList.toggle('is-on', paused);
      button.setAttribute('aria-pressed', String(paused));
      button.setAttribute('data-tip', text);
      button.setAttribute('aria-label', text);
      button.innerHTML = icon(paused ? 'play' : 'pause', 16);
    }
  }

  async function reinit() {
    if (!hasFeature(store.deviceInfo, 'oledReinit')) {
      toast('Este firmware no sabe reiniciar las pantallas: actualízalo', 'error');
      return;
    }
    try {
      const r = await client.reinitScreens();
      push(`Pantallas reiniciadas. Veces por pantalla: ${r.porPantalla.join(' ')}; resets completos: ${r.completos}`, 'system');
    } catch (err) {
      push(`ERROR: ${err?.message ?? err}`, 'error');
    }
  }

  function onInputKey(e) {
    const input = e.currentTarget ?? e.target;
    if (e.key === 'Enter') {
      const text = input.value.trim();
      if (!text) return;
      history.unshift(text);
      position = -1;
      client.sendRaw(text);
      input.value = '';
      return;
    }
    if (e.key === 'ArrowUp') {
      e.preventDefault();
      if (!history.length) return;
      position = Math.min(position + 1, history.length - 1);
      input.value = history[position];
      return;
    }
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      position = Math.max(position - 1, -1);
      input.value = position < 0 ? '' : history[position];
    }
  }

  function init() {
    if (started) return;
    started = true;
    el('console-filter')?.addEventListener('input', (e) => {
      filter = e.target.value.trim().toUpperCase();
      redraw();
    });
    el('btn-pause-console')?.addEventListener('click', () => setPaused(!paused));
    el('btn-clear-console')?.addEventListener('click', () => {
      lines.length = 0;
      redraw();
    });
    el('btn-reinit-oleds')?.addEventListener('click', () => {
      reinit();
    });
    el('console-input')?.addEventListener('keydown', onInputKey);
    client.onDeviceEvent('rx', (line) => push(line, 'rx'));
    client.onDeviceEvent('tx', (line) => push(line, 'tx'));
    client.onDeviceEvent('error', (text) => push(`ERROR: ${text}`, 'error'));
    client.onDeviceEvent('connected', (info) => push(`Conectado: ${info?.raw ? info.raw : 'DALU_V4'}`, 'system'));
    client.onDeviceEvent('disconnected', () => push('Dispositivo desconectado.', 'error'));
    push(GREETING, 'system');
  }

  return {
    init,
    shown: () => redraw(),
    push,
    lines: () => lines.map((l) => ({ ...l })),
    history: () => [...history],
    isPaused: () => paused,
  };
}
