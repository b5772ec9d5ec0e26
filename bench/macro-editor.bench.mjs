// The macro editor of the built page in Chromium, for macros of 1, 100 and 1,000 rows, each beside the 1-row
// macro measured in the same run:
//  - click to frame: a click on a step row (which selects or unselects it) until the page has done the style
//    and layout work of the frame that shows it (measured by forcing that work right after the click); the
//    median of many clicks;
//  - opening: "Editar" until the editor is drawn and laid out, and until its last row is drawn (a long list's
//    rows come a stretch at a time);
//  - the longest task of the page from "Editar" until the last row is drawn (what the window cannot answer
//    meanwhile), for these sizes and for a long macro of 500 steps that opens as 1,001 rows (chords, waits and
//    texts, as a user builds one), beside the 1-row macro's;
//  - the longest task of the page from "Cancelar" until the macro list is back and a frame has shown it, for the
//    same sizes, beside the 1-row macro's;
//  - the page's elements after each closing of the long macro's editor, the first round's and the last one's.
// The sizes take turns, round after round. The goals: the 1,000-row click within 2× the 1-row click; no task
// above 250 ms while the long macro opens; as many elements after the last closing as after the first.
import { startRig } from '../tests/browser/support/page-rig.js';
import { longMacro, LONG_EDITOR_STEPS } from '../tests/web/support/long-macro.js';

const SIZES = [1, 100, 1000];
const LONG = 'long';
// each size's macro id, and the rows it opens as
const SHOWN = [...SIZES, LONG];
const rowsOf = (n) => (n === LONG ? LONG_EDITOR_STEPS : n);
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
const label = (n) => (n === LONG ? 'long macro, 500 steps' : `${n} row${n === 1 ? '' : 's'}`);
const row = (name, value, unit, floor) => console.log(`${name.padEnd(46)} ${value.toFixed(2).padStart(9)} ${unit}  (1 row ${floor.toFixed(2)} ${unit}, ×${(value / floor).toFixed(2)})`);

// "Cancelar" clicked in the page: the longest task until the macro list is drawn and a frame and a task have passed
// (every long task of the closing is reported by then).
const closeLongest = (page) => page.evaluate(async () => {
  const tasks = [];
  const seen = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
  seen.observe({ type: 'longtask' });
  document.querySelector('#view-macros [data-act="me-cancel"]').dispatchEvent(new MouseEvent('click', { bubbles: true }));
  await new Promise((resolve) => {
    const view = document.getElementById('view-macros');
    if (view.querySelector('.mv-layout')) return resolve();
    const watch = new MutationObserver(() => {
      if (!view.querySelector('.mv-layout')) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(view, { childList: true, subtree: true });
    return undefined;
  });
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  tasks.push(...seen.takeRecords().map((e) => e.duration));
  seen.disconnect();
  return Math.max(0, ...tasks);
});

const rig = await startRig();
const macros = [...SIZES.map((n, i) => macroOf(i + 1, n)), longMacro(SHOWN.indexOf(LONG) + 1)];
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
  const opens = new Map(SHOWN.map((n) => [n, []]));
  const whole = new Map(SHOWN.map((n) => [n, []]));
  const longest = new Map(SHOWN.map((n) => [n, []]));
  const closing = new Map(SHOWN.map((n) => [n, []]));
  const clicks = new Map(SIZES.map((n) => [n, []]));
  const elements = [];
  const perRound = Math.ceil(CLICKS / OPENS);
  for (let k = 0; k < OPENS; k++) {
    for (const [i, n] of SHOWN.entries()) {
      const id = i + 1;
      await page.click(`#view-macros .mv-row[data-id="${id}"]`);
      const o = await page.evaluate(async () => {
        const tasks = [];
        const seen = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
        seen.observe({ type: 'longtask' });
        const t0 = performance.now();
        document.querySelector('#view-macros [data-act="mv-edit"]').dispatchEvent(new MouseEvent('click', { bubbles: true }));
        // the view first waits for its list to be read (already done): a few microtasks
        while (!document.querySelector('#view-macros .me-list')) await Promise.resolve();
        const list = document.querySelector('#view-macros .me-list');
        list.getBoundingClientRect();
        const first = performance.now() - t0;
        // the rows still to come: drawn once the spacer that stands for them is gone
        await new Promise((resolve) => {
          if (!list.querySelector('.me-pending')) return resolve();
          const watch = new MutationObserver(() => {
            if (list.querySelector('.me-pending')) return;
            watch.disconnect();
            resolve();
          });
          watch.observe(list, { childList: true });
          return undefined;
        });
        list.getBoundingClientRect();
        const all = performance.now() - t0;
        // a frame and a task later, every long task of the opening has been reported
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        tasks.push(...seen.takeRecords().map((e) => e.duration));
        seen.disconnect();
        return { first, all, longest: Math.max(0, ...tasks) };
      });
      opens.get(n).push(o.first);
      whole.get(n).push(o.all);
      longest.get(n).push(o.longest);
      const rows = await page.$$eval('#view-macros .me-row', (els) => els.length);
      if (rows !== rowsOf(n)) throw new Error(`macro ${id} opened with ${rows} rows, not ${rowsOf(n)}`);
      if (n === LONG) {
        closing.get(n).push(await closeLongest(page));
        elements.push(await page.evaluate(() => document.getElementsByTagName('*').length));
        continue;
      }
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
      closing.get(n).push(await closeLongest(page));
    }
  }
  const one = { click: median(clicks.get(1)), open: median(opens.get(1)), whole: median(whole.get(1)) };
  for (const n of SIZES) row(`click to frame, ${label(n)}`, median(clicks.get(n)), 'ms', one.click);
  for (const n of SHOWN) row(`opening the editor, ${label(n)}`, median(opens.get(n)), 'ms', one.open);
  for (const n of SHOWN) row(`opening to the last row, ${label(n)}`, median(whole.get(n)), 'ms', one.whole);
  // the worst of every round: a stall is what the user meets once
  // The browser reports only tasks above 50 ms: a 0 is "none that long", for the floor too.
  const longestRows = (what, tasks) => {
    const floor = Math.max(...tasks.get(1));
    for (const n of SHOWN) {
      const worst = Math.max(...tasks.get(n));
      if (floor > 0) row(`longest task while ${what}, ${label(n)}`, worst, 'ms', floor);
      else console.log(`${`longest task while ${what}, ${label(n)}`.padEnd(46)} ${(worst ? worst.toFixed(2) : '≤ 50').padStart(9)} ms  (1 row: no task above 50 ms)`);
    }
  };
  longestRows('opening', longest);
  longestRows('closing', closing);
  console.log(`${'page elements after closing the long macro'.padEnd(46)} ${String(elements.at(-1)).padStart(9)}     (first round ${elements[0]}, ×${(elements.at(-1) / elements[0]).toFixed(2)})`);
  if (errors.length) throw new Error(errors.join('\n'));
} finally {
  await context.close();
  await rig.stop();
}
process.exit(0);
