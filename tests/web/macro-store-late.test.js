// A keyboard whose macro store answers late, through the page's own composition (createPage) over the virtual
// keyboard, with the page's timers on node's manual clock: a store write that reached the keyboard after an answer
// came too late is not told as failed, and the save button follows what the keyboard holds.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, openPage, until, untilTicking, told } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { STORE_WRITE_DELAY_MS, decodeMacroStore, CAUGHT_UP_TEXT } = await import('../../web/src/macro-store.js');
const { JOB } = await import('../../web/src/device-jobs.js');

// KB1 on a page whose one macro, "Copiar", the start-up has written to the keyboard's store.
async function copiarKept() {
  const d = desk();
  const r = await openPage();
  r.host.config = { macros: [{ id: 1, name: 'Copiar', actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }] }] };
  await r.plug(d.keyboard);
  await until(() => r.host.config.macroStore?.pending === false, 'the store written at the start-up');
  return { r, model: d.keyboard.model };
}

// "Copiar" given a delay step in its editor and saved, the list written and the store's write due. Answers the
// save's answer as it stands (null until the save ends).
async function delaySaved(r) {
  const view = r.page.macrosView;
  view.init();
  await view.openTarget({ macro: 1, edit: true });
  view.editor.insertSteps({ type: 'delay', ms: 50 });
  let saved = null;
  view.editor.save().then((ok) => {
    saved = ok;
  });
  await until(() => r.host.config.macros?.[0]?.actions?.some((a) => a.type === 'delay'), 'the list written');
  mock.timers.tick(STORE_WRITE_DELAY_MS);
  return () => saved;
}

test('a store write answered late is told saved once the keyboard holds it, and the save button says "Guardado"', async () => {
  const { r, model } = await copiarKept();
  const seen = told(r);

  // The keyboard is slow for a while: its answer to the write's first question comes after the time-out, and
  // arrives as the answer to the question that reads the write back; after that it answers in time.
  const respond = r.bridge.respond;
  let late = null;
  let infos = 0;
  r.bridge.respond = (line) => {
    const answer = respond(line) ?? [];
    if (line !== 'MSTORE_INFO') return answer;
    infos += 1;
    if (infos === 1) {
      late = answer;
      return [];
    }
    return infos === 3 ? late : answer;
  };
  const saved = await delaySaved(r);
  await untilTicking(() => saved() !== null, 'the save\'s end');

  assert.deepEqual(seen.filter((t) => t.includes('no en el teclado')), []);
  assert.ok(seen.includes('Macro guardada'), JSON.stringify(seen));
  assert.ok((await decodeMacroStore(model.stores.MSTORE.data))[0].actions.some((a) => a.type === 'delay'));
  assert.equal(r.host.config.macroStore?.pending, false);
  await r.autosaveTime();
  assert.equal(r.label(), 'Guardado');
});

// The keyboard takes the store's write but is silent for a while (its end and the questions after it go
// unanswered) until well after the write's looks again have given up; then it answers again.
test('a store write the keyboard took but answered only after the page gave up is told saved once it answers', async () => {
  const { r, model } = await copiarKept();
  const seen = told(r);

  const respond = r.bridge.respond;
  let silent = false;
  r.bridge.respond = (line) => {
    const answer = respond(line) ?? [];
    if (line.startsWith('MSTORE_END')) silent = true;
    return silent && line.startsWith('MSTORE') ? [] : answer;
  };
  await delaySaved(r);
  await untilTicking(() => seen.some((t) => t.includes('guardada en el PC, pero no en la copia de macros del teclado')), 'the save told as failed');
  assert.ok((await decodeMacroStore(model.stores.MSTORE.data))[0].actions.some((a) => a.type === 'delay'), 'the keyboard took it');
  await r.autosaveTime();
  assert.equal(r.label(), 'Sin guardar');

  // The keyboard answers again: the page finds its store holding the list, and says so.
  silent = false;
  await untilTicking(() => seen.includes(CAUGHT_UP_TEXT), 'the late success told');
  assert.equal(r.host.config.macroStore?.pending, false);
  await r.autosaveTime();
  assert.equal(r.label(), 'Guardado');
});

test('clicking "Sin guardar" writes the keyboard\'s store at once once it answers again', async () => {
  const { r, model } = await copiarKept();
  // The keyboard refuses the store's write for a while.
  model.failCommand('MSTORE_BEGIN', '', { reason: 'BUSY' });
  r.page.macros.findMacro(1).name = 'Copiar bien';
  await r.page.macros.saveMacros(1);
  mock.timers.tick(STORE_WRITE_DELAY_MS);
  await until(() => r.bridge.inFlight === 0 && r.page.client.pendingCount() === 0 && !r.page.macros.storeWriting(), 'the write refused');
  await r.autosaveTime();
  assert.equal(r.label(), 'Sin guardar');
  model.clearFailures();
  // the save button's click (index.js)
  r.page.connection.saveToFlash({ asked: true });
  // the keyboard's answers come on the page's clock, a moment at a time
  await untilTicking(() => r.host.config.macroStore?.pending === false, 'the store written', 10);
  assert.equal((await decodeMacroStore(model.stores.MSTORE.data))[0].name, 'Copiar bien');
  await r.autosaveTime();
  assert.equal(r.label(), 'Guardado');
});

// "Copiar" given a delay step with every end of the store's write lost on its way to the keyboard (which keeps its
// store as it was) until answerAgain(): only the macro store is behind.
async function onlyStoreBehind() {
  const { r, model } = await copiarKept();
  const respond = r.bridge.respond;
  let lose = true;
  r.bridge.respond = (line) => (lose && line.startsWith('MSTORE_END') ? [] : respond(line));
  const seen = told(r);
  await delaySaved(r);
  await untilTicking(() => seen.some((t) => t.includes('no en la copia de macros del teclado')), 'the write given up');
  await r.autosaveTime();
  // the shell's click on the save button (index.js)
  r.$('btn-save-flash').addEventListener('click', () => r.page.connection.saveToFlash({ asked: true }));
  return {
    r,
    // whether the keyboard's store has the delay step
    stored: async () => (await decodeMacroStore(model.stores.MSTORE.data))[0].actions.some((a) => a.type === 'delay'),
    answerAgain: () => {
      lose = false;
    },
  };
}

const CLICKS = [
  { name: 'with the keyboard free', hold: null },
  // the store's write waits for the job, and is made once it ends
  { name: 'while a job holds the keyboard', hold: JOB.backup },
];

for (const c of CLICKS) {
  test(`"Sin guardar" over the macro store alone is a button on show, and its click writes the store: ${c.name}`, async () => {
    const { r, stored, answerAgain } = await onlyStoreBehind();
    assert.equal(r.label(), 'Sin guardar');
    assert.equal(r.store.dirty, false, 'only the macro store is behind');
    assert.equal(await stored(), false);
    const button = r.$('btn-save-flash');
    assert.ok(button.classList.contains('has-changes'), 'the save button is on show');
    assert.equal(button.disabled, false);

    // The keyboard answers again; the user clicks the button.
    answerAgain();
    let release = null;
    if (c.hold) {
      const held = new Promise((resolve) => {
        release = resolve;
      });
      r.page.jobs.run(c.hold, () => held);
      await until(() => r.page.jobs.busy(), 'the job under way');
    }
    r.click(button);
    if (release) {
      mock.timers.tick(STORE_WRITE_DELAY_MS);
      await r.idle();
      assert.equal(await stored(), false, 'nothing of the store written in the job\'s middle');
      release();
    }
    await untilTicking(() => r.host.config.macroStore?.pending === false, 'the store written', 10);
    assert.equal(await stored(), true);
    await r.autosaveTime();
    assert.equal(r.label(), 'Guardado');
    assert.equal(button.classList.contains('has-changes'), false, 'nothing left to save');
  });
}
