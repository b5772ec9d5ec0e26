// What the page made for one device ends when another comes into use, through the page's own composition
// (createPage) with the virtual keyboard and wheel: a confirmation opened for the keyboard closes by itself
// when the keyboard goes, another device takes over or the user switches to it, says why, and nothing it asked
// about is written to the device now in use; a name field focused or typed into for the keyboard writes none
// of its text to the next device and shows the next device's name; a confirmation accepted after what it
// named is gone does nothing and says so.
import { test, describe, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, openPage, until } from './support/device-desk.js';
import { typedInto } from '../../web/src/text-fields.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { RENAME_DELAY_MS } = await import('../../web/src/views/profiles.js');

const KEYBOARD_GONE = 'El teclado ya no está conectado';

// The keyboard holds "Oficina" (two pages) and "Casa"; the wheel holds "Girar". `keyboard`: the keyboard's
// fields.
function ownDesk(keyboard = {}) {
  const d = desk({ keyboard: { profiles: 2, fields: keyboard } });
  d.keyboard.model.ram.profiles[0].name = 'Oficina';
  d.keyboard.model.handle('ADD_PAGE:0:0');
  d.keyboard.model.ram.profiles[1].name = 'Casa';
  d.wheel.model.ram.profiles[0].name = 'Girar';
  return d;
}

// The ways the device in use changes while something made for the keyboard is open, and what a confirmation
// closed by it says: the keyboard is gone, or still plugged in and left by the user's choice.
const CHANGES = {
  'the keyboard is unplugged and the wheel comes': {
    async run(r, d) {
      await r.unplug();
      await r.plug(d.wheel);
    },
    told: KEYBOARD_GONE,
  },
  'the wheel takes over': { run: (r, d) => r.plug(d.wheel), told: KEYBOARD_GONE },
  'the user switches to the wheel': {
    run: (r, d) => r.switchTo(d.wheel),
    told: 'Has cambiado de aparato: no se ha hecho nada en el teclado',
  },
};

const body = (r) => r.$('profiles-body');
const act = (r, name, extra = '') => body(r).querySelector(`[data-act="${name}"]${extra}`);

// A button of the settings view as drawn for the device in use.
async function settingsButton(r, group, value) {
  r.$('view-settings').classList.add('active');
  await r.page.settings.render();
  return r.$(group).querySelector(`button[data-value="${value}"]`);
}

// Confirmations that write to the keyboard: how each is opened, its title (naming the keyboard), the writes
// it would make, and the keyboard's fields it needs.
const CONFIRMATIONS = {
  'deleting a profile': {
    async open(r) {
      r.page.profiles.render();
      r.click(act(r, 'pick-profile', '[data-idx="1"]'));
      r.click(act(r, 'profile-del'));
    },
    title: '¿Eliminar del teclado el perfil «Casa»?',
    writes: /^DEL_PROFILE/,
  },
  'deleting a page': {
    async open(r) {
      r.page.profiles.render();
      r.click(act(r, 'page-del', '[data-page="1"]'));
    },
    title: '¿Eliminar del teclado la página 2 de Oficina?',
    writes: /^DEL_PAGE/,
  },
  'restoring factory settings': {
    async open(r) {
      r.click(r.$('btn-factory-reset'));
    },
    title: '¿Restaurar valores de fábrica del teclado?',
    writes: /^RESET/,
  },
  'restoring a backup': {
    async open(r) {
      r.loads.push({ ok: true, data: await r.page.backup.takeSnapshot(null), path: '/home/u/copia.json' });
      r.click(r.$('btn-backup-load'));
    },
    title: '¿Restaurar la copia en el teclado?',
    writes: /^(SET_NAME|SET_KEYMAP|SET_LABEL|SET_ROTARY|ADD_PROFILE|DEL_PROFILE)/,
  },
  'freeing key 10': {
    async open(r) {
      r.click(await settingsButton(r, 'menukey-selector', 1));
    },
    title: 'Dejar libre la tecla 10 del teclado',
    writes: /^SET_MENUKEY/,
  },
  'putting pages and the menu on a knob of every profile': {
    fields: { menuenc: '0' },
    async open(r) {
      r.click(await settingsButton(r, 'menukey-encoder', 1));
    },
    title: 'Páginas y menú en el mando izquierdo del teclado',
    writes: /^(SET_ROTARY|SET_PROFILE)/,
  },
};

describe('a confirmation belongs to the device in use when it opened', () => {
  for (const [what, c] of Object.entries(CONFIRMATIONS)) {
    for (const [change, { run, told }] of Object.entries(CHANGES)) {
      test(`${what}; ${change}: the dialog closes by itself, says why, and the wheel is sent none of it`, async () => {
        const d = ownDesk(c.fields);
        const r = await openPage({ settings: true });
        await r.plug(d.keyboard);
        await c.open(r);
        await until(() => r.dialog(), 'the confirmation');
        assert.equal(r.dialog().querySelector('h2').textContent, c.title);
        const mark = r.bridge.sent.length;
        await run(r, d);
        assert.equal(r.dialog(), null, 'the dialog closed');
        await until(() => r.toasts().length > 0, 'the reason');
        assert.deepEqual(r.toasts(), [told]);
        await r.autosaveTime();
        const sent = r.bridge.sent.slice(mark);
        assert.deepEqual(sent.filter((l) => c.writes.test(l) || l === 'SAVE_STATE'), []);
        assert.equal(d.wheel.model.ram.profiles[0].name, 'Girar');
        assert.deepEqual(d.keyboard.model.ram.profiles.map((p) => p.name), ['Oficina', 'Casa']);
      });
    }
  }

  test('a profile gone while its deletion was asked about is not deleted, nor the one in its place', async () => {
    const d = desk({ keyboard: { profiles: 3 } });
    ['Oficina', 'Casa', 'Juegos'].forEach((name, i) => { d.keyboard.model.ram.profiles[i].name = name; });
    const r = await openPage();
    await r.plug(d.keyboard);
    await CONFIRMATIONS['deleting a profile'].open(r);
    await until(() => r.dialog(), 'the confirmation');
    // "Casa" goes meanwhile (from another window, say); "Juegos" takes its place.
    d.keyboard.model.handle('DEL_PROFILE:1');
    await r.page.sync.syncProfiles();
    const mark = r.bridge.sent.length;
    r.click(r.dialog().querySelector('button.is-danger'));
    await until(() => r.toasts().length > 0, 'the answer');
    assert.deepEqual(r.toasts(), ['El perfil «Casa» ya no está en el teclado']);
    assert.deepEqual(r.bridge.sent.slice(mark).filter((l) => l.startsWith('DEL_PROFILE')), []);
    assert.deepEqual(d.keyboard.model.ram.profiles.map((p) => p.name), ['Oficina', 'Juegos']);
  });
});

describe('a name field made for the keyboard writes nothing to the next device', () => {
  const field = (r) => body(r).querySelector('.pm-name');
  // Types `key` where the focus is, as a person would.
  const type = (r, key) => {
    const el = r.doc.activeElement;
    const text = el && el.tagName === 'INPUT' ? typedInto(el, key) : null;
    if (!text) return;
    el.value = text.value;
    el.dispatchEvent(new r.window.Event('input', { bubbles: true }));
  };
  const cases = {
    'the cursor in it, nothing typed; a key typed after the change': {
      before() {},
      after: (r) => type(r, 'x'),
    },
    'a new name typed and still held when the change comes': {
      before: (r) => {
        field(r).value = 'Oficin2';
        field(r).dispatchEvent(new r.window.Event('input', { bubbles: true }));
      },
      after() {},
    },
  };
  for (const [what, c] of Object.entries(cases)) {
    for (const [change, { run }] of Object.entries(CHANGES)) {
      test(`${what}; ${change}`, async () => {
        const d = ownDesk();
        const r = await openPage();
        await r.plug(d.keyboard);
        r.page.profiles.render();
        field(r).focus();
        assert.equal(field(r).value, 'Oficina');
        c.before(r);
        const mark = r.bridge.sent.length;
        await run(r, d);
        c.after(r);
        mock.timers.tick(RENAME_DELAY_MS);
        await r.bridge.settle();
        r.doc.activeElement?.blur?.();
        await r.autosaveTime();
        const sent = r.bridge.sent.slice(mark);
        assert.deepEqual(sent.filter((l) => /^SET_NAME:\d+:Ofic/.test(l)), []);
        assert.deepEqual(sent.filter((l) => l === 'SAVE_STATE'), []);
        assert.match(field(r).value, /^Girarx?$/);
        assert.equal(d.wheel.model.ram.profiles[0].name, r.store.profiles[0].name);
      });
    }
  }
});

test('the save button with no device says neither "Guardando…" nor "Guardado"', async () => {
  const d = ownDesk();
  const r = await openPage();
  r.page.connection.renderSaveState();
  assert.equal(r.label(), 'Sin conectar');
  await r.plug(d.keyboard);
  assert.equal(r.label(), 'Guardado');
  await r.unplug();
  assert.equal(r.label(), 'Sin conectar');
});
