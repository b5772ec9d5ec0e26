// The browser edition's connection card ("web-gate"): a browser opens only the serial ports the user has
// granted, so the page asks for the device until one is connected.
import { logoMark } from './icons.js';

export const GATE_TITLE = 'Dalu WebGUI';
export const UNSUPPORTED_TEXT = 'Este navegador no sabe hablar con puertos serie. La WebGUI necesita Chrome, Edge u otro navegador basado en Chromium, en un ordenador (en móvil no existe la API).';
export const ASK_TEXT = 'Conecta el teclado o la rueda por USB para empezar a configurarlo.';
export const CHOOSING_TEXT = 'Elígelo en la lista del navegador.';
export const FAILED_TEXT = 'No se ha conectado nada.';
export const RETRY_TEXT = 'Vuelve a intentarlo.';
export const CONNECT_LABEL = 'Conectar';
export const CONNECTING_LABEL = 'Conectando…';
export const NOTE_TEXT = 'En la lista del navegador elige «Dalu V4 Control» (el teclado) o «Dalu Wheel» (la rueda). ' +
  'Si no sale, revisa el cable USB. Solo un programa puede usar el aparato a la vez: si Teko de escritorio está abierta, ciérrala.';

// deps: doc (the document), link (the serial link: on, requestPort, hasSerial).
export function createGate({ doc, link }) {
  const root = doc.getElementById('web-gate');
  let lastError = null;
  if (!root) return { hidden: () => true };
  link.on('error', (text) => {
    lastError = String(text);
  });

  const el = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const card = el('div', 'web-gate-card');
  card.setAttribute('role', 'dialog');
  card.setAttribute('aria-labelledby', 'web-gate-title');
  const mark = el('div', 'web-gate-mark');
  mark.innerHTML = logoMark(56);
  mark.setAttribute('aria-hidden', 'true');
  const title = el('h1', 'web-gate-title', GATE_TITLE);
  title.id = 'web-gate-title';
  const message = el('p', 'web-gate-message');
  const detail = el('p', 'web-gate-detail');
  const button = el('button', 'web-gate-button', CONNECT_LABEL);
  button.type = 'button';
  button.id = 'web-gate-connect';
  const note = el('p', 'web-gate-note', NOTE_TEXT);

  function show() {
    root.classList.remove('hidden');
  }
  function hide() {
    root.classList.add('hidden');
  }

  root.replaceChildren(card);
  card.append(mark, title, message);
  if (!link.hasSerial()) {
    message.textContent = UNSUPPORTED_TEXT;
    show();
    return { hidden: () => root.classList.contains('hidden') };
  }

  function ask(failed) {
    message.textContent = failed ? FAILED_TEXT : ASK_TEXT;
    detail.textContent = failed ? lastError ?? RETRY_TEXT : '';
    detail.classList.toggle('hidden', !failed);
    button.disabled = false;
    button.textContent = CONNECT_LABEL;
  }

  card.append(detail, button, note);
  ask(false);
  show();
  link.on('connected', hide);
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    lastError = null;
    message.textContent = CHOOSING_TEXT;
    detail.textContent = '';
    detail.classList.add('hidden');
    button.disabled = true;
    button.textContent = CONNECTING_LABEL;
    let ok = false;
    try {
      ok = await link.requestPort();
    } catch {
      ok = false;
    }
    if (ok) hide();
    else ask(true);
  });
  return { hidden: () => root.classList.contains('hidden') };
}
