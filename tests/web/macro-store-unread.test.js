// A keyboard whose macro store cannot be read, through the page's own composition (createPage) over the virtual
// keyboard, with the page's timers on node's manual clock. KB1's store and slots 1-3 hold KB1-m1…m3, which the PC
// has seen; its store's read fails in each of the ways a cable, a power cut or a firmware fault make it fail. The
// start-up's wait ends, the page says that the macros could not be read and why, nothing of a macro is written to
// the keyboard, a macro saved meanwhile is told kept on the PC at once, and "Volver a leer" writes it there.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, told, deskWithMacros, KB1_MACROS as KB1 } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { decodeMacroStore, CAUGHT_UP_TEXT } = await import('../../web/src/macro-store.js');
const { CHECKING_LABEL } = await import('../../web/src/connection.js');

const SLOT_WRITES = /^(SET_MACRO_STEP|MACRO_TRUNC|MACRO_CLEAR|MSTORE_BEGIN|MSTORE_DATA|MSTORE_END)/;

// How the keyboard answers its store's read: `line` is the command, `answer` what it would answer.
const FAILURES = [
  { name: 'an error', answer: (line, answer) => (line === 'MSTORE_INFO' ? ['ERR:FLASH'] : answer()), why: 'FLASH' },
  {
    name: 'data with a wrong CRC',
    answer: (line, answer) => (line.startsWith('MSTORE_GET') ? answer().map((l) => l.replace(/..$/, (h) => (h === '00' ? '01' : '00'))) : answer()),
    why: 'la copia de las macros llegó dañada del teclado',
  },
  {
    name: 'data cut short',
    answer: (line, answer) => (line.startsWith('MSTORE_GET') ? answer().map((l) => l.slice(0, l.length - 16)) : answer()),
    why: 'la copia de las macros llegó dañada del teclado',
  },
  { name: 'no answer to any try', answer: (line, answer) => (line.startsWith('MSTORE') ? [] : answer()), why: 'Sin respuesta a "MSTORE_INFO"' },
  {
    name: 'an info line that is not numbers',
    answer: (line, answer) => (line === 'MSTORE_INFO' ? ['MSTORE:INFO:#?x:zz:!!'] : answer()),
    why: 'el teclado dio una respuesta que no se entiende sobre sus macros',
  },
];

for (const c of FAILURES) {
  test(`a store read that fails with ${c.name}: told, nothing written, the save kept on the PC, and written once read again`, async () => {
    const d = await deskWithMacros(KB1);
    const model = d.keyboard.model;
    const r = await openPage();
    r.host.config = { macros: structuredClone(KB1) };
    const respond = r.bridge.respond;
    r.bridge.respond = (line) => c.answer(line, () => respond(line) ?? []);
    model.log.length = 0;
    const toasts = told(r);
    await r.plugTicking(d.keyboard);

    // The wait has ended, and the page does not call the keyboard saved, nor its macros none.
    assert.equal(r.label(), 'Sin leer');
    assert.ok(toasts.some((t) => t.startsWith('No se han podido leer las macros del teclado: ') && t.includes(c.why)), JSON.stringify(toasts));
    const view = r.page.macrosView;
    view.init();
    view.render();
    const notice = r.doc.querySelector('.mv-unread');
    assert.ok(notice?.textContent.includes(c.why), notice?.textContent);
    assert.ok(r.doc.querySelector('[data-act="mv-read-again"]'), 'a way to read them again');

    // "Nueva macro" with one text step, saved: kept on the PC and told so at once; nothing of it on the keyboard.
    r.click(r.doc.querySelector('[data-act="mv-new"]'));
    await until(() => view.editor.isOpen(), 'the editor');
    const id = view.editor.macroId();
    view.editor.insertSteps({ type: 'text', text: 'nueva9' });
    let saved = null;
    view.editor.save().then((ok) => {
      saved = ok;
    });
    await until(() => saved !== null, 'the save\'s end');
    assert.equal(saved, true);
    assert.ok(toasts.some((t) => t.startsWith('Macro guardada en el PC, no en el teclado: ') && t.includes(c.why)), JSON.stringify(toasts));
    mock.timers.tick(5000);
    await until(() => r.bridge.inFlight === 0, 'the keyboard');
    assert.deepEqual(model.log.filter((l) => SLOT_WRITES.test(l)), []);
    assert.equal(r.label(), 'Sin leer');

    // The keyboard answers again: read again, its macros and the new one on it, said so. The save button says
    // "Guardado" only once the new macro is on the keyboard, its slot too.
    const claims = [];
    new r.window.MutationObserver(() => {
      if (r.label() === 'Guardado') claims.push(model.ram.macros[id].length);
    }).observe(r.doc.getElementById('btn-save-flash'), { childList: true, subtree: true, characterData: true });
    r.bridge.respond = respond;
    r.click(r.doc.querySelector('[data-act="mv-read-again"]'));
    await until(() => toasts.includes(CAUGHT_UP_TEXT), 'the macro written');
    await r.idle();
    const stored = await decodeMacroStore(model.stores.MSTORE.data);
    assert.deepEqual(stored.map((m) => m.id), [1, 2, 3, id]);
    assert.deepEqual(stored.find((m) => m.id === id).actions, [{ type: 'text', text: 'nueva9' }]);
    assert.ok(model.ram.macros[id].length > 0, 'its slot written');
    assert.deepEqual([1, 2, 3].map((n) => model.ram.macros[n].length), [1, 1, 1], 'the keyboard\'s own slots kept');
    assert.equal(r.doc.querySelector('.mv-unread'), null);
    await r.autosaveTime();
    assert.equal(r.label(), 'Guardado');
    assert.ok(claims.length > 0 && claims.every((n) => n > 0), `"Guardado" with the slot empty: ${claims}`);
  });
}

test('a failed profile read is told, and the store is read all the same', async () => {
  const d = await deskWithMacros(KB1);
  const model = d.keyboard.model;
  const r = await openPage();
  const respond = r.bridge.respond;
  r.bridge.respond = (line) => (line === 'GET_PROFILE:1' ? ['ERR:BUSY'] : respond(line));
  const toasts = told(r);
  await r.plugTicking(d.keyboard);
  assert.ok(toasts.some((t) => t.startsWith('No se han podido leer los perfiles del teclado: ') && t.includes('BUSY')), JSON.stringify(toasts));
  assert.ok(model.log.includes('MSTORE_INFO'), 'the store asked for');
  assert.deepEqual(r.page.macros.getMacros().map((m) => m.name), KB1.map((m) => m.name));
  assert.notEqual(r.label(), CHECKING_LABEL);
});
