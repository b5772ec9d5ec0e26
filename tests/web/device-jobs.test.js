// One device job at a time, through the page's own composition (createPage) with the virtual keyboard and
// wheel: while filming mode is being turned off, a backup is being restored or a template installed, a factory
// reset, another restore, a template install or a device switch asked for is refused with a text naming the job
// that runs (or its button is disabled by the card that runs it), and none of its lines reaches any device;
// the first job ends as if alone.
import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { desk, openPage, until, holdAt } from './support/device-desk.js';
import { settle } from './support/dom.js';
import { keepFilmingCopy } from './support/fake-bridge.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { JOB, JOB_RECORD_KEY, REFUSED, closedText, createDeviceJobs, cutText, noteText, waitText } = await import('../../web/src/device-jobs.js');
const { mergeConfig } = await import('../../web/src/page-config.js');
const { profileTemplates } = await import('../../web/src/template-library.js');

// The two smallest templates: the first job installs one, the second asks for the other.
const [templateA, templateB] = [...profileTemplates].sort((a, b) => a.pages.length - b.pages.length);
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const names = (device) => device.model.ram.profiles.map((p) => p.name);
const body = (r) => r.$('profiles-body');
const accept = async (r) => {
  await until(() => r.dialog(), 'the confirmation');
  r.click(r.dialog().querySelector('.is-danger, .is-default'));
};

// The reply to the first line matching `pattern` is held until open(): the job that sent it waits there.
const gate = (r, pattern) => holdAt(r, (line) => pattern.test(line));

async function openLibrary(r) {
  r.page.profiles.render();
  if (!body(r).querySelector('[data-act="library-add"]')) r.click(body(r).querySelector('[data-act="library"]'));
}
const libraryAdd = (r, template) => body(r).querySelector(`[data-act="library-add"][data-id="${template.id}"]`);

// The keyboard holds "Oficina" and "Casa".
function ownDesk() {
  const d = desk();
  d.keyboard.model.ram.profiles[0].name = 'Oficina';
  d.keyboard.model.ram.profiles[1].name = 'Casa';
  return d;
}

// The jobs running first: how each starts, which buttons of the second jobs are disabled while it runs (by its
// own card, or because the backup card's and the template library's buttons follow any job holding the keyboard),
// and what the keyboard holds once it is over.
const FIRST = {
  'filming mode being turned off': {
    what: JOB.filmingOff,
    disables: ['another restore', 'a template install'],
    // Filming mode is on: the user's configuration is the filming copy, the keyboard holds other profiles.
    async prepare(r, d) {
      const text = JSON.stringify(await r.page.backup.takeSnapshot(null, { completo: true }));
      keepFilmingCopy(r.bridge, text);
      const hash = createHash('sha256').update(text, 'utf8').digest('hex');
      await r.page.config.patch({ rodaje: { activo: true, estado: 'activo', hash, ts: 1, error: null, teclado: 'KB1', operacion: null } });
      d.keyboard.model.ram.profiles.forEach((p, i) => { p.name = `Grabar${i + 1}`; });
      await r.page.sync.syncProfiles();
      await r.page.filmingMode.loadFilmingState();
      assert.equal(r.store.rodajeActivo, true);
    },
    async start(r) {
      r.click(r.$('btn-rodaje-toggle'));
      await accept(r);
    },
    check(r, d) {
      assert.equal(r.page.filmingMode.filmingModeState().estado, 'apagado');
      assert.deepEqual(names(d.keyboard), ['Oficina', 'Casa']);
      assert.deepEqual(r.store.profiles.map((p) => p.name), ['Oficina', 'Casa']);
      assert.equal(r.label(), 'Guardado');
      assert.equal(r.$('btn-save-flash').disabled, false);
    },
  },
  'a backup restore': {
    what: JOB.restore,
    disables: ['a factory reset', 'another restore', 'a template install'],
    async prepare(r) {
      const data = await r.page.backup.takeSnapshot(null);
      data.profiles[0].name = 'Copia1';
      data.profiles[1].name = 'Copia2';
      r.loads.push({ ok: true, data, path: '/home/u/copia.json' });
    },
    async start(r) {
      r.click(r.$('btn-backup-load'));
      await accept(r);
    },
    check(r, d) {
      assert.deepEqual(names(d.keyboard), ['Copia1', 'Copia2']);
    },
  },
  'a template install': {
    what: JOB.template,
    disables: ['a template install', 'another restore'],
    async start(r) {
      await openLibrary(r);
      r.click(libraryAdd(r, templateA));
    },
    check(r, d) {
      assert.deepEqual(names(d.keyboard), ['Oficina', 'Casa', templateA.name]);
    },
  },
};

// The jobs asked for while the first runs: the button the user presses (none for the switch, which the live
// view's table and the settings list both ask of the dashboard), whether that button, disabled, names the job
// holding the keyboard in its tooltip, and the lines that would be theirs.
const SECOND = {
  'a factory reset': {
    button: (r) => r.$('btn-factory-reset'),
    lines: /^RESET_DEFAULTS/,
  },
  'another restore': {
    async prepare(r) {
      const data = await r.page.backup.takeSnapshot(null);
      data.profiles[0].name = 'Otra1';
      r.loads.push({ ok: true, data, path: '/home/u/otra.json' });
    },
    button: (r) => r.$('btn-backup-load'),
    names: true,
    lines: /^SET_NAME:\d+:Otra1/,
  },
  'a template install': {
    prepare: (r) => openLibrary(r),
    button: (r) => libraryAdd(r, templateB),
    names: true,
    lines: new RegExp(`^SET_NAME:\\d+:${escaped(templateB.name)}`),
  },
  'a device switch': {
    // The bridge would take the wheel, were the switch let through; its lines are the wheel's.
    async ask(r, d) {
      r.bridge.selectDevice = async (port) => {
        if (port !== d.wheel.port) return false;
        Object.assign(r.bridge, { device: d.wheel, model: d.wheel.model, port, serial: d.wheel.serial });
        setImmediate(() => r.bridge.attach(d.wheel.line));
        return true;
      };
      assert.equal(await r.page.dashboard.cambiarAparato(d.wheel.port), false);
    },
  },
};

describe('a job asked for while another holds the keyboard is refused, and the lines never mix', () => {
  for (const [firstName, first] of Object.entries(FIRST)) {
    for (const [secondName, second] of Object.entries(SECOND)) {
      test(`${firstName}; ${secondName} asked meanwhile`, async () => {
        const d = ownDesk();
        const r = await openPage({ settings: true });
        await r.plug(d.keyboard);
        await first.prepare?.(r, d);
        const mark = d.keyboard.model.log.length;
        const held = gate(r, /^SET_NAME:/);
        await first.start(r);
        await until(() => held.reached(), 'the first job under way');

        await second.prepare?.(r, d);
        const disabled = first.disables.includes(secondName);
        if (second.ask) {
          await second.ask(r, d);
        } else {
          const button = second.button(r);
          assert.ok(button, 'the button is there');
          assert.equal(button.disabled, disabled, 'disabled exactly while the job running refuses it');
          if (disabled && second.names) assert.equal(button.title, waitText(first.what));
          r.click(button);
        }
        await settle();
        assert.ok(!r.dialog(), 'nothing asked about the second job');
        if (!disabled) assert.ok(r.toasts().includes(waitText(first.what)), JSON.stringify(r.toasts()));

        held.open();
        await until(() => !r.page.jobs.busy() && r.bridge.inFlight === 0 && r.page.client.pendingCount() === 0, 'the first job\'s end');
        if (second.lines) assert.deepEqual(d.keyboard.model.log.slice(mark).filter((l) => second.lines.test(l)), []);
        assert.deepEqual(d.wheel.model.log, [], 'the wheel was sent nothing');
        assert.equal(r.store.deviceInfo?.port, d.keyboard.port, 'the keyboard stays in use');
        first.check(r, d);
      });
    }
  }
});

describe('filming mode cut short while being turned off', () => {
  const filming = FIRST['filming mode being turned off'];
  const CUTS = {
    'the keyboard refuses a line': {
      async cut(r, d) {
        d.keyboard.model.failCommand('SET_NAME', '1:', { times: 1 });
        await filming.start(r);
        await until(() => r.page.filmingMode.filmingModeState().estado === 'error' && !r.page.jobs.busy(), 'the failure');
      },
      // the way out: "Restaurar mi configuración"
      async wayOut(r) {
        assert.equal(r.$('btn-rodaje-retry').disabled, false);
        r.click(r.$('btn-rodaje-retry'));
      },
    },
    'the keyboard is unplugged': {
      async cut(r) {
        const held = gate(r, /^SET_NAME:1:/);
        await filming.start(r);
        await until(() => held.reached(), 'the restore under way');
        await r.unplug();
        await until(() => r.page.filmingMode.filmingModeState().estado === 'error' && !r.page.jobs.busy(), 'the failure');
      },
      // plugged back, the restore is run again by itself
      wayOut: (r, d) => r.plug(d.keyboard),
    },
  };
  for (const [how, c] of Object.entries(CUTS)) {
    test(`${how}: an error saying so with a way out, then off with the page, the keyboard and the save button agreeing`, async () => {
      const d = ownDesk();
      const r = await openPage({ settings: true });
      await r.plug(d.keyboard);
      await filming.prepare(r, d);
      await c.cut(r, d);
      // Not off: nothing offers to turn it on, the save button keeps saying why it saves nothing.
      assert.ok(r.$('btn-rodaje-toggle').classList.contains('hidden'));
      assert.equal(r.$('btn-rodaje-retry').classList.contains('hidden'), false);
      assert.match(r.$('rodaje-msg').textContent, /No se pudo restaurar/);
      assert.equal(r.label(), 'Modo grabación');
      assert.equal(r.$('btn-save-flash').disabled, true);
      // What the page lists is what the keyboard holds.
      if (r.store.connected) assert.deepEqual(r.store.profiles.map((p) => p.name), names(d.keyboard));

      await c.wayOut(r, d);
      await until(() => r.page.filmingMode.filmingModeState().estado === 'apagado' && !r.page.jobs.busy() && r.bridge.inFlight === 0, 'filming mode off');
      filming.check(r, d);
      assert.equal(r.$('btn-rodaje-toggle').classList.contains('hidden'), false);
      assert.equal(r.$('btn-rodaje-toggle').textContent, 'Activar el modo grabación');
    });
  }
});

// The holder alone, over a session of its own: {ended, onEnd(fn)} as the connection's.
function session() {
  const ends = new Set();
  return {
    ended: false,
    onEnd(fn) {
      ends.add(fn);
      return () => ends.delete(fn);
    },
    end() {
      this.ended = true;
      for (const fn of ends) fn();
    },
  };
}

describe('the device is let go', () => {
  // How the first job ends, each with the promise it was running on.
  const ENDINGS = {
    'it ends well': async (job) => job.finish(),
    'it fails': async (job) => {
      job.fail(new Error('el teclado no respondió'));
      await assert.rejects(job.run);
    },
    'its device goes while it still runs': async (job, own) => own.end(),
  };
  for (const [how, end] of Object.entries(ENDINGS)) {
    test(`when ${how}: the next job runs at once`, async () => {
      let own = session();
      const told = [];
      const jobs = createDeviceJobs({ session: () => own, tell: (t) => told.push(t) });
      const job = {};
      job.run = jobs.run(JOB.restore, () => new Promise((resolve, reject) => Object.assign(job, { finish: resolve, fail: reject })));
      assert.equal(await jobs.run(JOB.factoryReset, async () => 'hecho'), REFUSED);
      assert.deepEqual(told, [waitText(JOB.restore)]);
      const first = own;
      own = session();
      await end(job, first);
      assert.equal(jobs.busy(), null);
      assert.equal(await jobs.run(JOB.factoryReset, async () => 'hecho'), 'hecho');
      assert.equal(told.length, 1);
    });
  }

  test('a job that waits runs whole after the one holding the device, and not at all once its device went', async () => {
    let own = session();
    const jobs = createDeviceJobs({ session: () => own });
    const order = [];
    let finish;
    const first = jobs.run(JOB.restore, async () => {
      order.push('restore starts');
      await new Promise((resolve) => { finish = resolve; });
      order.push('restore ends');
    });
    const waiting = jobs.run(JOB.macros, async () => order.push('macros'), { wait: true });
    await settle();
    assert.deepEqual(order, ['restore starts']);
    finish();
    await Promise.all([first, waiting]);
    assert.deepEqual(order, ['restore starts', 'restore ends', 'macros']);

    const gone = own;
    jobs.run(JOB.restore, () => new Promise(() => {}));
    const dropped = jobs.run(JOB.macros, async () => order.push('macros again'), { wait: true });
    own = session();
    gone.end();
    assert.equal(await dropped, REFUSED);
    assert.equal(order.at(-1), 'macros');
  });

  test('a job the user asks for while one of the page\'s own holds the device waits for it instead of being refused', async () => {
    const told = [];
    const jobs = createDeviceJobs({ session: () => session(), tell: (t) => told.push(t) });
    const order = [];
    let finish;
    const own = jobs.run(JOB.macros, async () => {
      order.push('macros start');
      await new Promise((resolve) => { finish = resolve; });
      order.push('macros end');
    }, { background: true });
    assert.equal(jobs.refuse(), false);
    const asked = jobs.run(JOB.factoryReset, async () => order.push('reset'));
    await settle();
    assert.deepEqual(order, ['macros start']);
    finish();
    await Promise.all([own, asked]);
    assert.deepEqual(order, ['macros start', 'macros end', 'reset']);
    assert.deepEqual(told, []);
  });
});

describe('a job writing a keyboard is noted in the configuration while it runs', () => {
  // The session of a keyboard known by `key` at /dev/ttyACM0; end() is its going.
  function keyboardSession(key) {
    const ends = new Set();
    return {
      info: { port: '/dev/ttyACM0', device: 'DALU_V4' }, key, ended: false,
      onEnd(fn) { ends.add(fn); return () => ends.delete(fn); },
      end() { this.ended = true; for (const fn of [...ends]) fn(); },
    };
  }
  // noted: the job gets a note; cut: the keyboard goes while it runs; kept: its note outlives it.
  const CASES = [
    { name: 'a template install on a keyboard known by its serial number, until it ends', what: JOB.template, key: 'KB1', noted: true, cut: false, kept: false },
    { name: 'a menu knob change cut short by the keyboard\'s going, kept for its return', what: JOB.menuKnob, key: 'KB1', noted: true, cut: true, kept: true },
    { name: 'none for a keyboard known by its port alone', what: JOB.template, key: '/dev/ttyACM0', noted: false, cut: true, kept: false },
    { name: 'none for a restore, which keeps its own record', what: JOB.restore, key: 'KB1', noted: false, cut: true, kept: false },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      // The configuration stores each patch when its write is let through.
      let doc = {};
      const writes = [];
      const config = { patch: (patch) => new Promise((resolve) => writes.push(() => { doc = mergeConfig(doc, patch); resolve(true); })) };
      const session = keyboardSession(c.key);
      const jobs = createDeviceJobs({ session: () => session, config });
      let ran = false;
      let finish = () => {};
      const running = jobs.run(c.what, () => {
        ran = true;
        return new Promise((resolve) => { finish = resolve; });
      });
      await settle();
      if (c.noted) {
        assert.equal(ran, false, 'nothing of the job runs before its note is stored');
        writes.shift()();
        await settle();
      }
      assert.equal(ran, true);
      const note = doc[JOB_RECORD_KEY]?.KB1 ?? null;
      // read by a next start now, the note tells of a job the program's end cut; once the keyboard went, of its going
      assert.equal(noteText(note, session.info), c.noted ? closedText(c.what, session.info) : null);
      if (c.cut) session.end();
      finish();
      for (let i = 0; i < 10; i++) {
        await settle();
        while (writes.length) writes.shift()();
      }
      await running;
      assert.equal(noteText(doc[JOB_RECORD_KEY]?.KB1 ?? null, session.info), c.kept ? cutText(c.what, session.info) : null);
    });
  }
});
