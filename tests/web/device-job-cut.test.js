// A device job cut short by the keyboard's going, through the page's own composition (createPage) with the
// virtual keyboard and wheel: whatever the moment of the cut, nothing of the job reaches the wheel that takes
// over, the page names the cut as the keyboard's going, and the keyboard back with its memory kept is told as
// holding the job's half-written work, unsaved until its save. The start-up at connection holds the keyboard
// until filming mode's recovery has decided; a request whose answer waits while the program is stopped does not
// fail.
import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { desk, saves, openPage, until, holdAt } from './support/device-desk.js';
import { settle } from './support/dom.js';
import { keepFilmingCopy } from './support/fake-bridge.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { JOB, cutText, waitText } = await import('../../web/src/device-jobs.js');
const { profileTemplates } = await import('../../web/src/template-library.js');

const GONE = 'El teclado ya no está conectado';
const LOST = 'El teclado se desconectó antes de guardar los últimos cambios en su memoria';
const altium = profileTemplates.find((t) => t.id === 'altium');
const names = (device) => device.model.ram.profiles.map((p) => p.name);
const flashNames = (device) => device.model.flash.profiles.map((p) => p.name);
// What a job of the keyboard's would write to a device's profiles and memory.
const JOB_WRITES = /^(SET_NAME|SET_LABEL|SET_KEYMAP|SET_ROTARY|ADD_PROFILE|ADD_PAGE|DEL_PROFILE|DEL_PAGE|OLED_CHUNK|RESET_DEFAULTS|SAVE_STATE)/;

const accept = async (r) => {
  await until(() => r.dialog(), 'the confirmation');
  r.click(r.dialog().querySelector('.is-danger, .is-default'));
};

// The keyboard holds "Oficina" and "Casa"; the wheel "Girar".
function ownDesk() {
  const d = desk();
  d.keyboard.model.ram.profiles[0].name = 'Oficina';
  d.keyboard.model.ram.profiles[1].name = 'Casa';
  d.wheel.model.ram.profiles[0].name = 'Girar';
  for (const device of [d.keyboard, d.wheel]) device.model.handle('SAVE_STATE');
  device0(d);
  return d;
}
// The logs start empty: what is counted is what the page sends.
function device0(d) {
  d.keyboard.model.log.length = 0;
  d.wheel.model.log.length = 0;
}

// `device` comes in and its start-up runs to its end; `meanwhile()` runs once it is identified.
async function comeIn(r, device, meanwhile = () => {}) {
  const generation = r.page.connection.generation();
  Object.assign(r.bridge, { device, model: device.model, port: device.port, serial: device.serial });
  r.bridge.attach(device.line ?? device.model.identificationLine());
  await settle();
  await meanwhile();
  await r.started(generation);
}


async function openLibrary(r) {
  r.page.profiles.render();
  const body = r.$('profiles-body');
  if (!body.querySelector('[data-act="library-add"]')) r.click(body.querySelector('[data-act="library"]'));
  return body.querySelector(`[data-act="library-add"][data-id="${altium.id}"]`);
}

// The jobs cut: how each starts, the text the user is told at the cut, and what holds once the keyboard is back.
const JOBS = {
  'a template install': {
    async start(r) {
      r.click(await openLibrary(r));
    },
    toldAtCut: (r) => r.toasts().some((t) => t.endsWith(`: ${GONE}`)),
    back(r, d) {
      // the new profile named as the keyboard holds it, or, cut before the page read it, as the new one at the end
      const made = names(d.keyboard).at(-1);
      const way = made === 'Casa' ? null : made === altium.name
        ? `Si «${altium.name}» está en la lista de perfiles, bórralo o vuelve a añadirlo desde la biblioteca.`
        : 'Si hay un perfil nuevo al final de la lista, bórralo o vuelve a añadirlo desde la biblioteca.';
      assert.ok(way, 'the keyboard holds the new profile');
      assert.ok(r.toasts().includes(cutText(JOB.template, r.store.deviceInfo, way)), JSON.stringify(r.toasts()));
      assert.deepEqual(r.store.profiles.map((p) => p.name), names(d.keyboard));
    },
  },
  'a backup restore': {
    async start(r) {
      const data = await r.page.backup.takeSnapshot(null);
      data.profiles[0].name = 'Copia1';
      r.loads.push({ ok: true, data, path: '/home/u/copia.json' });
      r.click(r.$('btn-backup-load'));
      await accept(r);
    },
    toldAtCut: (r) => r.toasts().includes(`No se pudo restaurar: ${GONE}`),
    back(r) {
      assert.ok(r.toasts().includes(cutText(JOB.restore, r.store.deviceInfo)), JSON.stringify(r.toasts()));
      // issue's way out: the record of the restore, with its button
      assert.equal(r.$('backup-pendiente').classList.contains('hidden'), false);
      assert.equal(r.$('btn-backup-retry').classList.contains('hidden'), false);
    },
    // its memory is left as it is, unsaved, until the user runs the restore again or discards its record
    unfinished: true,
  },
  'filming mode being turned on': {
    async start(r) {
      keepFilmingCopy(r.bridge);
      r.click(r.$('btn-rodaje-toggle'));
      await accept(r);
    },
    toldAtCut: (r) => /^No se pudo activar.*El teclado ya no está conectado/.test(r.$('rodaje-msg').textContent),
    // its own recovery puts the user's configuration back
    back(r, d) {
      assert.equal(r.page.filmingMode.filmingModeState().estado, 'apagado');
      assert.deepEqual(names(d.keyboard), ['Oficina', 'Casa']);
    },
    saved: true,
  },
};

// Where the cut falls: the line whose reply never comes, counted from the job's start.
const CUTS = {
  'at its first write': (line) => JOB_WRITES.test(line),
  'nine lines in': (line, n) => n === 9,
  'at a label': (line) => line.startsWith('SET_LABEL'),
};

describe('a job cut short by the keyboard\'s going: nothing of it reaches the wheel, and the keyboard back is told so', () => {
  for (const [jobName, job] of Object.entries(JOBS)) {
    for (const [cutName, at] of Object.entries(CUTS)) {
      test(`${jobName}, cut ${cutName}`, async () => {
        const d = ownDesk();
        const r = await openPage({ settings: true });
        await r.plug(d.keyboard);
        device0(d);
        const held = holdAt(r, at);
        await job.start(r);
        await until(() => held.reached(), 'the job under way');
        await r.unplug();
        await until(() => !r.page.jobs.busy() && job.toldAtCut(r), 'the cut named as the keyboard\'s going');
        assert.ok(!r.toasts().some((t) => t.includes('Sin respuesta')));

        // The wheel takes over: none of the job's writes, no save of the keyboard's work.
        await r.plug(d.wheel);
        await r.autosaveTime();
        await r.autosaveTime();
        assert.deepEqual(d.wheel.model.log.filter((l) => JOB_WRITES.test(l)), [], 'the wheel was sent nothing of the job');
        assert.deepEqual(names(d.wheel), ['Girar', 'Perfil2']);
        // This page's host keeps one macro list for every device: the wheel's store takes what the list gained
        // before the cut (the desktop program keeps a list per serial number), and the button says so meanwhile.
        await until(() => r.label() === 'Guardado', 'the wheel shown saved');

        // The keyboard back with its memory kept: told what was left, and nothing shown saved until it is.
        const before = saves(d.keyboard);
        await r.plug(d.keyboard);
        job.back(r, d);
        if (job.unfinished) {
          assert.equal(r.label(), 'Sin guardar');
          await r.autosaveTime();
          assert.equal(saves(d.keyboard), before, 'nothing saved over the restore that did not finish');
          r.click(r.$('btn-backup-discard'));
          await until(() => r.label() !== 'Sin guardar', 'the record discarded');
        }
        if (!job.saved) {
          assert.equal(r.label(), 'Guardando…');
          await r.autosaveTime();
          assert.equal(saves(d.keyboard), before + 1);
        }
        assert.equal(r.label(), 'Guardado');
        assert.deepEqual(flashNames(d.keyboard), names(d.keyboard));
      });
    }
  }

  test('a template install cut while the PC writes its macros: the rest of it never reaches the wheel', async () => {
    const d = ownDesk();
    const r = await openPage({ settings: true });
    await r.plug(d.keyboard);
    device0(d);
    // the macro list written to the PC's configuration waits
    const setConfig = r.bridge.setConfig;
    let open = null;
    r.bridge.setConfig = (patch) => (patch?.macros && !open
      ? new Promise((resolve) => { open = () => resolve(setConfig(patch)); })
      : setConfig(patch));
    await JOBS['a template install'].start(r);
    await until(() => open, 'the macros being written on the PC');
    await r.unplug();
    assert.ok(r.toasts().includes(LOST), JSON.stringify(r.toasts()));
    // the wheel is in before the install goes on
    await comeIn(r, d.wheel, async () => {
      open();
      await settle();
    });
    await r.autosaveTime();
    assert.deepEqual(d.wheel.model.log.filter((l) => JOB_WRITES.test(l) || /^(SET_MACRO|TRUNC_MACRO|CLEAR_MACRO)/.test(l)), []);
    assert.deepEqual(names(d.wheel), ['Girar', 'Perfil2']);
    assert.equal(r.store.dirty, false);
  });
});

describe('the start-up at connection holds the keyboard until filming mode\'s recovery has decided', () => {
  // Where the start-up is when a factory reset is asked for, and the text refusing it.
  const WINDOWS = {
    'reading the keyboard': { at: (line) => line.startsWith('GET_HASH'), told: waitText(JOB.startup) },
    'filming mode being put back': { at: (line) => line.startsWith('SET_NAME'), told: waitText(JOB.filmingOff) },
  };
  for (const [when, w] of Object.entries(WINDOWS)) {
    test(`a factory reset asked while ${when} is refused with the reason and never runs in between`, async () => {
      const d = ownDesk();
      const r = await openPage({ settings: true });
      await r.plug(d.keyboard);
      // Filming mode was being turned off when the keyboard went: its copy is the user's configuration.
      const text = JSON.stringify(await r.page.backup.takeSnapshot(null, { completo: true }));
      keepFilmingCopy(r.bridge, text);
      const hash = createHash('sha256').update(text, 'utf8').digest('hex');
      await r.page.config.patch({ rodaje: { activo: false, estado: 'desactivando', hash, ts: 1, error: null, teclado: 'KB1', operacion: 'desactivar' } });
      await r.unplug();
      d.keyboard.model.ram.profiles.forEach((p, i) => { p.name = `Grabar${i + 1}`; });
      device0(d);

      const held = holdAt(r, w.at);
      await comeIn(r, d.keyboard, async () => {
        await until(() => held.reached(), 'the start-up under way');
        r.click(r.$('btn-factory-reset'));
        await settle();
        assert.equal(r.dialog(), null, 'nothing asked');
        assert.ok(r.toasts().includes(w.told), JSON.stringify(r.toasts()));
        held.open();
      });
      assert.deepEqual(d.keyboard.model.log.filter((l) => l.startsWith('RESET')), []);
      assert.equal(r.page.filmingMode.filmingModeState().estado, 'apagado');
      assert.deepEqual(names(d.keyboard), ['Oficina', 'Casa']);
      assert.equal(r.label(), 'Guardado');
    });
  }
});

test('an answer waiting while the program was stopped is read, and the install goes on to its end', async () => {
  const d = ownDesk();
  const r = await openPage({ settings: true });
  await r.plug(d.keyboard);
  const held = holdAt(r, (line) => line.startsWith('SET_LABEL'));
  let stopped = 0;
  const clock = performance.now.bind(performance);
  mock.method(performance, 'now', () => clock() + stopped);
  try {
    await JOBS['a template install'].start(r);
    await until(() => held.reached(), 'a label written');
    // Ten seconds stopped: the request's timer is run first on the return, its answer right after.
    stopped += 10_000;
    mock.timers.tick(4000);
    held.open();
    await until(() => !r.page.jobs.busy() && r.bridge.inFlight === 0, 'the install\'s end');
  } finally {
    performance.now.mock.restore();
  }
  assert.ok(r.toasts().some((t) => / añadido/.test(t)), JSON.stringify(r.toasts()));
  assert.ok(names(d.keyboard).includes(altium.name));
});
