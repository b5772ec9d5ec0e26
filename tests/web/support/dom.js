// A happy-dom page for the interface's DOM tests: the real index.html (without its scripts), with the page's
// globals installed on globalThis so the interface modules find `window` and `document` as in a browser.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const { Window } = require('happy-dom');

const GLOBALS = [
  'document', 'Element', 'HTMLElement', 'Node', 'Event', 'KeyboardEvent', 'MouseEvent', 'PointerEvent',
  'MutationObserver', 'getComputedStyle', 'CustomEvent', 'localStorage', 'HTMLInputElement', 'DocumentFragment',
];

// Installs a page. html: the body to use (the real page's body by default). Answers the happy-dom window.
export function installPage({ html = null, width = 1280, height = 800 } = {}) {
  const window = new Window({ url: 'http://localhost/', width, height, settings: { disableJavaScriptEvaluation: true } });
  const page = readFileSync(join(root, 'web', 'index.html'), 'utf8')
    .replace(/<script[\s\S]*?<\/script>/g, '')
    .replace(/<link[^>]*>/g, '');
  window.document.write(html ?? page);
  globalThis.window = window;
  for (const name of GLOBALS) {
    if (window[name] !== undefined) globalThis[name] = typeof window[name] === 'function' && /^[a-z]/.test(name) ? window[name].bind(window) : window[name];
  }
  // Animation frames run on the next turn; tests that need frames drive the engines themselves.
  window.requestAnimationFrame = (cb) => setTimeout(() => cb(Date.now()), 0);
  window.cancelAnimationFrame = (h) => clearTimeout(h);
  globalThis.requestAnimationFrame = window.requestAnimationFrame;
  globalThis.cancelAnimationFrame = window.cancelAnimationFrame;
  return window;
}

export const tick = () => new Promise((resolve) => setImmediate(resolve));

export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await tick();
}
