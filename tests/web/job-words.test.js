// What the page says of a job, through the page's own composition (createPage) over the virtual keyboard: a
// template install cut short names the new profile as the keyboard holds it, and says whether the keyboard's going
// or the program's end cut it; the restore's question counts the profiles the keyboard holds.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, openPage, until } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { profileTemplates } = await import('../../web/src/template-library.js');

const altium = profileTemplates.find((t) => t.id === 'altium');
const names = (device) => device.model.ram.profiles.map((p) => p.name);
const HALF_DONE = 'lo que se llegó a escribir';

// The template added from "Biblioteca"; the keyboard never gets the line that names the new profile (nor answers
// it): the install stops there, the profile the keyboard made holding the name the keyboard gave it.
async function installUntilNamed(r) {
  const respond = r.bridge.respond;
  let stopped = false;
  r.bridge.respond = (line) => {
    if (line.startsWith('SET_NAME')) stopped = true;
    return stopped ? [] : respond(line);
  };
  r.page.profiles.render();
  const body = r.$('profiles-body');
  r.click(body.querySelector('[data-act="library"]'));
  r.click(body.querySelector(`[data-act="library-add"][data-id="${altium.id}"]`));
  await until(() => stopped, 'the install at the profile\'s name');
  // for the keyboard once it is back
  return () => { r.bridge.respond = respond; };
}

// The program ended: a new page on the configuration the last one left, and the keyboard plugged into it.
async function startAgain(r, d) {
  const next = await openPage({ settings: true });
  next.host.config = structuredClone(r.host.config);
  await next.plug(d.keyboard);
  return next;
}

// Each case: what happens, and what is said. cut: the notice of the install cut short must name the profile as
// the keyboard holds it and say what cut it (`gone`: the keyboard's going; else the program's end). ask: the
// restore question on a keyboard of `held` profiles for a copy of `copied` must say `says`: [what it writes over,
// what it adds or leaves], either side of the copy's date.
const CASES = [
  {
    name: 'a template install cut by the keyboard\'s going, back in the same run',
    async run(r, d) {
      const answer = await installUntilNamed(r);
      await r.unplug();
      answer();
      await r.plug(d.keyboard);
      return r;
    },
    cut: { gone: true },
  },
  {
    name: 'a template install cut by the program\'s end',
    async run(r, d) {
      await installUntilNamed(r);
      // nothing of the ended program reaches the keyboard any more
      r.bridge.respond = () => [];
      return startAgain(r, d);
    },
    cut: { gone: false },
  },
  {
    name: 'a template install cut by the keyboard\'s going, the program ended before it came back',
    async run(r, d) {
      await installUntilNamed(r);
      await r.unplug();
      await until(() => !r.page.jobs.busy(), 'the install let go');
      return startAgain(r, d);
    },
    cut: { gone: true },
  },
  { name: 'the restore of a copy of five profiles on a keyboard of two', ask: { held: 2, copied: 5, says: ['Se sobrescribirán los 2 perfiles del teclado', ' y se añadirán 3 perfiles más.'] } },
  { name: 'the restore of a copy of one profile on a keyboard of three', ask: { held: 3, copied: 1, says: ['Se sobrescribirá el primer perfil del teclado', '; los otros 2 quedan como están.'] } },
  { name: 'the restore of a copy of two profiles on a keyboard of one', ask: { held: 1, copied: 2, says: ['Se sobrescribirá el perfil del teclado', ' y se añadirá 1 perfil más.'] } },
];

for (const c of CASES) {
  test(`words that hold: ${c.name}`, async () => {
    const d = desk({ keyboard: { profiles: c.ask?.held ?? 2 } });
    let r = await openPage({ settings: true });
    await r.plug(d.keyboard);
    if (c.cut) {
      const before = names(d.keyboard);
      r = await c.run(r, d);
      const made = names(d.keyboard).at(-1);
      assert.equal(names(d.keyboard).length, before.length + 1, 'the keyboard holds the new profile');
      assert.notEqual(made, altium.name);
      const told = r.toasts().filter((t) => t.includes(HALF_DONE));
      assert.equal(told.length, 1, JSON.stringify(r.toasts()));
      assert.ok(told[0].includes(`«${made}»`), `the new profile named as the keyboard holds it: ${told[0]}`);
      assert.equal(told[0].startsWith('El teclado se desconectó antes'), c.cut.gone, told[0]);
      if (!c.cut.gone) assert.ok(told[0].startsWith('La app Teko se cerró antes'), told[0]);
    } else {
      const data = await r.page.backup.takeSnapshot(null);
      while (data.profiles.length < c.ask.copied) data.profiles.push(structuredClone(data.profiles[0]));
      data.profiles.length = c.ask.copied;
      r.loads.push({ ok: true, data, path: '/home/u/copia.json' });
      r.click(r.$('btn-backup-load'));
      await until(() => r.dialog(), 'the question');
      const [said] = r.dialog().querySelector('p').textContent.split('\n');
      const [over, rest] = said.split(' con la copia del ');
      assert.deepEqual([over, rest.slice(rest.length - c.ask.says[1].length)], c.ask.says, said);
    }
  });
}
