// The built page in Chromium with the test bridge, and one page rig for a test file (pageFile). For the icon
// editor, the page with a handle to its navigation and store (`window.__teko`) so that a test can open the editor
// on a target the way the profile editor does: the page's own script is replaced by the same modules bundled with
// that handle.
import { before, after } from 'node:test';
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { root, startRig } from './page-rig.js';

export { pageConnected } from './page-rig.js';

const require = createRequire(join(root, 'web', 'package.json'));
const esbuild = require('esbuild');

let bundle = null;
async function entryBundle() {
  bundle ??= (await esbuild.build({
    stdin: {
      contents: `import { navigate } from './web/src/navigation.js';
import { currentPage } from './web/src/index.js';
window.__teko = {
  navigate,
  get store() { return currentPage()?.store ?? {}; },
  get iconCache() { return currentPage()?.icons; },
};
import './web/src/main.js';`,
      resolveDir: root,
    },
    bundle: true, format: 'esm', write: false, logLevel: 'silent',
  })).outputFiles[0].text;
  return bundle;
}

// Opens the page with `rig.open` options and waits for the keyboard's profiles.
export async function openEditorPage(rig, options = {}) {
  const code = await entryBundle();
  const opened = await rig.open({ ...options, initScript: `${options.initScript ?? ''}` });
  const { page, context } = opened;
  await context.route('**/main.js', (route) => route.fulfill({ body: code, contentType: 'text/javascript' }));
  await page.reload();
  await page.waitForFunction(() => window.__teko && window.__teko.store.connected && window.__teko.store.profiles.length > 0
    && !document.getElementById('app-splash'));
  return opened;
}

export const openTarget = (page, target) => page.evaluate((t) => window.__teko.navigate('view-oled', t), target);

// The drawing shown by the editor, read back from its 144×80 preview (zoom 2, no grid): 72×40 rows of 0/1.
export function shownPixels(page) {
  return page.evaluate(() => {
    const c = document.getElementById('oled-preview');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const rows = [];
    for (let y = 0; y < 40; y++) {
      const row = [];
      for (let x = 0; x < 72; x++) {
        const i = ((y * 2 + 1) * c.width + (x * 2 + 1)) * 4;
        row.push(data[i] + data[i + 1] + data[i + 2] > 300 ? 1 : 0);
      }
      rows.push(row);
    }
    return rows;
  });
}

export const litCount = (rows) => rows.flat().reduce((a, b) => a + b, 0);

export function litBox(rows) {
  let minX = 72;
  let minY = 40;
  let maxX = -1;
  let maxY = -1;
  rows.forEach((row, y) => row.forEach((v, x) => {
    if (!v) return;
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minY = Math.min(minY, y);
    maxY = Math.max(maxY, y);
  }));
  return maxX < 0 ? null : { x: minX, y: minY, width: maxX - minX + 1, height: maxY - minY + 1 };
}

// Screen position of a bitmap pixel's centre on the editor's canvas.
export async function pixelPoint(page, x, y) {
  const r = await page.evaluate(() => {
    const b = document.getElementById('oled-canvas').getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  return { x: r.left + ((x + 0.5) * r.width) / 72, y: r.top + ((y + 0.5) * r.height) / 40 };
}

export async function clickPixel(page, x, y, button = 'left') {
  const p = await pixelPoint(page, x, y);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down({ button });
  await page.mouse.up({ button });
}

// Presses the left button over bitmap pixel `from` and moves to pixel `to` in three steps, the button still held;
// answers the screen point pressed.
export async function pressAndDrag(page, from, to) {
  const p = await pixelPoint(page, ...from);
  const q = await pixelPoint(page, ...to);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(q.x, q.y, { steps: 3 });
  return p;
}

// A drag with the left button from bitmap pixel `from` to pixel `to`.
export async function dragPixels(page, from, to) {
  await pressAndDrag(page, from, to);
  await page.mouse.up();
}

export const toastTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast .toast-text')].map((t) => t.textContent));

export async function waitToast(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('.toast .toast-text')].some((el) => el.textContent === t), text);
}

// The keyboard the icon editor's tests open it on: three pages on its first profile, named "Fotos".
export const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: ['ADD_PAGE:0:0', 'ADD_PAGE:0:0', 'SET_NAME:0:Fotos'] };
// Where the screenshots for a person to look at are written.
export const shotsDir = join(process.env.TEKO_BUILD_DIR ?? tmpdir(), 'screenshots');

// For a test file of the built page: one page rig for its tests, started before them (the screenshots' folder
// made) and stopped after them. Answers { open(options) }, the rig's `open`.
export function pageFile() {
  let rig;
  before(async () => {
    rig = await startRig();
    mkdirSync(shotsDir, { recursive: true });
  });
  after(async () => {
    await rig?.stop();
  });
  return { open: (options) => rig.open(options) };
}

// For a test file of the icon editor: its page rig as pageFile gives it. Answers editor(target, options), which
// opens the built page (KEYBOARD plugged in unless options.devices says otherwise) on the editor of `target` once
// its zoom is fitted.
export function editorFile() {
  const rig = pageFile();
  return async function editor(target = { profile: 0, key: 0 }, options = {}) {
    const opened = await openEditorPage(rig, { devices: [KEYBOARD], width: 1400, height: 900, ...options });
    await openTarget(opened.page, target);
    await opened.page.waitForSelector('#view-oled.active #oled-canvas');
    // the editor fits its zoom on the next animation frame: pointer positions are taken after it
    await opened.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    return opened;
  };
}

export const zoomOf = (page) => page.$eval('#oled-zoom-level', (el) => Number.parseInt(el.textContent, 10));
export const sentLines = (page) => page.evaluate(() => window.__vk.sent());
export const modelIcon = (page, p, g, slot) => page.evaluate(([a, b, c]) => {
  const icon = window.__vk.model().ram.profiles[a].pages[b].icons[c];
  return icon ? Array.from(icon) : null;
}, [p, g, slot]);
export const clickAct = (page, act, extra = '') => page.click(`#view-oled [data-act="${act}"]${extra}`);
