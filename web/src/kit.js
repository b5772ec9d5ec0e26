// Small shared pieces every view uses: toasts (plain, tip, and the answer to a click), the guard that refuses edits without a device,
// the top bar's connection badge, the confirmation dialog and the filling of range sliders. Text from the
// device, files or the network always goes in as text (textContent), never as markup.
//
// `createKit({ store })` makes the pieces that read the page's store (the page shell makes one and hands its
// members to the views); the rest are plain functions.
import { icon } from './icons.js';
import { JOB, waitText } from './device-jobs.js';

export const DEVICE_REQUIRED_TEXT = 'Conecta el Dalu por USB para poder editar la configuración';
const TIP_KICKER = '¿Sabías que…?';
const LEAVE_MS = 200;
const TOAST_ICONS = { success: 'check', error: 'close', info: 'info' };

const pageDocument = () => globalThis.document;
const doc = pageDocument;

// The characters & < > " written as entities, for the few places that build markup around a text.
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// The refusal of an edit asked for while the device's start-up has not yet read what it holds.
export const DEVICE_READING_TEXT = waitText(JOB.startup);

// options: store (the page's store), doc() (the document), deviceKnown() (whether the start-up has read what the
// device in use holds: the connection's answer), waitingFor() (the text naming the job that holds the device
// meanwhile, when one of the user's does, else null).
export function createKit(options) {
  const { store } = options;
  const doc = options.doc ?? pageDocument;
  const deviceKnown = options.deviceKnown ?? (() => true);
  const waitingFor = options.waitingFor ?? (() => null);
  let toastHost = null;
  function host() {
    if (toastHost && toastHost.isConnected) return toastHost;
    toastHost = doc().createElement('div');
    toastHost.id = 'toast-host';
    toastHost.className = 'toast-host';
    doc().body.appendChild(toastHost);
    return toastHost;
  }

  function iconElement(name, size) {
    const span = doc().createElement('span');
    span.className = 'toast-icon';
    span.innerHTML = icon(name, size);
    return span.firstChild;
  }

  function leave(el) {
    el.classList.add('leaving');
    setTimeout(() => el.remove(), LEAVE_MS);
  }

  // Whether a toast is on screen (the tip notices wait while one is).
  function toastVisible() {
    return !!(toastHost && toastHost.isConnected && toastHost.querySelector('.toast:not(.leaving)'));
  }

  // A notice in the bottom right corner; nothing while filming mode is active.
  function toast(text, kind = 'success', duration = 2600) {
    if (store.rodajeActivo) return null;
    return show(text, kind, duration);
  }

  // The answer to what the user just pressed (a refusal, say), in the same corner: filming mode mutes the
  // notices, never this.
  function answer(text, kind = 'info', duration = 5000) {
    return show(text, kind, duration);
  }

  function show(text, kind, duration) {
    const el = doc().createElement('div');
    const known = Object.hasOwn(TOAST_ICONS, kind);
    el.className = `toast toast-${known ? kind : 'info'}`;
    el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    el.appendChild(iconElement(TOAST_ICONS[kind] ?? 'info', 16));
    const span = doc().createElement('span');
    span.className = 'toast-text';
    span.textContent = String(text ?? '');
    el.appendChild(span);
    host().appendChild(el);
    setTimeout(() => leave(el), duration);
    return el;
  }

  // The tip notice: kicker, title and a close button; a click on it opens the tip.
  function avisoConsejo({ titulo, onAbrir, ms = 8000 } = {}) {
    if (store.rodajeActivo) return null;
    const el = doc().createElement('div');
    el.className = 'toast toast-tip';
    el.setAttribute('role', 'status');
    el.appendChild(iconElement('bulb', 16));
    const text = doc().createElement('div');
    text.className = 'toast-tip-text';
    const kicker = doc().createElement('span');
    kicker.className = 'toast-tip-kicker';
    kicker.textContent = TIP_KICKER;
    const title = doc().createElement('span');
    title.className = 'toast-tip-title';
    title.textContent = String(titulo ?? '');
    text.append(kicker, title);
    const close = doc().createElement('button');
    close.type = 'button';
    close.className = 'toast-close';
    close.setAttribute('data-tip', 'Cerrar');
    close.setAttribute('aria-label', 'Cerrar');
    close.innerHTML = icon('close', 12);
    el.append(text, close);
    let timer = null;
    let closed = false;
    const shut = () => {
      if (closed) return;
      closed = true;
      clearTimeout(timer);
      leave(el);
    };
    close.addEventListener('click', (e) => {
      e.stopPropagation();
      shut();
    });
    el.addEventListener('click', () => {
      shut();
      onAbrir?.();
    });
    timer = setTimeout(shut, ms);
    host().appendChild(el);
    return el;
  }

  // True with a device connected whose start-up has read what it holds; otherwise the refusal, naming what is
  // missing, and false. Every editing action asks first.
  function requireDevice() {
    if (!store.connected) {
      answer(DEVICE_REQUIRED_TEXT, 'error', 4000);
      return false;
    }
    if (deviceKnown()) return true;
    answer(waitingFor() ?? DEVICE_READING_TEXT, 'info', 4000);
    return false;
  }

  // The top bar's connection badge; mirrorLive tells whether the key screens come live from the device.
  function renderConnectionBadge({ mirrorLive = false } = {}) {
    const badge = doc()?.getElementById('connection-status-badge');
    if (!badge) return;
    const text = badge.querySelector('.status-text');
    if (store.connected) {
      badge.className = 'status-badge connected';
      if (text) text.textContent = store.syncing ? 'Sincronizando…' : 'Conectado';
      const fw = store.deviceInfo?.fw;
      const first = fw ? `Firmware ${fw}` : 'Teko conectado';
      const second = mirrorLive
        ? 'Pantallas del Inicio en directo'
        : 'Pantallas del Inicio aproximadas: el firmware 4.12 las da exactas';
      badge.setAttribute('data-tip', `${first}\n${second}`);
    } else {
      badge.className = 'status-badge disconnected';
      if (text) text.textContent = 'Desconectado · solo lectura';
      badge.setAttribute('data-tip', 'Sin teclado se enseña la copia del PC; conecta el Teko por USB para editar');
    }
  }

  // The badge while the host looks for a device.
  function renderSearchingBadge() {
    if (store.connected) return;
    const badge = doc()?.getElementById('connection-status-badge');
    if (!badge) return;
    badge.className = 'status-badge searching';
    const text = badge.querySelector('.status-text');
    if (text) text.textContent = 'Buscando USB…';
  }

  return { toast, answer, toastVisible, avisoConsejo, requireDevice, renderConnectionBadge, renderSearchingBadge };
}

// The confirmation dialog; completes with true (accepted) or false. `signal` (an AbortSignal) closes it,
// answering false.
export function confirmar({
  titulo = '', mensaje = '', aceptar = 'Aceptar', cancelar = 'Cancelar', peligro = false, signal = null,
} = {}) {
  if (signal?.aborted) return Promise.resolve(false);
  const d = doc();
  const previous = d.activeElement;
  return new Promise((resolve) => {
    const backdrop = d.createElement('div');
    backdrop.className = 'alert-backdrop';
    const dialog = d.createElement('div');
    dialog.className = 'alert';
    dialog.setAttribute('role', 'alertdialog');
    dialog.setAttribute('aria-modal', 'true');
    const heading = d.createElement('h2');
    heading.textContent = String(titulo ?? '');
    dialog.appendChild(heading);
    if (mensaje != null && String(mensaje) !== '') {
      const p = d.createElement('p');
      p.textContent = String(mensaje);
      dialog.appendChild(p);
    }
    const row = d.createElement('div');
    row.className = 'alert-btns';
    const cancel = d.createElement('button');
    cancel.type = 'button';
    cancel.className = 'alert-cancel';
    cancel.textContent = String(cancelar);
    const accept = d.createElement('button');
    accept.type = 'button';
    accept.className = peligro ? 'is-danger' : 'is-default';
    accept.textContent = String(aceptar);
    row.append(cancel, accept);
    dialog.appendChild(row);
    backdrop.appendChild(dialog);
    d.body.appendChild(backdrop);

    let answered = false;
    let pressOnBackdrop = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      signal?.removeEventListener('abort', onAbort);
      d.removeEventListener('keydown', onKey, true);
      backdrop.classList.add('leaving');
      setTimeout(() => backdrop.remove(), LEAVE_MS);
      try {
        previous?.focus?.();
      } catch {
        // the element may be gone
      }
      resolve(value);
    };
    function onKey(e) {
      if (e.key !== 'Escape' && e.key !== 'Enter') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape') answer(false);
      else answer(d.activeElement !== cancel);
    }
    function onAbort() {
      answer(false);
    }
    signal?.addEventListener('abort', onAbort);
    d.addEventListener('keydown', onKey, true);
    cancel.addEventListener('click', () => answer(false));
    accept.addEventListener('click', () => answer(true));
    // Only a press that starts and ends on the backdrop itself closes the dialog.
    backdrop.addEventListener('pointerdown', (e) => {
      pressOnBackdrop = e.target === backdrop;
    });
    backdrop.addEventListener('mousedown', (e) => {
      pressOnBackdrop = e.target === backdrop;
    });
    backdrop.addEventListener('click', (e) => {
      if (e.target === backdrop && pressOnBackdrop) answer(false);
      pressOnBackdrop = false;
    });
    (peligro ? cancel : accept).focus();
  });
}

// Writes a range input's filled share as "--fill-pct".
export function pintarDeslizador(input) {
  if (!input?.style) return;
  const num = (v) => {
    const n = Number.parseFloat(v);
    return Number.isFinite(n) ? n : NaN;
  };
  let min = num(input.min);
  if (Number.isNaN(min)) min = 0;
  let max = num(input.max);
  if (Number.isNaN(max) || max === 0) max = 100;
  const value = num(input.value);
  let share = max > min && Number.isFinite(value) ? ((value - min) / (max - min)) * 100 : 0;
  share = Math.min(100, Math.max(0, share));
  input.style.setProperty('--fill-pct', `${share}%`);
}

const isRange = (el) => el?.tagName === 'INPUT' && String(el.type).toLowerCase() === 'range';

let slidersStarted = false;
// Paints every range input now, every one added later, and the one that fires an input event.
export function initSliders(root = doc()) {
  if (slidersStarted) return;
  slidersStarted = true;
  for (const el of root.querySelectorAll('input[type="range"]')) pintarDeslizador(el);
  root.addEventListener('input', (e) => {
    if (isRange(e.target)) pintarDeslizador(e.target);
  }, true);
  const Observer = globalThis.MutationObserver;
  if (!Observer) return;
  new Observer((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (isRange(node)) pintarDeslizador(node);
        for (const el of node.querySelectorAll?.('input[type="range"]') ?? []) pintarDeslizador(el);
      }
    }
  }).observe(root.body ?? root, { childList: true, subtree: true });
}
