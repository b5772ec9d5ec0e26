// The web process's memory across macro edits: the real program in WebKit with a virtual keyboard on a
// pseudo-terminal, the round a user repeats all day: "Macros" → macro 1 → "Editar" → a new name → "Guardar" →
// "Inicio" (the save writes the configuration and the keyboard's macro store; the editor closes once the keyboard
// has it). Beside it, its floor measured in the same run: the same round with "Cancelar" in place of the new name
// and "Guardar" (the same views drawn, nothing written). Then the round's parts, each on its own: "Macros" shown
// and left for "Inicio"; macro 1's editor opened and left with "Cancelar" (staying in "Macros"); "Perfiles" shown
// and left for "Inicio".
//
// Every kind runs as a loop inside the page, STEP rounds to one call from the driver, so that the driver adds
// nothing per round; the page's waits are on its own mutations. Beside them, the floor round once more driven one
// call per round, the way a driver or a test would: the difference is what the driving itself costs the page.
// After WARMUP rounds of each kind, the web process's own anonymous memory (and PSS, from smaps_rollup) is read,
// then every STEP rounds of each kind up to ROUNDS. What matters: the growth over ROUNDS editing rounds (goal:
// within 20 MiB) and per round (fitted over every reading), beside the floor's and the parts'.
//
// A reading is a settled one: read every READ_EVERY_MS until the last SETTLE readings lie within SETTLE_SPREAD of
// each other (their median is the reading), at most MAX_READS times (then the median of the last SETTLE, marked
// "unsettled"). A reading after idle counts what the engine has not given back, not only what the page keeps: the
// web engine collects the page's garbage as the page allocates (or under memory pressure), not when it goes idle.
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
const { findWindows, windowPid } = await import('../tests/fullstack/support/teko.js');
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

// The kinds, installed once: each runs `n` rounds in the page. `edit` renames macro 1 (to "Ronda <k>", k counting
// on from `from`) and saves it. A step that never comes fails the loop with its name.
const KINDS = `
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
  const home = () => document.getElementById('view-dashboard').classList.contains('active');
  const toMacros = async () => {
    (await until(() => shown('#btn-macros'), 'Macros')).click();
    await until(() => !view.hasAttribute('aria-busy') && shown('#view-macros .mv-row[data-id="1"]'), 'macro 1');
  };
  const toHome = async () => {
    (await until(() => shown('#btn-back'), 'Inicio')).click();
    await until(() => home() && !view.classList.contains('active'), 'Inicio');
  };
  const editor = async (name) => {
    shown('#view-macros .mv-row[data-id="1"]').click();
    (await until(() => shown('#view-macros [data-act="mv-edit"]'), 'Editar')).click();
    const field = await until(() => shown('#view-macros .me-name'), 'el editor');
    if (name !== null) {
      field.value = name;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      field.dispatchEvent(new Event('change', { bubbles: true }));
      (await until(() => shown('#view-macros [data-act="me-save"]'), 'Guardar')).click();
    } else {
      (await until(() => shown('#view-macros [data-act="me-cancel"]'), 'Cancelar')).click();
    }
    await until(() => !view.hasAttribute('aria-busy') && shown('#view-macros .mv-layout') && shown('#view-macros .mv-row[data-id="1"]'), 'la lista');
  };
  const kinds = {
    edit: async (k) => { await toMacros(); await editor('Ronda ' + k); await toHome(); },
    floor: async () => { await toMacros(); await editor(null); await toHome(); },
    macros: async () => { await toMacros(); await toHome(); },
    profiles: async () => {
      (await until(() => shown('#btn-profiles'), 'Perfiles')).click();
      await until(() => !home() && document.getElementById('view-profiles').classList.contains('active'), 'Perfiles');
      await toHome();
    },
  };
  window.__benchRounds = async (kind, n, from) => {
    if (kind === 'editor') {
      await toMacros();
      for (let i = 0; i < n; i++) await editor(null);
      await toHome();
      return true;
    }
    for (let i = 0; i < n; i++) await kinds[kind](from + i);
    return true;
  };
  return true;`;

const program = await startWithKeyboard({ model: new KeyboardModel({ profiles: 2 }), prepare });
const { session, model } = program;
let web = null;
// `n` rounds of one kind in one call: the same script text every time, the kind and count its arguments.
const CALL = `const [kind, n, from, done] = arguments;
  window.__benchRounds(kind, n, from).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`;
const rounds = async (kind, n, from = 0) => {
  const r = await session.request('POST', `/session/${session.id}/execute/async`, { script: CALL, args: [kind, n, from] }, 3600000);
  if (r?.err) throw new Error(`${kind} rounds: ${r.err}`);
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

const NAMES = {
  floor: 'floor (Cancelar)           ',
  edit: 'editing (new name, Guardar)',
  macros: 'Macros → Inicio            ',
  editor: 'editor opened, Cancelar    ',
  profiles: 'Perfiles → Inicio          ',
  'floor-per-call': 'floor, one call a round    ',
};
const show = (kind, at, r) => console.log(`  ${NAMES[kind]} after ${String(at).padStart(3)} rounds: pss ${fmt(r.pss)} MiB, anon ${fmt(r.anon)} MiB` +
  `${r.settled ? '' : ' (unsettled)'} (${r.reads} reads)`);

let named = 0;
// ROUNDS rounds of one kind, read every STEP: [{rounds, pss, anon}], the reading before them first.
async function phase(kind, start) {
  const readings = [{ ...start, rounds: 0 }];
  for (let at = 0; at < ROUNDS;) {
    const n = Math.min(STEP, ROUNDS - at);
    if (kind === 'floor-per-call') {
      for (let i = 0; i < n; i++) await rounds('floor', 1);
    } else {
      await rounds(kind, n, named + 1);
      if (kind === 'edit') named += n;
    }
    at += n;
    const r = await settled();
    readings.push({ rounds: at, ...r });
    show(kind, at, r);
  }
  return readings;
}

const ORDER = ['floor', 'edit', 'macros', 'editor', 'profiles', 'floor-per-call'];

try {
  await waitUntilReady(session);
  await session.request('POST', `/session/${session.id}/timeouts`, { script: 3600000 });
  const [win] = await findWindows();
  web = webProcess(await windowPid(win));
  if (!web) throw new Error('no web process');
  await session.exec(KINDS);
  // Every kind's code run and the page's first drawings made before anything is read.
  for (const kind of ['edit', 'floor', 'macros', 'editor', 'profiles']) {
    await rounds(kind, WARMUP, named + 1);
    if (kind === 'edit') named += WARMUP;
  }
  let last = await settled();
  console.log(`  start, after ${WARMUP} rounds of each kind: pss ${fmt(last.pss)} MiB, anon ${fmt(last.anon)} MiB`);
  const phases = {};
  for (const kind of ORDER) {
    phases[kind] = await phase(kind, last);
    last = phases[kind].at(-1);
  }
  // The edits reached the configuration: the last name is the one saved.
  const doc = (await session.evalAsync('return await window.dalu.getConfig();')).ok;
  const saved = doc?.macros?.find((m) => m.id === 1)?.name;
  if (saved !== `Ronda ${named}`) throw new Error(`macro 1 is saved as ${JSON.stringify(saved)}, not "Ronda ${named}"`);
  if (!model.log.some((l) => /MSTORE/.test(l))) throw new Error('the keyboard\'s macro store was never written');
  console.log(`web process memory across ${ROUNDS} rounds of each kind, settled readings (MiB), in the order run`);
  for (const kind of ORDER) {
    const list = phases[kind];
    const line = ['anon', 'pss'].map((m) => {
      const grew = list.at(-1)[m] - list[0][m];
      const per = slope(list.map((r) => ({ x: r.rounds, y: r[m] }))) * 1024;
      return `${m} ${fmt(list[0][m])} → ${fmt(list.at(-1)[m])}: ${fmt(grew)} MiB, ${fmt(per, 0)} KiB a round (fitted)`;
    }).join('   ');
    console.log(`  ${NAMES[kind]}  ${line}${kind === 'edit' ? `   (goal: within ${GOAL_MIB} MiB)` : ''}`);
  }
} finally {
  await program.close();
  x.stop();
}
process.exit(0);
