// The start-up's window, with the real program and a keyboard as slow as real hardware: from the moment the page
// shows the keyboard connected (after a start, or after the keyboard was unplugged and plugged back) until its
// start-up has read what the keyboard holds and ended its own writes, what the user asks is carried out once the
// keyboard is read, or refused with a word naming the wait; nothing is written over the keyboard's macro store,
// nothing is dropped without a word, and the save button does not say "Guardado" before the store is read.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { SLOW_LINE_MS, holding, startupOver, storeMacro, withBench } from './support/devices.js';
import { shownConnected, waitUntilReady } from './support/keyboard.js';
import { decodeMacroStore } from '../../web/src/macro-store.js';

const WAIT = 'Espera a que termine de prepararse el aparato recién conectado';
const NOT_CONNECTED = 'Conecta el Dalu por USB para poder editar la configuración';
const macro = storeMacro;
const KB1_MACROS = [macro(1, 'KB1-m1'), macro(2, 'KB1-m2'), macro(3, 'KB1-m3')];

const inStore = async (model) => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => [m.id, m.name]);
const rows = (exec) => exec('return [...document.querySelectorAll("#view-macros .mv-row .mv-row-name")].map((e) => e.textContent).sort()');
const badge = (text) => text('#connection-status-badge .status-text');
// The answers among the toasts (a tip's notice is none).
const answers = async (toasts) => (await toasts()).filter((t) => !t.startsWith('¿Sabías que…?'));

// Sets a field's value as typing does, then leaves it.
const type = (exec, selector, value) => exec(`const el = document.querySelector(${JSON.stringify(selector)}); if (!el) return false;
  el.focus(); el.value = ${JSON.stringify(value)}; el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true })); return true;`);

// Keeps, in the page, each text the save button's label takes from now on, with whether the keyboard had answered
// the start-up's question about its macro store ("MSTORE:INFO") by then; answers a function that reads them.
async function watchSaveLabel(session) {
  await session.exec(`window.__storeAsked = false;
    window.dalu.onData((line) => { if (String(line).startsWith('MSTORE:INFO')) window.__storeAsked = true; });
    const label = document.querySelector('#btn-save-flash .save-label');
    window.__labels = [[label.textContent, window.__storeAsked]];
    new MutationObserver(() => {
      const last = window.__labels.at(-1);
      if (last[0] !== label.textContent) window.__labels.push([label.textContent, window.__storeAsked]);
    }).observe(label, { childList: true, characterData: true, subtree: true });
    return true;`);
  return () => session.exec('return window.__labels;');
}

// The keyboard (its model `model`, slow) unplugged and plugged back, the page waited for until it shows it
// connected again; `before()` runs once it is gone. Answers where its log stood when it came back.
async function replug(bench, model, { text }, before) {
  await bench.unplug('teclado');
  await waitFor(async () => (await badge(text)) !== 'Conectado', { what: 'the keyboard gone' });
  await before?.();
  const mark = model.log.length;
  await bench.plug('teclado', model, { lineDelayMs: SLOW_LINE_MS });
  await waitFor(async () => (await badge(text)) === 'Conectado', { every: 20, what: 'the keyboard back' });
  return mark;
}

// The new macro "Lenta0" (one text step) made and saved: "Nueva macro" is pressed until the editor opens, each
// press answered by the editor or by the wait named.
async function newMacro({ exec, click }, toasts) {
  if (!(await exec('return document.getElementById("view-macros").classList.contains("active")'))) assert.equal(await click('#btn-macros'), true);
  await waitFor(async () => {
    if (await exec('return !!document.querySelector(\'#view-macros [data-act="me-save"]\')')) return true;
    await click('#view-macros [data-act="mv-new"]');
    return false;
  }, { every: 250, what: 'the editor of a new macro', seen: async () => JSON.stringify(await toasts()) });
  assert.deepEqual((await answers(toasts)).filter((t) => t !== WAIT), [], 'every press before the editor opened named the wait');
  assert.equal(await click('#view-macros [data-act="me-group"][data-group="text"]'), true);
  assert.equal(await type(exec, '#view-macros [data-act="me-tool-text"]', 'hola'), true);
  assert.equal(await click('#view-macros [data-act="me-add-text"]'), true);
  assert.equal(await type(exec, '#view-macros [data-act="me-name"]', 'Lenta0'), true);
  assert.equal(await click('#view-macros [data-act="me-save"]'), true);
  await waitFor(async () => (await toasts()).includes('Macro guardada'), { timeout: 120000, what: '"Macro guardada"', seen: toasts });
}

// Each case: `after` ('start' or 'replug'); `ready(actions)` before the keyboard goes (a replug only); `act(...)`
// in the window, and `check(...)` once the start-up has let the keyboard go.
const CASES = [
  {
    name: 'a new macro saved',
    after: 'start',
    act: ({ actions, toasts }) => newMacro(actions, toasts),
    async check({ model, actions }) {
      const all = [...KB1_MACROS.map((m) => [m.id, m.name]), [4, 'Lenta0']];
      await waitFor(async () => JSON.stringify((await inStore(model)).sort((a, b) => a[0] - b[0])) === JSON.stringify(all),
        { timeout: 60000, what: 'the store holding its three macros and Lenta0', seen: async () => JSON.stringify(await inStore(model)) });
      assert.deepEqual(await rows(actions.exec), ['KB1-m1', 'KB1-m2', 'KB1-m3', 'Lenta0']);
    },
  },
  {
    name: 'a new macro saved',
    after: 'replug',
    ready: ({ click }) => click('#btn-macros'),
    act: ({ actions, toasts }) => newMacro(actions, toasts),
    async check({ model, actions }) {
      await waitFor(async () => (await inStore(model)).map((m) => m[1]).sort().join() === 'KB1-m1,KB1-m2,KB1-m3,Lenta0',
        { timeout: 60000, what: 'the store holding its three macros and Lenta0', seen: async () => JSON.stringify(await inStore(model)) });
      assert.deepEqual(await rows(actions.exec), ['KB1-m1', 'KB1-m2', 'KB1-m3', 'Lenta0']);
    },
  },
  {
    name: 'a macro renamed',
    after: 'replug',
    async ready({ click }) {
      assert.equal(await click('#btn-macros'), true);
      await waitFor(() => click('#view-macros .mv-row[data-id="2"]'), { what: 'KB1-m2 in the list' });
    },
    act: ({ actions }) => type(actions.exec, '#view-macros [data-act="mv-name"]', 'Renombrada'),
    async check({ model, actions, toasts }) {
      // Refused naming the wait, and the name as it was; or kept, in the store and the list.
      const name = (await toasts()).includes(WAIT) ? 'KB1-m2' : 'Renombrada';
      await waitFor(async () => (await inStore(model)).find((m) => m[0] === 2)?.[1] === name,
        { timeout: 60000, what: `"${name}" in the store`, seen: async () => JSON.stringify([await inStore(model), await toasts()]) });
      assert.deepEqual(await rows(actions.exec), ['KB1-m1', 'KB1-m3', name].sort());
    },
  },
  {
    name: 'filming mode switched on',
    after: 'replug',
    ready: ({ click }) => click('#btn-settings'),
    async act({ actions }) {
      assert.equal(await actions.click('#btn-rodaje-toggle'), true);
      // Asked, the question is accepted; a tip shown meanwhile is no answer to the click.
      if (await waitFor(() => actions.exec('return !!document.querySelector(".alert-backdrop:not(.leaving) .alert") || window.__toasts.some(([, t]) => !t.startsWith("¿Sabías que…?"))'))) {
        await actions.click('.alert button.is-default');
      }
    },
    async check({ actions, toasts }) {
      // Refused naming the wait, or carried out.
      await waitFor(async () => (await toasts()).includes(WAIT) || (await actions.text('#rodaje-estado')) === 'Activo',
        { timeout: 240000, what: 'the wait named, or filming mode on', seen: async () => JSON.stringify([await actions.text('#rodaje-estado'), await actions.text('#rodaje-msg'), await toasts()]) });
    },
  },
];

for (const after of ['start', 'replug']) {
  test(`after a ${after === 'start' ? 'start' : 'replug'}, on a slow keyboard: the save button says "Comprobando…" until the macro store is read`, { timeout: 600000 }, () => withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1' } }, async ({ bench, open }) => {
    const model = await holding(KB1_MACROS);
    const session = await open({ teclado: model }, { ready: after !== 'start', lineDelayMs: SLOW_LINE_MS });
    const actions = pageActions(session);
    let labels = null;
    let mark = 0;
    if (after === 'start') labels = await watchSaveLabel(session);
    else mark = await replug(bench, model, actions, async () => { labels = await watchSaveLabel(session); });
    await startupOver(model.log, mark);
    await waitFor(async () => (await actions.text('#btn-save-flash .save-label')) === 'Guardado', { timeout: 60000, what: '"Guardado"' });
    const seen = await labels();
    assert.deepEqual(seen.filter(([text, asked]) => text === 'Guardado' && !asked), [], JSON.stringify(seen));
    assert.ok(seen.some(([text]) => text === 'Comprobando…'), JSON.stringify(seen));
  }));
}

for (const c of CASES) {
  test(`after a ${c.after}, on a slow keyboard: ${c.name} in the start-up's window is carried out, or refused naming the wait`, { timeout: 600000 }, () => withBench({ ports: { teclado: 'KB1' }, config: { tecladoDeLasMacros: 'KB1' } }, async ({ bench, open }) => {
    const model = await holding(KB1_MACROS);
    const session = await open({ teclado: model }, { ready: false, lineDelayMs: SLOW_LINE_MS });
    const actions = pageActions(session);
    let toasts = null;
    let mark = 0;
    if (c.after === 'start') {
      toasts = await recordToasts(session);
      await shownConnected(session);
    } else {
      await waitUntilReady(session);
      await startupOver(model.log);
      await c.ready?.(actions);
      mark = await replug(bench, model, actions, async () => { toasts = await recordToasts(session); });
    }
    await c.act({ actions, toasts, model });
    await startupOver(model.log, mark);
    await c.check({ model, actions, toasts });
    assert.deepEqual((await toasts()).filter((t) => t === NOT_CONNECTED), [], 'no "Conecta el Dalu…" while the keyboard is shown connected');
  }));
}
