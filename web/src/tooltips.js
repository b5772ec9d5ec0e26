// The tooltip balloon shown for every element with "data-tip", and the three badge kinds.
import { escapeHtml } from './kit.js';
import { icon, logoMark } from './icons.js';

export const DESKTOP_APP_TEXT = 'Solo disponible con la app Teko abierta en el PC.';
const GAP = 8;

function badge(cls, label, content, text) {
  return `<span class="${cls}" role="img" tabindex="0" aria-label="${label}" data-tip="${escapeHtml(text)}">${content}</span>`;
}

export function desktopAppBadge(text = DESKTOP_APP_TEXT) {
  return badge('omark', 'Necesita la app Teko', logoMark(12), text || DESKTOP_APP_TEXT);
}

export function howItWorksBadge(text) {
  return badge('tmark', 'Cómo funciona', icon('bulb', 12), text ?? '');
}

export function helpBadge(text) {
  return badge('hmark', 'Ayuda', '?', text ?? '');
}

// Where the balloon goes for an element's box: right of it, else left, else below; then kept on screen.
export function placeBalloon(box, size, view) {
  let left = box.right + GAP;
  let top = box.top - 4;
  if (left + size.width > view.width - GAP) {
    left = box.left - GAP - size.width;
    if (left < GAP) {
      left = Math.min(Math.max(box.left, GAP), view.width - size.width - GAP);
      top = box.bottom + GAP;
    }
  }
  top = Math.min(Math.max(top, GAP), view.height - size.height - GAP);
  return { left: Math.round(left), top: Math.round(top) };
}

let started = false;

export function initTooltips(doc = globalThis.document) {
  if (started) return;
  started = true;
  for (const el of [...doc.querySelectorAll('[data-teko]')]) {
    const holder = doc.createElement('span');
    holder.innerHTML = desktopAppBadge(el.getAttribute('data-teko') || DESKTOP_APP_TEXT);
    el.replaceWith(holder.firstChild);
  }
  const tip = doc.createElement('div');
  tip.id = 'otip';
  tip.className = 'otip';
  tip.setAttribute('role', 'tooltip');
  doc.body.appendChild(tip);
  let current = null;

  const win = doc.defaultView;
  const show = (el) => {
    const text = el.getAttribute('data-tip');
    if (!text) return;
    current = el;
    tip.textContent = text;
    tip.classList.add('is-on');
    const r = el.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const at = placeBalloon(r, { width: t.width, height: t.height }, { width: win.innerWidth, height: win.innerHeight });
    tip.style.left = `${at.left}px`;
    tip.style.top = `${at.top}px`;
  };
  const hide = () => {
    current = null;
    tip.classList.remove('is-on');
  };
  // One style of tooltip: a native "title" becomes the element's balloon text (and its accessible name when it
  // has none), so the browser never shows its own.
  const tipped = (target) => {
    const el = target instanceof win.Element ? target.closest('[data-tip], [title]') : null;
    if (el?.hasAttribute('title')) {
      const text = el.getAttribute('title');
      el.removeAttribute('title');
      if (text && !el.hasAttribute('data-tip')) el.setAttribute('data-tip', text);
      if (text && !el.hasAttribute('aria-label') && !el.textContent.trim()) el.setAttribute('aria-label', text);
    }
    return el?.hasAttribute('data-tip') ? el : null;
  };

  doc.addEventListener('pointerover', (e) => {
    const el = tipped(e.target);
    if (el && el !== current) show(el);
  });
  doc.addEventListener('pointerout', (e) => {
    if (!current) return;
    const to = e.relatedTarget;
    if (!(to instanceof win.Node) || !current.contains(to)) {
      if (tipped(e.target) === current) hide();
    }
  });
  doc.addEventListener('focusin', (e) => {
    const el = tipped(e.target);
    if (el) show(el);
  });
  doc.addEventListener('focusout', hide);
  win.addEventListener('scroll', hide, true);
  doc.addEventListener('pointerdown', hide, true);
  // The balloon goes with its element: when the element leaves the page or is drawn again.
  const Observer = win.MutationObserver;
  if (Observer) {
    new Observer(() => {
      if (current && !current.isConnected) hide();
    }).observe(doc.body, { childList: true, subtree: true });
    new Observer((changes) => {
      if (current && changes.some((c) => c.target === current)) {
        if (current.getAttribute('data-tip')) show(current);
        else hide();
      }
    }).observe(doc.body, { attributes: true, attributeFilter: ['data-tip'], subtree: true });
  }
}
