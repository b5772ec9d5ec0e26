// The question a keyboard that comes is asked about the macro sets kept with changes not in their keyboards (see
// setsLeft): each in turn, the one whose store is as the keyboard's now first; a yes takes that set, a no asks
// whether to drop it, and a set neither taken nor dropped stays, told; a keyboard gone meanwhile is asked nothing
// more; a set another tab took or dropped meanwhile is told as gone from the browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConfigStore, StorageRefusedError } from '../../web/src/web-storage.js';
import {
  installBrowserHost, takeBackTitle, dropTitle, droppedText, keptBackText, takenElsewhereText, waitingLostText, TAKE_BACK_ACCEPT, DROP_ACCEPT,
  metTitle, metRefusedText, metNotTakenText, MET_ACCEPT,
} from '../../web/src/host-browser.js';
import { macroFingerprints } from '../../web/src/macro-store.js';

const known = macroFingerprints([{ id: 1, name: 'Uno' }]);
const SETS = {
  // left in this tab with its store as the keyboard's is now (CRC 7), and one whose store was never read
  'web-ld-0': { macros: [{ id: 1, name: 'Nueva9' }], macroStore: { pending: true, unread: true } },
  'web-ld-1': { macros: [{ id: 1, name: 'Fuera' }], macroStore: { crc: 7, pending: true, macros: known } },
};
const SAME = ['«Fuera» (antes «Uno»)'];
const UNREAD = ['«Nueva9»'];

const CASES = [
  { name: 'a yes to the first', answers: [true], took: 'web-ld-1', asked: [takeBackTitle(SAME)], told: [], left: [] },
  {
    name: 'a no, dropped; a yes to the next',
    answers: [false, true, true],
    took: 'web-ld-0',
    asked: [takeBackTitle(SAME), dropTitle(SAME), takeBackTitle(UNREAD, 'unread')],
    told: [droppedText(SAME)],
    left: [],
  },
  {
    name: 'noes, both kept',
    answers: [false, false, false, false],
    took: null,
    asked: [takeBackTitle(SAME), dropTitle(SAME), takeBackTitle(UNREAD, 'unread'), dropTitle(UNREAD)],
    told: [keptBackText(SAME), keptBackText(UNREAD)],
    left: ['web-ld-1', 'web-ld-0'],
  },
  { name: 'the keyboard gone while asked', answers: [false], goes: true, took: null, asked: [takeBackTitle(SAME)], told: [], left: ['web-ld-1', 'web-ld-0'] },
  // Another tab took or dropped a set while this one was asked about it: what this tab says is what happened.
  ...[[true], [false, true], [false, false]].map((answers) => ({
    name: `another tab's answer first, then ${answers.map((a) => (a ? 'yes' : 'no')).join(', ')}`,
    answers: [...answers, false, false],
    elsewhere: 'web-ld-1',
    took: null,
    asked: [takeBackTitle(SAME), ...(answers.length > 1 ? [dropTitle(SAME)] : []), takeBackTitle(UNREAD, 'unread'), dropTitle(UNREAD)],
    told: [takenElsewhereText(SAME), keptBackText(UNREAD)],
    left: ['web-ld-0'],
  })),
];

test('the kept sets asked about on a keyboard that comes: taken, dropped or kept, as the user answers', async () => {
  for (const c of CASES) {
    const config = await openConfigStore({ idb: null, log: { warn() {} }, load: 'ld' });
    for (const [name, value] of Object.entries(SETS)) {
      await config.useDevice(name);
      config.set(value);
    }
    await config.useDevice('web-ld-5');
    const asked = [];
    const told = [];
    const answers = [...c.answers];
    let status = 'connected';
    const host = installBrowserHost({ navigator: {} }, {
      config,
      notify: (text) => told.push(text),
      confirm: async ({ titulo, aceptar }) => {
        asked.push(titulo);
        assert.ok([TAKE_BACK_ACCEPT, DROP_ACCEPT].includes(aceptar), c.name);
        if (c.goes) status = 'disconnected';
        // another tab, asked at the same time, answered first: the set is no longer kept
        if (c.elsewhere && asked.length === 1) await config.dropSet(c.elsewhere);
        return answers.shift();
      },
    });
    host.link.getStatus = () => status;
    assert.equal(await host.bridge.macroSetBack(7), c.took !== null, c.name);
    assert.deepEqual(asked, c.asked, c.name);
    assert.deepEqual(told, c.told, c.name);
    assert.deepEqual(config.get().macros, c.took ? SETS[c.took].macros : [], c.name);
    if (c.took === null) assert.deepEqual((await config.setsLeft(7, ['web-ld-5'])).map((s) => s.name), c.left, c.name);
  }
});

test('the bindings a taken set kept waiting go back to the page; those it cannot hold are named, and none stays kept', async () => {
  const config = await openConfigStore({ idb: null, log: { warn() {} }, load: 'ld' });
  const key2 = { p: 0, page: 0, kind: 'keys', slot: 1, value: { modifier: 5, keycode: 1 }, macro: 1, nombre: 'Antes' };
  const knob = { p: 0, page: 3, kind: 'rotary', slot: 0, value: { type: 2, modifier: 5, keycode: 1 }, macro: 1, nombre: 'Antes' };
  await config.useDevice('web-ld-0');
  config.set({ ...SETS['web-ld-0'], asignacionesEsperando: [key2, knob, { p: -1, kind: 'keys', slot: 0 }] });
  await config.useDevice('web-ld-5');
  const told = [];
  const given = [];
  const host = installBrowserHost({ navigator: {} }, { config, notify: (text) => told.push(text), confirm: async () => true });
  host.link.getStatus = () => 'connected';
  const took = await host.bridge.macroSetBack(7, {
    takeWaiting: (list) => {
      given.push(...list);
      return list.filter((w) => w.kind === 'rotary');
    },
  });
  assert.equal(took, true);
  // named by the macro's name in the set now; the one that is no binding is left out
  assert.deepEqual(given, [{ ...key2, nombre: 'Nueva9' }, { ...knob, nombre: 'Nueva9' }]);
  assert.deepEqual(told, [waitingLostText([{ ...knob, nombre: 'Nueva9' }])]);
  assert.match(told[0], /página 4\), la macro «Nueva9»/);
  assert.deepEqual(config.get().asignacionesEsperando, []);
});

// A set that met its keyboard's store with nothing of its own to write (the list that store is merged into): taken
// without a word by a keyboard whose store is as it was then; by one whose store is not, only on a yes to a question
// of its own, and a no leaves it kept for its keyboard, with nothing told and no drop asked. A set with changes is
// asked about first.
test('a set that met its keyboard\'s store: taken at once, or after its own question', async () => {
  const met = (crc) => ({ macros: [{ id: 1, name: 'Uno' }, { id: 2, name: 'Dos' }], macroStore: { crc, pending: false, macros: known } });
  const MET = [
    { name: 'its store as then', sets: { 'web-ld-2': met(7) }, answers: [], took: 'web-ld-2', asked: [] },
    { name: 'another store, a yes', sets: { 'web-ld-2': met(9) }, answers: [true], took: 'web-ld-2', asked: [metTitle()] },
    { name: 'another store, a no', sets: { 'web-ld-2': met(9) }, answers: [false], took: null, asked: [metTitle()], left: ['web-ld-2'] },
    { name: 'after a set with changes, refused and kept', sets: { 'web-ld-1': SETS['web-ld-1'], 'web-ld-2': met(7) }, answers: [false, false],
      took: 'web-ld-2', asked: [takeBackTitle(SAME), dropTitle(SAME)], told: [keptBackText(SAME)] },
    // one chosen to join while the storage refused it: asked about first, before the list of this very store is
    // taken without a word; a yes takes it, and that list goes with it
    { name: 'one chosen to join, a yes', sets: { 'web-ld-2': met(9), 'web-ld-3': met(7) }, chosen: 'web-ld-2', answers: [true], took: 'web-ld-2',
      asked: [metTitle()], left: [] },
    { name: 'one chosen to join, a no', sets: { 'web-ld-2': met(9), 'web-ld-3': met(7) }, chosen: 'web-ld-2', answers: [false], took: 'web-ld-3',
      asked: [metTitle()] },
    // the browser's storage refusing the taking: told as the browser's, nothing taken
    { name: 'its store as then, the storage refusing', sets: { 'web-ld-2': met(7) }, answers: [], took: null, asked: [],
      refused: new StorageRefusedError({ name: 'QuotaExceededError' }),
      told: [metRefusedText(new StorageRefusedError({ name: 'QuotaExceededError' }))] },
    // another tab, asked at the same time, answered first: this one's yes takes nothing, and says so
    { name: 'another store, a yes, another tab\'s taking first', sets: { 'web-ld-2': met(9) }, elsewhere: 'web-ld-2', answers: [true], took: null,
      asked: [metTitle()], told: [metNotTakenText([], false)], left: [] },
    // this keyboard's own list met its store meanwhile: the list stays for its own keyboard, said
    { name: 'another store, a yes, this keyboard\'s own list meeting its store meanwhile', sets: { 'web-ld-2': met(9) }, own: met(7), answers: [true],
      took: null, asked: [metTitle()], told: [metNotTakenText([], true)] },
  ];
  for (const c of MET) {
    const config = await openConfigStore({ idb: null, log: { warn() {} }, load: 'ld' });
    for (const [name, value] of Object.entries(c.sets)) {
      await config.useDevice(name);
      config.set(value);
    }
    await config.useDevice('web-ld-5');
    const asked = [];
    const told = [];
    const answers = [...c.answers];
    if (c.chosen) config.chooseSet(c.chosen);
    if (c.refused) config.takeSetBack = async () => { throw c.refused; };
    const host = installBrowserHost({ navigator: {} }, {
      config,
      notify: (text) => told.push(text),
      confirm: async ({ titulo, aceptar }) => {
        asked.push(titulo);
        if (titulo === metTitle()) assert.equal(aceptar, MET_ACCEPT, c.name);
        if (c.elsewhere) await config.dropSet(c.elsewhere);
        if (c.own) config.set(c.own);
        return answers.shift();
      },
    });
    host.link.getStatus = () => 'connected';
    assert.equal(await host.bridge.macroSetBack(7), c.took !== null, c.name);
    assert.deepEqual(asked, c.asked, c.name);
    assert.deepEqual(told, c.told ?? [], c.name);
    assert.deepEqual(config.get().macros, c.took ? c.sets[c.took].macros : (c.own?.macros ?? []), c.name);
    if (c.left) assert.deepEqual((await config.setsLeft(7, ['web-ld-5'])).map((s) => s.name), c.left, c.name);
  }
});

// A set changed while filming mode held its keyboard is asked about as filming mode's, not as a keyboard that went;
// changed again once filming mode let the keyboard go, it is a keyboard that went again.
test('changes filming mode kept from their keyboard: asked about in filming mode\'s words', async () => {
  const CASES = [
    { name: 'changed while filming mode held it', held: [true], filming: true },
    { name: 'changed while held, then again once let go', held: [true, false], filming: false },
    { name: 'never held', held: [false], filming: false },
  ];
  for (const c of CASES) {
    const config = await openConfigStore({ idb: null, log: { warn() {} }, load: 'ld' });
    await config.useDevice('web-ld-1');
    for (const [i, held] of c.held.entries()) {
      config.holdsFilming(() => held);
      config.set({ ...SETS['web-ld-1'], macros: [{ id: 1, name: `Fuera${i || ''}` }] });
    }
    config.holdsFilming(() => false);
    await config.useDevice('web-ld-5');
    const asked = [];
    const host = installBrowserHost({ navigator: {} }, {
      config,
      notify() {},
      confirm: async ({ titulo, mensaje }) => {
        asked.push([titulo, mensaje]);
        return false;
      },
    });
    host.link.getStatus = () => 'connected';
    await host.bridge.macroSetBack(7);
    const [title, message] = asked[0];
    const changes = [`«Fuera${c.held.length > 1 ? '1' : ''}» (antes «Uno»)`];
    assert.equal(title, takeBackTitle(changes, 'same', c.filming), c.name);
    assert.equal(/con el modo grabación puesto/.test(title), c.filming, c.name);
    assert.equal(/porque con el modo grabación puesto no se guarda nada en él/.test(message), c.filming, c.name);
    assert.equal(/se desconectó antes/.test(message), !c.filming, c.name);
  }
});
