// The start-up screen that covers the page from the first paint until the interface is ready.
export const SPLASH_LIMIT_MS = 7000;
const REMOVE_AFTER_MS = 520;

let screen = null;
let message = null;
let closing = false;

export function initSplash(doc = globalThis.document) {
  screen = doc.getElementById('app-splash');
  message = doc.getElementById('splash-msg');
  closing = false;
  if (screen) setTimeout(closeSplash, SPLASH_LIMIT_MS);
}

export function isSplashShowing() {
  return !!screen && !closing;
}

export function setSplashText(text) {
  if (!isSplashShowing() || !message) return;
  message.textContent = String(text ?? '');
}

export function closeSplash() {
  if (!screen || closing) return;
  closing = true;
  const el = screen;
  el.classList.add('gone');
  setTimeout(() => el.remove(), REMOVE_AFTER_MS);
}
