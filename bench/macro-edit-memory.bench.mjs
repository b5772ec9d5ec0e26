// The web process's memory across macro edits: the real program in WebKit with a virtual keyboard on a
// pseudo-terminal, the round a user repeats all day: "Macros" → macro 1 → "Editar" → a new name → "Guardar" →
// "Inicio" (the save writes the configuration and the keyboard's macro store; the editor closes once the keyboard
// has it). Beside it, its floor measured in the same run: the same round with "Cancelar" in place of the new name
// and "Guardar" (the same views drawn, nothing written). After WARMUP rounds of each kind, the web process's own
// anonymous memory (and PSS, from smaps_rollup) is read, then every STEP floor rounds up to ROUNDS, then every STEP
// editing rounds up to ROUNDS. What matters: the growth over ROUNDS editing rounds (goal: within 20 MiB) and per
// round (fitted over every reading), beside the floor's.
//
// Each round is one call into the page with the same script text (the round itself installed once in the page), so
// that the driver adds nothing of its own per round; the page's waits inside it are on its own mutations.
// A reading is a settled one: read every READ_EVERY_MS until the last SETTLE readings lie within SETTLE_SPREAD of
// each other (their median is the reading), at most MAX_READS times (then the median of the last SETTLE, marked
// "unsettled").
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { privateDisplay, median, memory, webProcess, sleep, fmt, slope } from './support/rig.mjs';

const WARMUP = Number(process.env.TEKO_BENCH_WARMUP || 10);
const ROUNDS = Number(process.env.TEKO_BENCH_ROUNDS || 120);
const STEP = Number(process.env.TEKO_BENCH_ROUNDS_STEP || 40);
const SETTLE = Number(process.env.TEKO_BENCH_SETTLE || 5);
const SETTLE_SPREAD = 0.01;
const READ_EVERY_MS = 1000;
const MAX_READS = Number(process.env.TEKO_BENCH_MAX_READS || 30);
const GOAL_MIB = 20;

const x = await privateDisplay();
const { waitFor, findWindows, windowPid } = await import('../tests/fullstack/support/teko.js');
const { startWithKeyboard, waitUntilReady } = await import('../tests/fullstack/support/keyboard.js');
const { KeyboardModel } = await import('../tests/virtual-device/vocabulary.js');

// Macro 1 and a few beside it, as a user's list holds them.
const macros = [
  { id: 1, name: 'Ronda 0', actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }, { type: 'delay', ms: 100 }, { type: 'text', text: 'hola' }] },
  ...Array.from({ length: 7 }, (_, i) => ({ id: i + 2, name: `Macro ${i + 2}`, actions: [{ type: 'delay', ms: 10 * (i + 1) }] })),
];
const prepare = (box) => {
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ macros }), { mode: 0o600 });
};

// The round, installed once: `edit` renames macro 1 to `name` and saves it; otherwise the editor is left with
// "Cancelar". Each wait is on the page's own mutations; a step that never comes fails the round with its name.
const ROUND = `window.__benchRound = async (edit, name) => {
  const shown = (sel) => [...document.querySelectorAll(sel)].find((e) => e.offsetParent !== null && !e.disabled) ?? null;
  const until = (test, what) => new Promise((resolve, reject) => {
    const now = test();
    if (now) return resolve(now);
    const watch = new MutationObserver(() => {
      const v = test();
      if (!v) return;
      clearTimeout(timer);
      watch.disconnect();
      resolve(v);
    });
    const timer = setTimeout(() => { watch.disconnect(); reject(new Error('no llega: ' + what)); }, 60000);
    watch.observe(document.body, { childList: true, subtree: true, attributes: true });
  });
  const view = document.getElementById('view-macros');
  (await until(() => shown('#btn-macros'), 'Macros')).click();
  (await until(() => !view.hasAttribute('aria-busy') && shown('#view-macros .mv-row[data-id="1"]'), 'macro 1')).click();
  (await until(() => shown('#view-macros [data-act="mv-edit"]'), 'Editar')).click();
  const field = await until(() => shown('#view-macros .me-name'), 'el editor');
  if (edit) {
    field.value = name;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
    (await until(() => shown('#view-macros [data-act="me-save"]'), 'Guardar')).click();
  } else {
    (await until(() => shown('#view-macros [data-act="me-cancel"]'), 'Cancelar')).click();
  }
  await until(() => !view.hasAttribute('aria-busy') && shown('#view-macros .mv-layout'), 'la lista');
  (await until(() => shown('#btn-back'), 'Inicio')).click();
  await until(() => document.getElementById('view-dashboard').classList.contains('active') && !view.classList.contains('active'), 'Inicio');
  return true;
}; return true;`;

const program = await startWithKeyboard({ model: new KeyboardModel({ profiles: 2 }), prepare });
const { session, model } = program;
let web = null;
// One round: the same script text every time, the round's kind and name its arguments.
const ROUND_CALL = `const [edit, name, done] = arguments;
  window.__benchRound(edit, name).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`;
const round = async (edit, name) => {
  const r = await session.request('POST', `/session/${session.id}/execute/async`, { script: ROUND_CALL, args: [edit, name] }, 120000);
  if (r?.err) throw new Error(`${edit ? 'editing' : 'floor'} round: ${r.err}`);
};

// A settled reading of the web process's memory (MiB): see the top of the file.
async function settled() {
  const pss = [];
  const anon = [];
  for (let n = 0; n < MAX_READS; n++) {
    await sleep(READ_EVERY_MS);
    const m = memory(web);
    pss.push(m.pss);
    anon.push(m.anon);
    if (pss.length < SETTLE) continue;
    const within = (list) => Math.max(...list) - Math.min(...list) <= SETTLE_SPREAD * median(list);
    if (within(pss.slice(-SETTLE)) && within(anon.slice(-SETTLE))) return { pss: median(pss.slice(-SETTLE)), anon: median(anon.slice(-SETTLE)), settled: true, reads: n + 1 };
  }
  return { pss: median(pss.slice(-SETTLE)), anon: median(anon.slice(-SETTLE)), settled: false, reads: MAX_READS };
}

const show = (what, at, r) => console.log(`  ${what} after ${String(at).padStart(3)} rounds: pss ${fmt(r.pss)} MiB, anon ${fmt(r.anon)} MiB` +
  `${r.settled ? '' : ' (unsettled)'} (${r.reads} reads)`);

let named = 0;
// `count` rounds of one kind, read every STEP: [{rounds, pss, anon}], the reading before them first.
async function phase(edit, count, start) {
  const readings = [{ rounds: 0, ...start }];
  for (let at = 1; at <= count; at++) {
    await round(edit, `Ronda ${++named}`);
    if (at % STEP === 0 || at === count) {
      const r = await settled();
      readings.push({ rounds: at, ...r });
      show(edit ? 'editing' : 'floor  ', at, r);
    }
  }
  return readings;
}

try {
  await waitUntilReady(session);
  await session.request('POST', `/session/${session.id}/timeouts`, { script: 120000 });
  const [win] = await findWindows();
  web = webProcess(await windowPid(win));
  if (!web) throw new Error('no web process');
  await session.exec(ROUND);
  // Both kinds' code run and the page's first drawings made before anything is read.
  for (let i = 0; i < WARMUP; i++) {
    await round(true, `Ronda ${++named}`);
    await round(false, '');
  }
  const start = await settled();
  show('start  ', 0, start);
  const floor = await phase(false, ROUNDS, start);
  const editing = await phase(true, ROUNDS, floor.at(-1));
  // The edits reached the configuration: the last name is the one saved.
  const doc = (await session.evalAsync('return await window.dalu.getConfig();')).ok;
  const saved = doc?.macros?.find((m) => m.id === 1)?.name;
  if (saved !== `Ronda ${named}`) throw new Error(`macro 1 is saved as ${JSON.stringify(saved)}, not "Ronda ${named}"`);
  if (!model.log.some((l) => /MSTORE/.test(l))) throw new Error('the keyboard\'s macro store was never written');
  console.log(`web process memory across ${ROUNDS} rounds "Macros → macro 1 → Editar → …→ Inicio", settled readings (MiB)`);
  for (const kind of ['anon', 'pss']) {
    const grew = (list) => list.at(-1)[kind] - list[0][kind];
    const per = (list) => slope(list.map((r) => ({ x: r.rounds, y: r[kind] }))) * 1024;
    console.log(`  ${kind.padEnd(4)} floor (Cancelar) ${fmt(floor[0][kind])} → ${fmt(floor.at(-1)[kind])}: ${fmt(grew(floor))} MiB, ${fmt(per(floor), 0)} KiB a round (fitted)   ` +
      `editing (new name, Guardar) ${fmt(editing[0][kind])} → ${fmt(editing.at(-1)[kind])}: ${fmt(grew(editing))} MiB, ${fmt(per(editing), 0)} KiB a round (fitted)` +
      `${kind === 'anon' ? `   (goal: editing within ${GOAL_MIB} MiB)` : ''}`);
  }
} finally {
  await program.close();
  x.stop();
}
process.exit(0);
