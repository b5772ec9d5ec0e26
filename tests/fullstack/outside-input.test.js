// The keyboard's store and the PC's file come from outside: the real program over a keyboard whose store holds a
// macro named with half a character, and over a configuration with one odd entry beside a good one. What it
// cannot keep is named; the rest stays, on the PC and in the keyboard's store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { deflateRawSync } from 'node:zlib';

import { memoryOfTree, openSession, sandbox, waitFor } from './support/teko.js';
import { startWithKeyboard, waitUntilReady } from './support/keyboard.js';
import { KeyboardModel, crc32 } from '../virtual-device/vocabulary.js';
import { encodeMacroStore, decodeMacroStore } from '../../web/src/macro-store.js';

const m = (id, name) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode: 3 + id }] });
const names = (list) => (list ?? []).map((x) => [x.id, x.name]).sort((a, b) => a[0] - b[0]);
const readFile = (box) => {
  try {
    return JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
  } catch {
    return null; // being written
  }
};
const toasts = (session) => session.exec('return [...document.querySelectorAll(".toast")].map((t) => t.textContent)');

test('a store macro named with half a character is kept with U+FFFD beside the PC\'s, in the list and the store; the bridge takes such a text', { timeout: 180000 }, async () => {
  const model = new KeyboardModel({ profiles: 1 });
  // As a name cut inside an emoji leaves it: "\ud800lone" in the store's JSON.
  const blob = await encodeMacroStore([m(1, 'KB1-a'), m(2, '\ud800lone'), m(3, 'KB1-c')]);
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = crc32(blob);
  const kb = await startWithKeyboard({
    model,
    prepare: (box) => {
      mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
      writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ tecladoDeLasMacros: 'KB1', macros: [m(5, 'PC')] }), { mode: 0o600 });
    },
  });
  try {
    await waitUntilReady(kb.session);
    const all = [[1, 'KB1-a'], [2, '\ufffdlone'], [3, 'KB1-c'], [5, 'PC']];
    await waitFor(() => readFile(kb.box)?.macroStore?.pending === false, { timeout: 60000, what: 'the store read and written' });
    assert.deepEqual(names(readFile(kb.box).macros), all);
    assert.deepEqual(names(await decodeMacroStore(model.stores.MSTORE.data)), all);
    assert.ok(!(await toasts(kb.session)).some((t) => /mensaje no válido/i.test(t)), (await toasts(kb.session)).join(' | '));
    // Any text the page holds reaches the file: half a character as U+FFFD, as the store's was.
    const answer = await kb.session.exec(`return window.dalu.setConfig({ notaPrueba: 'a\\ud800b' }).then(() => 'ok', (e) => String(e?.message ?? e));`);
    assert.equal(answer, 'ok');
    await waitFor(() => readFile(kb.box)?.notaPrueba === 'a\ufffdb', { what: 'the text in the file' });
  } finally {
    await kb.close();
  }
});

test('a store of a few hundred KB that inflates to 256 MiB is refused once per connection, without the page ever holding it', { timeout: 300000 }, async () => {
  const model = new KeyboardModel({ profiles: 1 });
  const body = deflateRawSync(Buffer.concat([Buffer.from('{"macros":['), Buffer.alloc(256 << 20, 0x20), Buffer.from(']}')]));
  const blob = Uint8Array.from(Buffer.concat([Buffer.from([0x44, 0x4d, 0x42, 2, 1]), body]));
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = crc32(blob);
  model.stores.MSTORE.max = blob.length;
  const kb = await startWithKeyboard({ model });
  let sampler = null;
  try {
    // The web process's proportional memory, from /proc, sampled from the start through the read.
    const [program] = kb.session.program();
    const web = () => memoryOfTree(program).filter((p) => p.name.startsWith('WebKitWebProc')).reduce((n, p) => n + p.pss, 0);
    const before = await waitFor(() => web() || null, { what: 'the web process' });
    let peak = before;
    sampler = setInterval(() => {
      peak = Math.max(peak, web());
    }, 100);
    await waitFor(async () => (await toasts(kb.session)).find((t) => t.includes('no tiene un almacén de macros reconocible')) ?? null,
      { timeout: 240000, what: 'the store refused' });
    await waitUntilReady(kb.session);
    const gets = model.log.filter((l) => l.startsWith('MSTORE_GET')).length;
    assert.equal(gets, Math.ceil(blob.length / 192), 'read once');
    assert.ok(peak - before < 200, `the web process grew from ${before.toFixed(0)} MiB to ${peak.toFixed(0)} MiB`);
    assert.deepEqual(model.stores.MSTORE.data, blob, 'never written');
  } finally {
    clearInterval(sampler);
    await kb.close();
  }
});

const ok = { id: 1, name: 'PC-ok', actions: [{ type: 'hotkey', modifier: 0, keycode: 4 }] };
// name: [the file's text, the rows listed, what is told (none: nothing), whether the file as it was is kept aside]
const oddFiles = {
  'a name with half a character': [`{"macros":[${JSON.stringify(ok)},{"id":2,"name":"\\ud800lone","actions":[]}]}`, [[1, 'PC-ok'], [2, '\ufffdlone']], null, false],
  'an entry nested 300 deep': [`{"macros":[${JSON.stringify(ok)},{"id":2,"name":"Honda","actions":${'['.repeat(300)}${']'.repeat(300)}}]}`, [[1, 'PC-ok']],
    'Una parte de la configuración estaba anidada a más de 256 niveles y se ha dejado fuera: macros › 1 («Honda»).', true],
  'a name of 1 MB': [`{"macros":[${JSON.stringify(ok)},${JSON.stringify({ ...ok, id: 2, name: 'z'.repeat(1 << 20) })}]}`, [[1, 'PC-ok'], [2, 'z'.repeat(40)]],
    `La lista de macros guardada en el PC tiene un nombre demasiado largo, que se queda en sus primeros 40 caracteres: «${'z'.repeat(40)}…» (tenía 1048576).`, false],
  'one huge text step, past 16 MB': [`{"macros":[${JSON.stringify(ok)},{"id":2,"name":"Grande","actions":[{"type":"text","text":"${'t'.repeat(17 << 20)}"}]}]}`, [[1, 'PC-ok']],
    'La configuración ocupaba más de 16 MB y se ha dejado fuera la parte que no cabía: macros › 1 («Grande»).', true],
};

for (const [name, [text, listed, left, kept]] of Object.entries(oddFiles)) {
  test(`a configuration with ${name} beside "PC-ok": the rest is used, and what was left out is told with where the file went`, { timeout: 120000 }, async () => {
    const box = sandbox();
    mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
    const file = join(box.dataDir, 'dalu-config.json');
    writeFileSync(file, text, { mode: 0o600 });
    let session = null;
    try {
      session = await openSession(box.env);
      const rows = () => session.exec(`document.getElementById('btn-macros')?.click();
        return [...document.querySelectorAll('#view-macros .mv-row')].map((r) => [Number(r.dataset.id), r.querySelector('.mv-row-name, .mv-name')?.textContent ?? r.textContent]);`);
      const shown = await waitFor(async () => { const r = await rows(); return r.length ? r : null; }, { what: 'Macros listing' });
      assert.deepEqual(shown.map(([id]) => id), listed.map(([id]) => id));
      for (const [id, label] of listed) assert.ok(shown.find(([i]) => i === id)[1].includes(label), JSON.stringify(shown));
      if (left) {
        const told = await waitFor(async () => (await toasts(session)).find((t) => t.includes(left)) ?? null, { what: 'the notice' });
        if (kept) {
          assert.ok(told.includes(`El archivo tal como estaba se ha guardado en ${file}.corrupto.`), told);
          assert.equal(readFileSync(`${file}.corrupto`, 'utf8'), text);
        }
        assert.ok(!(await toasts(session)).some((t) => t.includes('dañada')), 'nothing is called damaged');
      } else {
        assert.ok(!(await toasts(session)).some((t) => t.includes('dañada')), 'nothing is damaged');
      }
    } finally {
      await session?.close();
      box.cleanup();
    }
  });
}

test('65,535 one-step macros in the PC\'s file: the page answers, and Macros lists them drawing only what is looked at', { timeout: 300000 }, async () => {
  const box = sandbox();
  mkdirSync(box.dataDir, { recursive: true, mode: 0o700 });
  const macros = Array.from({ length: 65535 }, (_, id) => ({ id, name: `M${id}`, actions: [{ type: 'hotkey', modifier: 0, keycode: 4 }] }));
  writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({ macros }), { mode: 0o600 });
  let session = null;
  try {
    session = await openSession(box.env);
    await waitFor(() => session.exec(`const b = document.getElementById('btn-macros'); b?.click(); return !!b;`), { what: 'the Macros button' });
    const listed = () => session.exec(`return { count: document.querySelector('#view-macros .mv-count')?.textContent ?? '', rows: document.querySelectorAll('#view-macros .mv-row').length,
        waiting: !!document.querySelector('#view-macros .mv-pending[data-waiting]') };`);
    const seen = await waitFor(async () => { const l = await listed(); return l.waiting ? l : null; }, { timeout: 120000, what: 'Macros drawn as far as it is looked at' });
    assert.equal(seen.count, '65535');
    assert.ok(seen.rows > 0 && seen.rows < 1000, `${seen.rows} rows drawn`);
    // the window answers at once: a search finds one macro among them
    await session.exec(`const s = document.querySelector('#view-macros .mv-search'); s.value = 'M65534'; s.dispatchEvent(new Event('input', { bubbles: true }));`);
    await waitFor(async () => (await session.exec(`return [...document.querySelectorAll('#view-macros .mv-row-name')].map((e) => e.textContent).join()`)) === 'M65534' || null,
      { what: 'the search' });
  } finally {
    await session?.close();
    box.cleanup();
  }
});
