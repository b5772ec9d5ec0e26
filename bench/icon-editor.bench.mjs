// The icon editor and the template library, each beside a floor measured in the same run:
// - a placed library icon rasterised and drawn on every pointer move, against drawing the canvas alone (Chromium);
// - searchIcons per keystroke of a typed query, against normalising the query alone;
// - installing a 4-page template into the in-memory keyboard, against sending the same lines straight through
//   the command client.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { searchIcons, normalizeText } from '../web/src/icon-library.js';
import { createTemplateInstaller, profileTemplates } from '../web/src/template-install.js';
import { syncRig } from '../tests/web/support/sync-rig.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'web', 'package.json'));

const line = (name, value, unit, floor) => console.log(`${name.padEnd(52)} ${value.toFixed(1).padStart(9)} ${unit}  (floor ${floor.toFixed(1)} ${unit}, ×${(value / floor).toFixed(1)})`);

async function timeIt(fn, minMs = 400) {
  for (let i = 0; i < 20; i++) await fn();
  let n = 0;
  const t0 = performance.now();
  do {
    await fn();
    n++;
  } while (performance.now() - t0 < minMs);
  return ((performance.now() - t0) * 1000) / n;
}

// --- search per keystroke
{
  const typed = 'flecha arriba derecha';
  const prefixes = Array.from({ length: typed.length }, (_, i) => typed.slice(0, i + 1));
  const search = await timeIt(() => { for (const q of prefixes) searchIcons(q); });
  const floor = await timeIt(() => { for (const q of prefixes) normalizeText(q); });
  line('searchIcons per keystroke', search / prefixes.length, 'µs', floor / prefixes.length);
}

// --- a 4-page template into the in-memory keyboard
{
  const template = profileTemplates.find((t) => t.id === 'test-altium');
  const macros = {
    macroList: [], async loadMacros() {}, async saveMacros() {}, async uploadMacro() {},
    nextMacroId() { return this.macroList.length + 1; },
  };
  const r = await syncRig({ maxProfiles: 64 });
  await r.sync.syncProfiles();
  const installer = createTemplateInstaller({ client: r.client, sync: r.sync, icons: r.cache, state: r.state, macros });
  const from = r.bridge.sent.length;
  let t0 = performance.now();
  await installer.installTemplate(template);
  const install = performance.now() - t0;
  const lines = r.bridge.sent.slice(from).filter((l) => /^SET_(LABEL|KEYMAP|ROTARY|PSCROLL):/.test(l));
  const r2 = await syncRig({ maxProfiles: 64 });
  t0 = performance.now();
  for (const l of lines) {
    const [cmd, ...rest] = l.split(':');
    if (cmd === 'SET_LABEL') await r2.client.setLabel(0, Number(rest[1]), rest.slice(2).join(':'));
    else if (cmd === 'SET_KEYMAP') await r2.client.setKeymap(0, Number(rest[1]), Number(rest[2]), Number(rest[3]));
    else if (cmd === 'SET_ROTARY') await r2.client.setRotary(0, Number(rest[1]), Number(rest[2]), Number(rest[3]), Number(rest[4]));
    else await r2.client.setPageScroll(0, Number(rest[1]), Number(rest[2]), rest[3] === '1');
  }
  const straight = performance.now() - t0;
  line(`installing "${template.id}" (4 pages, ${lines.length} page lines)`, install, 'ms', straight);
}

// --- rasterising a placed library icon per pointer move (Chromium)
{
  const esbuild = require('esbuild');
  const { chromium } = require('playwright-core');
  const bundle = (await esbuild.build({
    stdin: { contents: "export * from './web/src/views/oled-layers.js'; export * as ob from './web/src/oled-bitmap.js'; export { iconById, iconSvg } from './web/src/icon-library.js';", resolveDir: root },
    bundle: true, format: 'iife', globalName: 'ly', write: false, logLevel: 'silent',
  })).outputFiles[0].text;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    await page.setContent('<canvas id="c"></canvas>');
    await page.addScriptTag({ content: bundle });
    const r = await page.evaluate(async () => {
      const src = await ly.ob.imageLayerFromSvg(ly.iconSvg(ly.iconById('rocket'), { size: 256, color: '#fff' }));
      const s = { source: src, layerXf: ly.defaultTransform(src), layerMoved: false, dragging: null, selecting: null };
      ly.centreLayer(s);
      const canvas = document.getElementById('c');
      const base = ly.ob.newIconBitmap();
      const time = (fn) => {
        for (let i = 0; i < 20; i++) fn(i);
        let n = 0;
        const t0 = performance.now();
        do { fn(n); n++; } while (performance.now() - t0 < 600);
        return ((performance.now() - t0) * 1000) / n;
      };
      const move = time((i) => {
        s.layerXf.x = (i % 20) - 10;
        const raster = ly.rasterOf(s);
        const outline = ly.outlineOf(s, raster);
        ly.ob.drawIconPreview(ly.ob.combineBitmaps(base, raster, 'merge'), canvas, { zoom: 13, outline });
      });
      const floor = time(() => ly.ob.drawIconPreview(base, canvas, { zoom: 13 }));
      return { move, floor };
    });
    line('placed library icon per pointer move (zoom 13)', r.move, 'µs', r.floor);
  } finally {
    await browser.close();
  }
}
