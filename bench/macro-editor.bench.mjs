// The macro editor of the built page in Chromium, for macros of 1, 100 and 1,000 rows, each beside the 1-row
// macro measured in the same run:
//  - click to frame: a click on a step row (which selects or unselects it) until the page has done the style
//    and layout work of the frame that shows it (measured by forcing that work right after the click); the
//    median of many clicks;
//  - opening: "Editar" until the editor is drawn and laid out.
// The sizes take turns, round after round. The goal: the 1,000-row click within 2× the 1-row click.
import { startRig } from '../tests/browser/support/page-rig.js';

const SIZES = [1, 100, 1000];
const CLICKS = Number(process.env.BENCH_CLICKS ?? 60);
const OPENS = Number(process.env.BENCH_RUNS ?? 5);

// A macro of exactly n rows in the editor: presses, releases and waits, as a recording leaves them.
function macroOf(id, n) {
  const actions = Array.from({ length: n }, (_, i) => {
    if (i % 3 === 2) return { type: 'delay', ms: 10 + (i % 90) };
    return { type: i % 3 === 0 ? 'key_down' : 'key_up', modifier: 0, keycode: 4 + (Math.floor(i / 3) % 26) };
  });
  return { id, name: `Larga ${n}`, actions };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const row = (name, value, unit, floor) => console.log(`${name.padEnd(46)} ${value.toFixed(2).padStart(9)} ${unit}  (1 row ${floor.toFixed(2)} ${unit}, ×${(value / floor).toFixed(2)})`);

const rig = await startRig();
const macros = SIZES.map((n, i) => macroOf(i + 1, n));
const { page, context, errors } = await rig.open({
  devices: [{ port: '/dev/ttyV0', serial: 'KB1' }], config: { macros }, width: 1440, height: 900,
});
try {
  await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado', null, { timeout: 15000 });
  await page.waitForFunction(() => !document.getElementById('app-splash'), null, { timeout: 15000 });
  await page.click('#btn-macros');
  await page.waitForSelector('#view-macros .mv-row');

  // Round after round, each size in turn (opened, clicked, closed), so no size is always measured on a colder
  // page than the others.
  const opens = new Map(SIZES.map((n) => [n, []]));
  const clicks = new Map(SIZES.map((n) => [n, []]));
  const perRound = Math.ceil(CLICKS / OPENS);
  for (let k = 0; k < OPENS; k++) {
    for (const [i, n] of SIZES.entries()) {
      const id = i + 1;
      await page.click(`#view-macros .mv-row[data-id="${id}"]`);
      opens.get(n).push(await page.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector('#view-macros [data-act="mv-edit"]').dispatchEvent(new MouseEvent('click', { bubbles: true }));
        // the view first waits for its list to be read (already done): a few microtasks
        while (!document.querySelector('#view-macros .me-list')) await Promise.resolve();
        document.querySelector('#view-macros .me-list').getBoundingClientRect();
        return performance.now() - t0;
      }));
      const rows = await page.$$eval('#view-macros .me-row', (els) => els.length);
      if (rows !== n) throw new Error(`macro ${id} opened with ${rows} rows, not ${n}`);
      // Clicks on the first row, one frame apart: each selects or unselects it.
      clicks.get(n).push(...await page.evaluate(async (count) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const out = [];
        for (let c = 0; c < count + 5; c++) {
          await frame();
          const target = document.querySelector('#view-macros .me-row[data-idx="0"] .me-n');
          const t0 = performance.now();
          target.dispatchEvent(new MouseEvent('click', { bubbles: true }));
          document.querySelector('#view-macros .me-list').getBoundingClientRect();
          void document.body.offsetHeight;
          const ms = performance.now() - t0;
          if (c >= 5) out.push(ms);
        }
        return out;
      }, perRound));
      const selected = await page.$$eval('#view-macros .me-row.sel', (els) => els.length);
      if (selected > 1) throw new Error(`${selected} rows selected`);
      await page.click('#view-macros [data-act="me-cancel"]');
      await page.waitForSelector('#view-macros .mv-layout');
    }
  }
  const results = new Map(SIZES.map((n) => [n, { click: median(clicks.get(n)), open: median(opens.get(n)) }]));
  const one = results.get(1);
  for (const n of SIZES) row(`click to frame, ${n} row${n === 1 ? '' : 's'}`, results.get(n).click, 'ms', one.click);
  for (const n of SIZES) row(`opening the editor, ${n} row${n === 1 ? '' : 's'}`, results.get(n).open, 'ms', one.open);
  if (errors.length) throw new Error(errors.join('\n'));
} finally {
  await context.close();
  await rig.stop();
}
process.exit(0);
