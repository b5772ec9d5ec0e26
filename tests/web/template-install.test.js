// Template installation against the in-memory virtual keyboard: the exact lines of a page, the progress, the
// page limit checked before anything is sent, shared sequence macros, knob and scroll rules, and the panel's add
// flow with its messages.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { syncRig } from './support/sync-rig.js';
import { createTemplateInstaller, profileTemplates, sequenceActions } from '../../web/src/template-install.js';
import { createTemplates } from '../../web/src/services/templates.js';
import { createMacros } from '../../web/src/services/macros.js';
import { memoryConfig } from './support/macro-rig.js';
import { FakeClock } from './support/fake-clock.js';
import { createDeviceJobs, JOB } from '../../web/src/device-jobs.js';

const byId = (id) => profileTemplates.find((t) => t.id === id);

// The page's macro service (the real macro model) over the same virtual keyboard, its configuration in memory.
async function rig(modelOptions = {}, initial = []) {
  const r = await syncRig(modelOptions);
  await r.sync.syncProfiles();
  const config = memoryConfig({ macros: structuredClone(initial) });
  const macros = createMacros(config, { state: r.state, client: r.client, timers: new FakeClock(), log: { info() {} } });
  // As at the start-up: nothing of a macro is written to a keyboard before its store has been read.
  await macros.syncMacroStore();
  const installer = createTemplateInstaller({ client: r.client, sync: r.sync, icons: r.cache, state: r.state, macros });
  return { ...r, installer, macros, config };
}

const PAGE_COMMANDS = /^(SET_LABEL|SET_KEYMAP|SET_ROTARY|SET_PSCROLL):/;

describe('installing', () => {
  test('LTspice into profile 1: its page lines exactly, in order, with 33, 67 and 100 %', async () => {
    const r = await rig();
    const progress = [];
    const index = await r.installer.installTemplate(byId('ltspice'), (t) => progress.push(t));
    assert.equal(index, 1);
    const labels = ['WIRE', 'COMP', 'NETLBL', 'RES', 'CAP', 'IND', 'UNDO', 'ROTATE', 'REDO', 'GND', 'DIODE', 'SPICE', 'TEXT', 'MOVE',
      'DRAG', 'DUPL', 'MIRROR', 'DELETE', 'FIT', 'SAVE'];
    const keys = '0:60 0:59 0:61 0:21 0:6 0:15 0:66 1:21 2:66 0:0 0:10 0:0 0:7 0:22 0:23 0:64 0:65 0:63 1:8 0:62 0:44 0:0 1:22 0:0'.split(' ');
    const knobs = '1:0:7 1:0:8 1:0:9 3:0:0 3:0:0 2:0:44 3:0:0 3:0:0'.split(' ');
    const expected = [
      ...labels.map((l, i) => `SET_LABEL:1:${i}:${l}`),
      ...keys.map((k, i) => `SET_KEYMAP:1:${i}:${k}`),
      ...[...knobs, ...knobs].map((k, i) => `SET_ROTARY:1:${i}:${k}`),
      'SET_PSCROLL:1:0:21:0', 'SET_PSCROLL:1:1:21:0',
    ];
    const sent = r.sent();
    const pageLines = sent.filter((l) => PAGE_COMMANDS.test(l));
    assert.deepEqual(pageLines, expected);
    const first = sent.indexOf(expected[0]);
    assert.deepEqual(sent.slice(first, first + 62), expected, 'nothing in between');
    const order = ['ADD_PROFILE', 'SET_NAME:1:LTspice', 'SET_PROFILE:1', expected[0], 'SET_PAGE:0'].map((l) => sent.indexOf(l));
    assert.ok(order.every((v, i) => v >= 0 && (i === 0 || v > order[i - 1])), `${order} in\n${sent.join('\n')}`);
    assert.ok(sent.lastIndexOf('GET_STATE') > sent.indexOf('SET_PAGE:0'), 'read again at the end');
    assert.deepEqual(progress, ['Creando el perfil…', 'Página 1 de 1… (33 %)', 'Página 1 de 1… (67 %)', 'Página 1 de 1… (100 %)']);
    const profile = r.model.ram.profiles[1];
    assert.equal(profile.name, 'LTspice');
    assert.deepEqual(profile.pages[0].labels, labels);
    assert.equal(r.store.profiles[1].name, 'LTspice');
    assert.equal(r.store.dirty, true);
  });

  test('a template with more pages than the firmware allows is refused before any line', async () => {
    const r = await rig({ maxPages: 2 });
    const before = r.sent().length;
    await assert.rejects(r.installer.installTemplate(byId('vscode')), { message: 'Este perfil trae 3 páginas y el firmware admite 2' });
    assert.equal(r.sent().length, before);
  });

  test('a full keyboard and a missing keyboard are refused', async () => {
    const r = await rig({ maxProfiles: 1 });
    await assert.rejects(r.installer.installTemplate(byId('ltspice')), { message: 'El teclado admite como máximo 1 perfiles' });
    r.store.connected = false;
    await assert.rejects(r.installer.installTemplate(byId('ltspice')), { message: 'Teclado no conectado' });
  });

  test('two pages: each reports 33, 67 and 100 % and is written on its own page', async () => {
    const r = await rig();
    const progress = [];
    await r.installer.installTemplate(byId('kicad'), (t) => progress.push(t));
    assert.deepEqual(progress.slice(1), ['Página 1 de 2… (33 %)', 'Página 1 de 2… (67 %)', 'Página 1 de 2… (100 %)',
      'Página 2 de 2… (33 %)', 'Página 2 de 2… (67 %)', 'Página 2 de 2… (100 %)']);
    const pages = r.model.ram.profiles[1].pages;
    assert.equal(pages.length, 2);
    assert.deepEqual([pages[0].labels[0], pages[1].labels[0]], ['CABLE', 'PISTA']);
    assert.ok(r.sent().includes('ADD_PAGE:1:0'));
  });
});

describe('sequences become shared macros', () => {
  const seqC = { modifier: 1, keycode: 4 };
  const del = { modifier: 0, keycode: 76 };

  const slotOf = (r, id) => r.model.ram.macros[id].map((x) => [x.type, x.a, x.b, x.repeat, x.gap]);

  test('one macro per distinct sequence, shared by keys, pages and installations, each in its keyboard slot', async () => {
    const r = await rig({ maxProfiles: 8 });
    await r.installer.installTemplate(byId('altium'));
    const distinct = new Set(byId('altium').pages.flatMap((p) => p.keys.filter((k) => k.sequence).map((k) => JSON.stringify(k.sequence))));
    assert.equal(r.macros.macroList.length, distinct.size);
    assert.equal(r.config.writes.filter((w) => 'macros' in w).length, 1, 'the PC\'s list is written once for all the new macros');
    assert.deepEqual(r.config.doc.macros.map((m) => m.id), r.macros.macroList.map((m) => m.id));
    // "p,p" places a part in the schematic and a pad in the PCB: one macro for both keys
    const pp = r.macros.macroList.find((m) => JSON.stringify(m.actions) === JSON.stringify(sequenceActions([{ modifier: 0, keycode: 19 }, { modifier: 0, keycode: 19 }])));
    const pages = r.model.ram.profiles[1].pages;
    assert.deepEqual(pages[0].keys[1], [251, pp.id]);
    assert.deepEqual(pages[1].keys[2], [251, pp.id]);
    assert.equal(pp.name, undefined);
    assert.deepEqual(pp.actions, [{ type: 'hotkey', modifier: 0, keycode: 19 }, { type: 'delay', ms: 50 }, { type: 'hotkey', modifier: 0, keycode: 19 }]);
    // every sequence is in the keyboard's own slot before its key was written
    for (const m of r.macros.macroList) assert.deepEqual(r.model.ram.macros[m.id].length, m.actions.length, `slot ${m.id}`);
    assert.deepEqual(slotOf(r, pp.id), [[2, 0, 19, 1, 0], [1, 50, 0, 1, 0], [2, 0, 19, 1, 0]]);
    const sent = r.sent();
    assert.ok(sent.indexOf(`MACRO_TRUNC:${pp.id}:3`) < sent.indexOf(`SET_KEYMAP:1:1:251:${pp.id}`));

    const count = r.macros.macroList.length;
    const a = await r.installer.sequenceMacroId([seqC, del]);
    const b = await r.installer.sequenceMacroId([seqC, del]);
    assert.equal(a, b);
    assert.equal(r.macros.macroList.length, count + 1);
  });

  test('a test template\'s sequence key plays from the keyboard\'s slot, without the PC', async () => {
    const r = await rig({ maxProfiles: 8, maxPages: 4 });
    const template = byId('test-kicad');
    // its sequence sits on the fourth page, on the SUPER layer of key 6
    const at = template.pages.flatMap((p, g) => p.keys.map((k, slot) => ({ g, slot, k }))).find((x) => x.k.sequence);
    const index = await r.installer.installTemplate(template);
    r.model.handle(`SET_PROFILE:${index}`);
    r.model.handle(`SET_PAGE:${at.g}`);
    r.model.runtime.superActive = at.slot >= 12;
    const lines = r.model.keyEvent((at.slot % 12) + 1, true);
    assert.ok(!lines.some((l) => l.startsWith('MACRO:')), lines.join(' '));
    const id = r.model.ram.profiles[index].pages[at.g].keys[at.slot][1];
    assert.deepEqual(r.model.macroRuns.map((x) => x.slot), [id]);
    assert.equal(r.model.macroRuns[0].steps.length, at.k.sequence.length * 2 - 1);
  });

  test('an edited or named macro with the same keystrokes is not reused', async () => {
    const steps = sequenceActions([seqC, del]);
    const edited = structuredClone(steps);
    edited[0].count = 3;
    const r = await rig({}, [{ id: 1, actions: edited }, { id: 2, name: 'Mía', actions: steps }, { id: 4, actions: steps }]);
    await r.macros.loadMacros();
    assert.equal(await r.installer.sequenceMacroId([seqC, del]), 4);
    const r2 = await rig({}, [{ id: 1, actions: edited }, { id: 2, name: 'Mía', actions: steps }]);
    await r2.macros.loadMacros();
    assert.equal(await r2.installer.sequenceMacroId([seqC, del]), 3);
    assert.deepEqual(r2.config.doc.macros.map((m) => m.id), [1, 2, 3]);
    assert.equal(slotOf(r2, 3).length, 3);
  });

  test('sequences needing more ids than a key can run free: refused before any line, nothing made; a macro above 255 is not used', async () => {
    const template = byId('altium');
    const distinct = [...new Set(template.pages.flatMap((p) => p.keys.filter((k) => k.sequence).map((k) => JSON.stringify(k.sequence))))]
      .map((text) => sequenceActions(JSON.parse(text)));
    const listOf = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => ({ id: from + i, name: `M${from + i}`, actions: [] }));
    const n = distinct.length;
    const refusal = `sus secuencias necesitan ${n} macros nuevas y no quedan tantos números libres (una tecla solo puede usar las macros de número hasta el 255): borra alguna que no uses`;
    const cases = [
      { name: 'a list 1–255', list: listOf(1, 255), refused: refusal },
      { name: `one id short`, list: listOf(1, 256 - n), refused: refusal },
      // one of its sequences made already, but at 300: a key cannot run it
      { name: 'its first sequence at 300', list: [...listOf(1, 256 - n), { id: 300, actions: distinct[0] }], refused: refusal },
      { name: 'room for them all', list: listOf(1, 255 - n), made: Array.from({ length: n }, (_, i) => 256 - n + i) },
    ];
    for (const c of cases) {
      const r = await rig({ maxProfiles: 8 }, c.list);
      const before = r.sent().length;
      const ids = c.list.map((m) => m.id);
      if (c.refused) {
        await assert.rejects(r.installer.installTemplate(template), { message: c.refused }, c.name);
        assert.deepEqual(r.sent().slice(before), [], c.name);
        assert.deepEqual(r.config.doc.macros.map((m) => m.id), ids, c.name);
        assert.deepEqual(r.macros.macroList.map((m) => m.id), ids, c.name);
      } else {
        await r.installer.installTemplate(template);
        assert.deepEqual(r.config.doc.macros.map((m) => m.id), [...ids, ...c.made], c.name);
        assert.ok(!r.sent().some((l) => l === 'ERR:RANGE'), c.name);
        const bound = r.model.ram.profiles[1].pages.flatMap((p) => p.keys).filter(([m]) => m === 251).map(([, k]) => k);
        assert.deepEqual([...new Set(bound)].sort((a, b) => a - b), c.made, c.name);
      }
    }
  });

  test('a macro the keyboard refuses still binds the key (the PC runs it) and leaves no half-written slot', async () => {
    const r = await rig();
    r.model.failCommand('SET_MACRO_STEP', '1:1:');
    await r.installer.writeTemplatePage(0, { labels: [], keys: [{ sequence: [seqC, del] }], rotary: [], scroll: [] });
    assert.deepEqual(r.model.ram.profiles[0].pages[0].keys[0], [251, 1]);
    assert.equal(r.macros.macroList.length, 1);
    assert.deepEqual(slotOf(r, 1), []);
  });
});

test('knobs of type 0 are written; a scroll setting of 0 detents is skipped', async () => {
  const r = await rig();
  const page = {
    labels: [], keys: [],
    rotary: [{ type: 0, modifier: 0, keycode: 0 }, { type: 5, modifier: 0, keycode: 0 }],
    scroll: [{ detentsPerRev: 0, invert: false }, { detentsPerRev: 15, invert: true }],
  };
  let ticks = 0;
  await r.installer.writeTemplatePage(0, page, () => ticks++);
  const sent = r.sent();
  assert.deepEqual(sent.filter((l) => l.startsWith('SET_ROTARY')), ['SET_ROTARY:0:0:0:0:0', 'SET_ROTARY:0:1:5:0:0']);
  assert.deepEqual(sent.filter((l) => l.startsWith('SET_PSCROLL')), ['SET_PSCROLL:0:1:15:1']);
  assert.equal(sent.filter((l) => l.startsWith('SET_LABEL:0:')).length, 20);
  assert.equal(sent.filter((l) => l.startsWith('SET_KEYMAP:0:')).length, 24);
  assert.equal(ticks, 3);
});

describe('the panel', () => {
  async function panelRig(modelOptions = {}, addRulesFor = async () => 0, jobs = undefined) {
    const r = await rig(modelOptions);
    const toasts = [];
    const calls = [];
    const { libraryAdd, templatePanel } = createTemplates({
      installer: r.installer, state: r.state, toast: (t, kind = 'success') => toasts.push([kind, t]),
      addRulesFor: async (...args) => { calls.push(args); return addRulesFor(...args); },
      syncProfiles: () => r.sync.syncProfiles(),
      jobs,
    });
    const st = { busy: false, libraryMsg: null, editingProfile: 0 };
    let renders = 0;
    const ctx = { st, render: () => renders++, commitRename: () => calls.push(['rename']) };
    return { ...r, toasts, calls, st, ctx, renders: () => renders, libraryAdd, templatePanel };
  }

  test('"windows" adds no rule: "Windows añadido"; an application with rules says it switches alone', async () => {
    const p = await panelRig({}, async (processes) => processes.length);
    await p.libraryAdd(p.ctx, 'windows');
    assert.deepEqual(p.toasts, [['success', 'Windows añadido']]);
    assert.deepEqual(p.calls, [['rename'], [[], 1]]);
    assert.equal(p.st.editingProfile, 1);
    assert.deepEqual([p.st.busy, p.st.libraryMsg], [false, null]);
    await p.libraryAdd(p.ctx, 'kicad');
    assert.deepEqual(p.toasts[1], ['success', 'KiCad añadido; se pondrá solo al abrir el programa']);
    await p.libraryAdd(p.ctx, 'nope');
    assert.equal(p.toasts.length, 2);
  });

  test('a refused line: "No se pudo añadir {app}: {err}" and the profiles read again', async () => {
    const p = await panelRig();
    const handle = p.model.handle.bind(p.model);
    p.model.handle = (line) => (line.startsWith('ADD_PAGE:') ? ['ERR:MAX'] : handle(line));
    const reads = p.sent().filter((l) => l === 'GET_STATE').length;
    await p.libraryAdd(p.ctx, 'kicad');
    assert.deepEqual(p.toasts, [['error', 'No se pudo añadir KiCad: El teclado ha rechazado una página nueva en el perfil 2 (ERR:MAX)']]);
    assert.ok(p.sent().filter((l) => l === 'GET_STATE').length > reads + 1);
    assert.equal(p.store.profiles.length, 2, 'what was created stays');
    assert.equal(p.st.busy, false);
  });

  test('markup: groups, pills, "Ya está", escaping, and disabled buttons on a full keyboard', async () => {
    const p = await panelRig({ maxProfiles: 2 });
    let html = p.templatePanel({ st: p.st });
    assert.equal((html.match(/data-act="library-add"/g) ?? []).length, 24);
    assert.deepEqual([...html.matchAll(/<h4>([^<]*)<\/h4>/g)].map((m) => m[1]), ['Ingeniería', 'Programación', 'Office', 'Creativos', 'Pruebas']);
    assert.match(html, /Navegador \(Chrome, Edge, Firefox\) <b>Web<\/b>/);
    assert.doesNotMatch(html, /Ya está/);
    assert.doesNotMatch(html, /disabled/);
    await p.libraryAdd(p.ctx, 'ltspice');
    html = p.templatePanel({ st: p.st });
    assert.equal((html.match(/Ya está/g) ?? []).length, 1);
    assert.equal((html.match(/disabled/g) ?? []).length, 24);
    assert.match(html, /El teclado ya tiene 2 perfiles: borra alguno para añadir otro\./);
    p.st.libraryMsg = 'LTspice: <b>';
    assert.match(p.templatePanel({ st: p.st }), /id="library-status">LTspice: &lt;b&gt;</);
  });

  // The page's device jobs; hold(what, background) takes the device until the answer's release() is called.
  function heldJobs() {
    const told = [];
    const jobs = createDeviceJobs({ tell: (text) => told.push(text) });
    const hold = (what, background) => {
      let release = () => {};
      const over = new Promise((resolve) => { release = resolve; });
      jobs.run(what, () => over, { background, wait: true });
      return release;
    };
    return { jobs, told, hold };
  }

  test('a template added while the keyboard is being read waits saying so, and is added once the read ends', async () => {
    const { jobs, told, hold } = heldJobs();
    const p = await panelRig({}, async () => 0, jobs);
    // The macros brought up to date at connection: a job of the page's own, waited for.
    const release = hold(JOB.macros, true);
    const before = p.sent().length;
    const added = p.libraryAdd(p.ctx, 'windows');
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(p.st.libraryMsg, 'Esperando a que termine la puesta al día de las macros…');
    assert.deepEqual(p.sent().slice(before), [], 'nothing of the template sent while it waits');
    assert.deepEqual([told, p.toasts], [[], []]);
    release();
    await added;
    assert.deepEqual(p.toasts, [['success', 'Windows añadido']]);
    assert.equal(p.store.profiles.at(-1).name, 'Windows');
    assert.equal(p.st.libraryMsg, null);
  });

  test('while a job of the user\'s holds the keyboard "Añadir" is drawn disabled, naming it; one of the page\'s own leaves it usable', async () => {
    const { jobs, hold } = heldJobs();
    const p = await panelRig({}, async () => 0, jobs);
    const adds = () => [...p.templatePanel({ st: p.st }).matchAll(/<button [^>]*data-act="library-add"[^>]*>/g)].map((m) => m[0]);
    const release = hold(JOB.restore, false);
    const drawn = adds();
    assert.equal(drawn.length, 24);
    assert.ok(drawn.every((b) => / disabled/.test(b) && b.includes('title="Espera a que termine de restaurarse la copia"')), drawn[0]);
    release();
    for (let i = 0; i < 5 && jobs.busy(); i++) await new Promise((resolve) => setImmediate(resolve));
    const releaseOwn = hold(JOB.macros, true);
    assert.ok(adds().every((b) => !/disabled|title=/.test(b)), adds()[0]);
    releaseOwn();
  });
});
