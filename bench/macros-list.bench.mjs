// The Macros view of the built page in Chromium, opened on lists of 5,000 and 65,535 macros beside one of 50
// measured in the same run (a page load for each, taking turns round after round):
//  - opening: the top bar's "Macros" until the list's first rows are drawn and laid out, and until the drawing is
//    done: the list read anew and drawn (a long list's rows come a stretch at a time, as far as the list is looked
//    at: then it waits for a scroll);
//  - the longest task of the page from the click until then (what the window cannot answer meanwhile). The goal: no
//    task above 250 ms for the longest list.
import { startRig } from '../tests/browser/support/page-rig.js';

const SIZES = [50, 5000, 65535];
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

// Macros of a few steps; one in ten calls the next one, a few run on keys of the profile.
const macrosOf = (n) => Array.from({ length: n }, (_, i) => ({
  id: i + 1,
  name: `Macro de prueba ${i + 1}`,
  actions: [{ type: 'hotkey', modifier: 1, keycode: 4 + (i % 26) }, { type: 'delay', ms: 20 }, ...(i % 10 === 0 && i + 2 <= n ? [{ type: 'call', macro: i + 2 }] : [])],
}));

const rig = await startRig();
const pages = [];
try {
  const first = new Map(SIZES.map((n) => [n, []]));
  const whole = new Map(SIZES.map((n) => [n, []]));
  const longest = new Map(SIZES.map((n) => [n, []]));
  // one page at a time (a page in the background is not drawn), each opened anew for every round
  for (let k = 0; k < RUNS; k++) {
    for (const n of SIZES) {
      const opened = await rig.open({ devices: [{ port: '/dev/ttyV0', serial: 'KB1' }], config: { macros: macrosOf(n) }, width: 1440, height: 900 });
      pages.push(opened);
      const { page } = opened;
      await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado', null, { timeout: 60000 });
      await page.waitForFunction(() => !document.getElementById('app-splash'), null, { timeout: 60000 });
      await page.waitForFunction(() => document.querySelector('#btn-save-flash .save-label')?.textContent !== 'Comprobando…', null, { timeout: 60000 });
      const o = await page.evaluate(async () => {
        const tasks = [];
        const seen = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
        seen.observe({ type: 'longtask' });
        const t0 = performance.now();
        document.getElementById('btn-macros').dispatchEvent(new MouseEvent('click', { bubbles: true }));
        while (!document.querySelector('#view-macros .mv-row')) await new Promise((r) => setTimeout(r, 0));
        document.querySelector('#view-macros .mv-scroll').getBoundingClientRect();
        const firstMs = performance.now() - t0;
        while (document.querySelector('#view-macros[aria-busy], #view-macros .mv-pending:not([data-waiting])')) await new Promise((r) => setTimeout(r, 0));
        document.querySelector('#view-macros .mv-scroll').getBoundingClientRect();
        const all = performance.now() - t0;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        tasks.push(...seen.takeRecords().map((e) => e.duration));
        seen.disconnect();
        return { firstMs, all, longest: Math.max(0, ...tasks), rows: document.querySelectorAll('#view-macros .mv-row').length };
      });
      if (o.rows < Math.min(n, 400) || o.rows > n) throw new Error(`${o.rows} rows drawn of ${n}`);
      first.get(n).push(o.firstMs);
      whole.get(n).push(o.all);
      longest.get(n).push(o.longest);
      if (opened.errors.length) throw new Error(opened.errors.join('\n'));
      await opened.context.close();
      pages.pop();
    }
  }
  const [floor] = SIZES;
  const big = SIZES.at(-1);
  const line = (name, value, base) => console.log(`${name.padEnd(52)} ${value.toFixed(2).padStart(9)} ms  (${floor} macros ${base.toFixed(2)} ms)`);
  for (const n of SIZES) line(`opening Macros to the first rows, ${n} macros`, median(first.get(n)), median(first.get(floor)));
  for (const n of SIZES) line(`opening Macros until its drawing is done, ${n} macros`, median(whole.get(n)), median(whole.get(floor)));
  // the worst of every round; the browser reports only tasks above 50 ms
  const worst = Math.max(...longest.get(big));
  console.log(`${`longest task while opening, ${big} macros`.padEnd(52)} ${(worst ? worst.toFixed(2) : '≤ 50').padStart(9)} ms  (goal: none above 250 ms)`);
} finally {
  for (const { context } of pages) await context.close();
  await rig.stop();
}
process.exit(0);
