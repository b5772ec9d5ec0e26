// The browser edition in Chromium: the built page with no bridge of its own, a stand-in `navigator.serial`
// whose ports are virtual keyboards, and the browser's real IndexedDB, downloads and file chooser. The
// connection card, connecting through the chooser, the live view, an edit reaching the keyboard and its save,
// unplugging and plugging back, the configuration across reloads, the filming copies, backups, a busy port
// and a browser without serial ports. Screenshots are written for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startRig } from './support/page-rig.js';
import {
  GATE_TITLE, UNSUPPORTED_TEXT, ASK_TEXT, FAILED_TEXT, CONNECT_LABEL,
} from '../../web/src/web-gate.js';
import { BUSY_PORT_TEXT, WRITE_FAILED_NOTICE } from '../../web/src/web-serial.js';
import { lostChangesText } from '../../web/src/connection.js';
import { storedDoc, until, renameProfile, newMacro, showView, connected, fakeSerialScript } from './support/edition.js';
import { decodeMacroStore } from '../../web/src/macro-store.js';

const shotsDir = join(process.env.TEKO_BUILD_DIR ?? tmpdir(), 'screenshots');
const LABELS = ['Nota', 'Pegar', 'Cortar', 'Deshacer', 'Rehacer', 'Guardar', 'Buscar', 'Zoom', 'Play', 'Mute'];
const KEYBOARD = { commands: ['SET_NAME:0:Diseño', 'ADD_PROFILE', 'SET_NAME:1:Fotos', ...LABELS.map((l, i) => `SET_LABEL:0:${i}:${l}`)] };

let rig;
let serialBundle;
before(async () => {
  rig = await startRig();
  mkdirSync(shotsDir, { recursive: true });
  serialBundle = await fakeSerialScript();
});
after(async () => {
  await rig?.stop();
});

// Opens the browser edition with the given serial ports (null: a browser without serial ports) and a
// record of the writes to IndexedDB's configuration store.
function openEdition(ports, options = {}) {
  const serial = ports === null
    ? `${serialBundle};__fakeSerial.removeSerial(window);`
    : `${serialBundle};__fakeSerial.installFakeSerial(window, ${JSON.stringify(ports)});`;
  const recordPuts = `window.__configPuts = [];
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (value, key) {
      if (this.name === 'config') window.__configPuts.push(JSON.parse(JSON.stringify(value)));
      return put.call(this, value, key);
    };`;
  return rig.open({ ...options, bridge: false, initScript: serial + recordPuts });
}

const gateShown = (page) => page.waitForFunction(() => {
  const gate = document.getElementById('web-gate');
  return gate && !gate.classList.contains('hidden') && !document.getElementById('app-splash');
});

const linesOf = (page, index = 0) => page.evaluate((i) => window.__serial.ports[i].lines(), index);
const gateText = (page) => page.evaluate(() => ({
  title: document.querySelector('#web-gate .web-gate-title')?.textContent,
  message: document.querySelector('#web-gate .web-gate-message')?.textContent,
  detail: document.querySelector('#web-gate .web-gate-detail:not(.hidden)')?.textContent ?? null,
  button: document.querySelector('#web-gate button')?.textContent ?? null,
  disabled: document.querySelector('#web-gate button')?.disabled ?? null,
  note: document.querySelector('#web-gate .web-gate-note')?.textContent ?? null,
}));

// Lit pixels of each key screen drawn on the live view.
const litScreens = (page) => page.evaluate(() => {
  const rig = document.querySelector('.mesa-slot .rig-teclado:not(.mesa-copia)');
  return [...(rig?.querySelectorAll('canvas') ?? [])].map((c) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 127) lit++;
    return lit;
  });
});

test('the card asks for the keyboard; chosen, it connects, shows live, takes an edit, saves, and survives an unplug', async () => {
  const { page, context, errors } = await openEdition([KEYBOARD], { width: 1400, height: 900 });
  try {
    await gateShown(page);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.host), 'web');
    assert.deepEqual(await gateText(page), {
      title: GATE_TITLE, message: ASK_TEXT, detail: null, button: CONNECT_LABEL, disabled: false,
      note: await page.evaluate(() => document.querySelector('#web-gate .web-gate-note').textContent),
    });
    assert.match((await gateText(page)).note, /«Dalu V4 Control» \(el teclado\) o «Dalu Wheel» \(la rueda\)/);
    assert.deepEqual(await page.evaluate(() => window.dalu.listDevices()), [], 'nothing granted yet');
    await page.screenshot({ path: join(shotsDir, 'web-gate.png') });

    await page.click('#web-gate-connect');
    await connected(page);
    assert.deepEqual(await page.evaluate(() => window.__serial.requests), [{ filters: [{ usbVendorId: 0xcafe }] }]);
    const sent = await linesOf(page);
    assert.equal(sent[0], 'ACK');
    assert.deepEqual(await page.evaluate(() => window.dalu.getStatus()), 'connected');
    const info = await page.evaluate(() => window.dalu.getDeviceInfo());
    assert.match(info.port, /^web-[0-9a-z]+-0$/, 'the first port this load named');
    assert.equal(info.device, 'DALU_V4');

    // The live view draws the ten key screens, streamed by the keyboard once it was asked to mirror.
    await page.waitForFunction(() => window.__serial.ports[0].lines().includes('MIRROR:1'));
    await page.waitForFunction(() => {
      const rig = document.querySelector('.mesa-slot .rig-teclado:not(.mesa-copia)');
      const canvases = [...(rig?.querySelectorAll('canvas') ?? [])];
      return canvases.length === 10 && canvases.every((c) => {
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 127) return true;
        return false;
      });
    });
    assert.ok((await litScreens(page)).every((n) => n > 0));
    // The browser edition has no window buttons.
    assert.equal(await page.isVisible('#titlebar-controls'), false);
    // The table's arrival animation (a blur and a scale) has settled.
    await page.waitForFunction(() => [...document.querySelectorAll('.mesa-slot')].every((s) => !s.style.filter && (s.style.opacity === '' || s.style.opacity === '1')));
    await page.screenshot({ path: join(shotsDir, 'web-dashboard.png') });

    // An edit: Ctrl+C captured on key 1 reaches the keyboard, then the automatic save writes its flash.
    const mark = (await linesOf(page)).length;
    await page.click('.rig-btn[data-zone="keys"]:visible');
    await page.waitForSelector('#zoom-panel .kp-kinds');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="shortcut"]');
    await page.click('#zoom-panel [data-act="capture"]');
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyC');
    await page.keyboard.up('Control');
    await page.waitForFunction((n) => window.__serial.ports[0].lines().slice(n).includes('SAVE_STATE'), mark);
    const edit = (await linesOf(page)).slice(mark);
    assert.ok(edit.includes('SET_KEYMAP:0:0:1:6'), edit.join('|'));
    assert.ok(edit.includes('SET_LABEL:0:0:Copiar'));
    assert.ok(edit.indexOf('SAVE_STATE') > edit.indexOf('SET_LABEL:0:0:Copiar'));
    assert.equal(await page.evaluate(() => window.__serial.ports[0].model.flash.profiles[0].pages[0].labels[0]), 'Copiar');
    await page.keyboard.press('Escape');

    // The settings show none of the desktop's own cards.
    await page.click('#btn-settings');
    await page.waitForSelector('#view-settings.active');
    for (const id of ['settings-app', 'settings-firmware', 'settings-plugins', 'settings-autostart', 'settings-grabadora']) {
      assert.equal(await page.isVisible(`#${id}`), false, id);
    }
    // Nor does it promise a firmware card it lacks.
    assert.equal(await page.textContent('#pane-aparato .s-pane-sub'), 'Tecla 10, mandos y pantallas del teclado conectado.');
    assert.equal(await page.textContent('#settings-conexion-title'), 'Conexión');
    await page.click('#btn-settings');

    // Unplugged: the badge leaves "Conectado" and the host searches; plugged back, it reconnects by itself.
    await page.evaluate(() => window.__serial.unplug(window.__serial.ports[0]));
    await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent !== 'Conectado');
    assert.equal(await page.evaluate(() => window.dalu.getStatus()), 'searching');
    await page.evaluate(() => window.__serial.replug(window.__serial.ports[0]));
    await connected(page);
    assert.equal(await page.evaluate(() => window.__serial.ports[0].lines()[0]), 'ACK');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('two keyboards granted, the one in use unplugged with a change unsaved: the other takes over with none of it, each keeps its PC copy, and the first comes back under a name of its own', async () => {
  const second = { granted: true, commands: ['SET_NAME:0:Dos', 'ADD_PROFILE', 'SET_NAME:1:Tres'] };
  const { page, context, errors } = await openEdition([{ ...KEYBOARD, granted: true }, second], { width: 1400, height: 900 });
  try {
    await connected(page);
    const [first, second] = (await page.evaluate(() => window.dalu.listDevices())).map((d) => d.port);
    assert.equal((await page.evaluate(() => window.dalu.getDeviceInfo())).port, first);
    // The first keyboard is pulled out as soon as the renamed profile reaches it, long before the automatic save.
    await page.evaluate(() => {
      const port = window.__serial.ports[0];
      const feed = port.device.feed.bind(port.device);
      port.device.feed = (bytes) => {
        const answer = feed(bytes);
        if (port.plugged && port.lines().includes('SET_NAME:1:KbEdit')) Promise.resolve().then(() => window.__serial.unplug(port));
        return answer;
      };
    });
    await renameProfile(page, 1, 'KbEdit');

    await page.waitForFunction((text) => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === text),
      lostChangesText({ device: 'DALU_V4' }));
    await connected(page);
    assert.equal((await page.evaluate(() => window.dalu.getDeviceInfo())).port, second);
    const names = (doc, key) => doc?.deviceMirrors?.[key]?.snapshot?.profiles?.map((p) => p.name);
    await until('the second keyboard\'s PC copy is stored', async () => String(names(await storedDoc(page), second)) === 'Dos,Tres');
    await page.waitForFunction(() => document.querySelector('#btn-save-flash .save-label')?.textContent === 'Guardado');
    const taken = await linesOf(page, 1);
    assert.ok(!taken.includes('SAVE_STATE') && !taken.some((l) => l.includes('KbEdit')), taken.join('|'));
    assert.deepEqual(names(await storedDoc(page), first), ['Diseño', 'KbEdit']);

    await page.evaluate(() => window.__serial.replug(window.__serial.ports[0]));
    await page.waitForFunction(async () => (await window.dalu.listDevices()).length === 2);
    const listed = await page.evaluate(() => window.dalu.listDevices());
    assert.equal(new Set(listed.map((d) => d.port)).size, 2, JSON.stringify(listed));
    assert.deepEqual(listed.filter((d) => d.active).map((d) => d.port), [second]);
    assert.ok(!listed.some((d) => d.port === first), 'the first keyboard is back under a new name');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('one tab switching between two keyboards in Ajustes: each keyboard shows and keeps its own macros', async () => {
  const second = { granted: true, commands: ['SET_NAME:0:Dos'] };
  const { page, context, errors } = await openEdition([{ ...KEYBOARD, granted: true }, second], { width: 1400, height: 900 });
  // The names in a keyboard's macro store (an empty store holds none).
  const held = async (index) => {
    const data = await page.evaluate((i) => [...window.__serial.ports[i].model.stores.MSTORE.data], index);
    return data.length === 0 ? [] : (await decodeMacroStore(Uint8Array.from(data))).map((m) => m.name);
  };
  const listed = async () => (await page.evaluate(() => window.dalu.getConfig())).macros.map((m) => m.name);
  // The macro made on the keyboard in use is in its store, and none waits to be written.
  const written = (index, name) => until(`${name} written to keyboard ${index}`, async () => (await held(index)).includes(name)
    && (await page.evaluate(() => window.dalu.getConfig())).macroStore?.pending === false);
  // The other keyboard's row is the one with a button ("Editar este"); the one in use has a tag instead.
  async function switchTo(port) {
    await showView(page, 'btn-settings', 'view-settings');
    await page.click('#teclados-list .s-row button');
    await page.waitForFunction(async (p) => (await window.dalu.getDeviceInfo())?.port === p, port);
    await connected(page);
  }
  try {
    await connected(page);
    const [first, second] = (await page.evaluate(() => window.dalu.listDevices())).map((d) => d.port);
    await newMacro(page, 'Uno');
    await written(0, 'Uno');
    await switchTo(second);
    await until('the second keyboard\'s list is shown', async () => String(await listed()) === '');
    await newMacro(page, 'Dos');
    await written(1, 'Dos');
    await switchTo(first);
    await until('the first keyboard\'s list is shown again', async () => String(await listed()) === 'Uno');
    assert.deepEqual([await held(0), await held(1)], [['Uno'], ['Dos']]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a port another program holds: the card says so and offers the button again', async () => {
  const { page, context } = await openEdition([{ busy: true }], { theme: 'light' });
  try {
    await gateShown(page);
    await page.click('#web-gate-connect');
    await page.waitForFunction(() => !document.querySelector('#web-gate button').disabled);
    const shown = await gateText(page);
    assert.equal(shown.message, FAILED_TEXT);
    assert.equal(shown.detail, BUSY_PORT_TEXT);
    assert.equal(shown.button, CONNECT_LABEL);
    assert.equal(await page.isVisible('#web-gate'), true);
    await page.screenshot({ path: join(shotsDir, 'web-gate-busy-light.png') });
  } finally {
    await context.close();
  }
});

test('a granted keyboard connects at start without the card; a browser without serial ports gets only the notice', async () => {
  const granted = await openEdition([{ ...KEYBOARD, granted: true }]);
  try {
    await connected(granted.page);
    const listed = await granted.page.evaluate(() => window.dalu.listDevices());
    assert.deepEqual(listed.map((d) => d.active), [true]);
    assert.match(listed[0].port, /^web-[0-9a-z]+-0$/);
    assert.deepEqual(await granted.page.evaluate(() => window.__serial.requests), []);
  } finally {
    await granted.context.close();
  }

  const { page, context, errors } = await openEdition(null);
  try {
    await gateShown(page);
    assert.deepEqual(await page.evaluate(() => window.dalu.listDevices()), []);
    assert.equal(await page.evaluate(() => window.dalu.reconnect()), false);
    assert.deepEqual(await gateText(page), {
      title: GATE_TITLE, message: UNSUPPORTED_TEXT, detail: null, button: null, disabled: null, note: null,
    });
    assert.equal(await page.evaluate(() => document.querySelector('#web-gate .web-gate-card').children.length), 3);
    await page.screenshot({ path: join(shotsDir, 'web-gate-unsupported.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('after a factory reset the live view draws the keyboard\'s blank key screens, not the icons its keys had', async () => {
  // Six keys of the first profile with icons of their own, written in chunks of 90 bytes.
  const icon = (slot) => Buffer.from(Uint8Array.from({ length: 360 }, (_, i) => ((i * 7) >> slot) & 0xff)).toString('hex');
  const chunks = [0, 1, 2, 3, 4, 5].flatMap((slot) => [0, 90, 180, 270].map((at) => `OLED_CHUNK:0:${slot}:${at}:${icon(slot).slice(2 * at, 2 * (at + 90))}`));
  const { page, context, errors } = await openEdition([{ ...KEYBOARD, commands: [...KEYBOARD.commands, ...chunks], granted: true }], { width: 1400, height: 900 });
  try {
    await connected(page);
    await until('the six icons drawn', async () => (await litScreens(page)).slice(0, 6).every((n) => n > 100));
    await showView(page, 'btn-settings', 'view-settings');
    await page.click('#btn-factory-reset');
    await page.click('.alert button.is-danger');
    await until('the reset done', () => page.evaluate(() => [...document.querySelectorAll('#toast-host .toast')]
      .some((t) => t.textContent === 'Valores de fábrica restaurados')));
    assert.equal(await page.evaluate(() => window.__serial.ports[0].model.screenPictures().every((pic) => pic.every((b) => b === 0))), true,
      'the keyboard shows blank key screens');
    await showView(page, 'btn-back', 'view-dashboard');
    await until('the blank key screens drawn', async () => (await litScreens(page)).every((n) => n === 0));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a write that fails once: the page says so, the port is reopened and the next writes reach the keyboard', async () => {
  const { page, context, errors } = await openEdition([{ ...KEYBOARD, granted: true }]);
  try {
    await connected(page);
    const mark = (await linesOf(page)).length;
    const failed = await page.evaluate(async () => {
      const port = window.__serial.ports[0];
      port.failWrites = 'The device refused the write.';
      try {
        await window.dalu.sendCommand('GET_STATE');
        return null;
      } catch (err) {
        return String(err.message);
      } finally {
        port.failWrites = null;
      }
    });
    assert.equal(failed, 'No se pudo escribir en el puerto: The device refused the write.');
    await page.waitForFunction((text) => [...document.querySelectorAll('.toast-text')].some((t) => t.textContent === text),
      WRITE_FAILED_NOTICE);
    // Reopened: probed again, identified, and the page is connected as before.
    await page.waitForFunction((n) => window.__serial.ports[0].lines().slice(n).includes('ACK'), mark);
    await connected(page);
    assert.equal(await page.evaluate(() => window.dalu.getStatus()), 'connected');
    await page.evaluate(() => window.dalu.sendCommand('SET_NAME:1:Vuelta'));
    await page.waitForFunction(() => window.__serial.ports[0].lines().includes('SET_NAME:1:Vuelta'));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('configuration in IndexedDB: three changes within 300 ms are written once, and a reload reads them back', async () => {
  const { page, context } = await openEdition([]);
  try {
    await gateShown(page);
    const before = await page.evaluate(() => window.__configPuts.length);
    // Each answers once the storage has taken it: made one after the other without waiting, they go in one write.
    await page.evaluate(() => Promise.all([
      window.dalu.setConfig({ demoJuegos: false }),
      window.dalu.setConfig({ wheelDial: { offsetDeg: 10 } }),
      window.dalu.setConfig({ deviceMirror: { fingerprint: 'a', perfiles: [1] } }),
    ]));
    await page.waitForFunction((n) => window.__configPuts.length > n, before);
    const [written] = await page.evaluate((n) => window.__configPuts.slice(n), before);
    assert.equal(written.demoJuegos, false);
    assert.deepEqual(written.wheelDial, { invert: true, offsetDeg: 10, marker: 'dot' });
    assert.deepEqual(written.deviceMirror, { fingerprint: 'a', perfiles: [1] });
    // One more change is one more write: the three before it made exactly one.
    await page.evaluate(() => window.dalu.setConfig({ deviceMirror: { perfiles: [] } }));
    await page.waitForFunction((n) => window.__configPuts.length > n + 1, before);
    assert.equal(await page.evaluate((n) => window.__configPuts.length - n, before), 2);

    await page.reload();
    await gateShown(page);
    const config = await page.evaluate(() => window.dalu.getConfig());
    assert.equal(config.demoJuegos, false);
    assert.deepEqual(config.wheelDial, { invert: true, offsetDeg: 10, marker: 'dot' });
    assert.deepEqual(config.deviceMirror, { perfiles: [] }, 'the mirror is replaced, not merged');
    assert.deepEqual(config.rodaje.ui, { verEtiqueta: true, verPildora: true }, 'defaults under the stored copy');

    // A change still waiting for its write is written when the page is hidden.
    const waiting = await page.evaluate(() => window.__configPuts.length);
    await page.evaluate(() => {
      window.dalu.setConfig({ demoJuegos: true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
      return window.__configPuts.length;
    }).then((n) => assert.equal(n, waiting + 1, 'written at once'));
  } finally {
    await context.close();
  }
});

test('filming copies: rotation keeps only a valid copy as the previous one; a non-text is refused', async () => {
  const { page, context } = await openEdition([]);
  try {
    await gateShown(page);
    const steps = await page.evaluate(async () => {
      const c = window.dalu.rodajeCopia;
      const out = {};
      out.empty = await c.leer();
      out.a = await c.guardar('{"n":1}');
      out.b = await c.guardar('{"n":2}');
      out.afterB = await c.leer();
      out.bad = await c.guardar('   ');
      out.readBad = await c.leer();
      out.c = await c.guardar('{"n":3}');
      out.number = await c.guardar(42);
      const db = await new Promise((resolve, reject) => {
        const r = indexedDB.open('dalu-rodaje', 1);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const read = (key) => new Promise((resolve) => {
        const g = db.transaction('copia').objectStore('copia').get(key);
        g.onsuccess = () => resolve(g.result ?? null);
      });
      out.stored = { actual: await read('actual'), previa: await read('previa') };
      out.borrar = await c.borrar();
      out.afterBorrar = await c.leer();
      db.close();
      return out;
    });
    assert.deepEqual(steps.empty, { ok: true, data: null });
    assert.deepEqual(steps.a, { ok: true });
    assert.deepEqual(steps.afterB, { ok: true, data: '{"n":2}' });
    assert.deepEqual(steps.bad, { ok: true });
    assert.deepEqual(steps.readBad, { ok: true, data: '{"n":2}' }, 'a blank current copy falls back to the previous one');
    assert.deepEqual(steps.stored, { actual: '{"n":3}', previa: '{"n":2}' }, 'the blank copy was not rotated into "previa"');
    assert.deepEqual(steps.number, { ok: false, error: 'texto no válido' });
    assert.deepEqual(steps.borrar, { ok: true });
    assert.deepEqual(steps.afterBorrar, { ok: true, data: null });
  } finally {
    await context.close();
  }
});

test('backups: the download\'s name and indented content; a file that is not JSON; a chooser closed without a file', async () => {
  const { page, context } = await openEdition([]);
  try {
    await gateShown(page);
    const at = new Date(2026, 2, 5, 7, 9, 30);
    await page.clock.setFixedTime(at);
    const data = { format: 'dalu-backup', version: 5, profiles: [{ name: 'Diseño', keys: [1, 2] }] };
    const [download, reply] = await Promise.all([
      page.waitForEvent('download'),
      page.evaluate((d) => window.dalu.saveBackup(d), data),
    ]);
    assert.deepEqual(reply, { ok: true });
    assert.equal(download.suggestedFilename(), 'dalu-backup-2026-03-05-07-09.json');
    assert.equal(readFileSync(await download.path(), 'utf8'), JSON.stringify(data, null, 2));
    await page.clock.resume();

    const load = async (file) => {
      const [chooser] = await Promise.all([
        page.waitForEvent('filechooser'),
        page.evaluate(() => {
          window.__loaded = window.dalu.loadBackup();
        }),
      ]);
      assert.equal(await chooser.element().getAttribute('accept'), 'application/json,.json');
      if (file) await chooser.setFiles(file);
      else await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      return page.evaluate(() => window.__loaded);
    };
    const good = await load({ name: 'copia.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(data)) });
    assert.deepEqual(good, { ok: true, data });
    const bad = await load({ name: 'copia.json', mimeType: 'application/json', buffer: Buffer.from('{"format": ') });
    assert.equal(bad.ok, false);
    assert.equal(bad.error, 'El archivo no es una copia de Dalu que se pueda leer: está cortado o dañado, o no es una copia');
    assert.deepEqual(await load(null), { ok: false, canceled: true });
  } finally {
    await context.close();
  }
});

test('"Guardar copia" while a template is being added says before any click why it waits, and is usable again once the template is in', async () => {
  const { page, context } = await openEdition([{ ...KEYBOARD, granted: true }]);
  try {
    await connected(page);
    await showView(page, 'btn-settings', 'view-settings');
    const save = () => page.$eval('#btn-backup-save', (b) => ({ disabled: b.disabled, tip: b.getAttribute('title') ?? b.getAttribute('data-tip') }));
    const balloon = () => page.$eval('#otip', (t) => (t.classList.contains('is-on') ? t.textContent : null));
    assert.deepEqual(await save(), { disabled: false, tip: null });
    // The keyboard takes each write a moment late, in order: the install holds it a while.
    await page.evaluate(() => {
      const device = window.__serial.ports[0].device;
      const feed = device.feed.bind(device);
      const waiting = [];
      let timer = null;
      window.__lateMs = 300;
      const next = () => {
        if (timer !== null || waiting.length === 0) return;
        timer = setTimeout(() => {
          timer = null;
          feed(waiting.shift());
          next();
        }, window.__lateMs);
      };
      device.feed = (bytes) => {
        waiting.push(bytes);
        next();
      };
    });
    await showView(page, 'btn-profiles', 'view-profiles');
    await page.click('#profiles-body [data-act="library"]');
    await page.click('[data-act="library-add"][data-id="windows"]');
    await showView(page, 'btn-settings', 'view-settings');
    const refusal = 'Espera a que termine de añadirse el perfil de la biblioteca';
    await until('the save button disabled, naming the install', async () => JSON.stringify(await save()) === JSON.stringify({ disabled: true, tip: refusal }));
    // Pointed at (again, should the scroll that brings it into view take the balloon away): its balloon names it.
    await until('its balloon naming the install', async () => {
      await page.mouse.move(0, 0);
      await page.hover('#btn-backup-save');
      return (await balloon()) === refusal;
    });

    await page.evaluate(() => { window.__lateMs = 0; });
    await until('the template on the keyboard', () => page.evaluate(() => window.__serial.ports[0].model.ram.profiles.some((p) => p.name === 'Windows')));
    await until('the save button usable again', async () => !(await save()).disabled);
    // Nothing left of the wait's tooltip, which the balloon took when the button was pointed at.
    assert.deepEqual(await save(), { disabled: false, tip: null });
    const toasts = await page.$$eval('.toast .toast-text', (els) => els.map((e) => e.textContent));
    assert.ok(!toasts.includes(refusal), JSON.stringify(toasts));
  } finally {
    await context.close();
  }
});
