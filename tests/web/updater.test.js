// The interface's updaters: the firmware mirror and texts, the automatic firmware update with its blockers,
// the application mirror with the busy signal, the cards and the top-bar badge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';

const window = installPage();
const doc = window.document;
const { createUpdater } = await import('../../web/src/updater.js');
const { createFirmwareCard, KEYBOARD_DESC } = await import('../../web/src/views/settings/firmware-card.js');
const { createAppCard } = await import('../../web/src/views/settings/app-card.js');
const { createUpdateBadge } = await import('../../web/src/topbar.js');

const KB = { fw: '4.36', bootsel: '1', port: 'p1' };

function rig({ firmware = {}, updater = {}, store = {}, config = {}, compat = null } = {}) {
  const calls = [];
  const handlers = {};
  const listeners = {};
  let timerFns = [];
  let t = 1_700_000_000_000;
  const bridge = {
    firmware: {
      get: async () => ({ status: 'idle' }),
      check: async (opts) => { calls.push(['check', opts]); return firmware.check?.(opts) ?? { status: 'idle' }; },
      update: async (opts) => { calls.push(['update', opts]); return firmware.update?.(opts) ?? { status: 'done' }; },
      cancel: async () => calls.push(['cancel']),
      onState: (fn) => { handlers.firmware = fn; },
    },
    updater: {
      get: async () => ({ status: 'idle', version: '1.2.5', newVersion: null, percent: 0, error: null }),
      check: async () => { calls.push(['updater.check']); return {}; },
      install: async () => { calls.push(['updater.install']); return true; },
      ocupado: async (v) => calls.push(['ocupado', v]),
      onState: (fn) => { handlers.updater = fn; },
      ...updater,
    },
  };
  const pageConfig = { load: async () => config, patch: async (p) => calls.push(['setConfig', p]) };
  const storeObj = { connected: true, deviceInfo: { ...KB }, dirty: false, syncing: false, ...store };
  const subs = new Set();
  storeObj.subscribe = (fn) => { subs.add(fn); return () => subs.delete(fn); };
  const notify = () => { for (const fn of subs) fn(); };
  const client = { onDeviceEvent: (name, fn) => { (listeners[name] ??= []).push(fn); } };
  const emit = (name, payload) => { for (const fn of listeners[name] ?? []) fn(payload); };
  const u = createUpdater({
    bridge: () => bridge, store: storeObj, client, now: () => t, config: pageConfig,
    compat: compat ?? { loadCompatTable: async () => {}, maxKeyboardFirmware: () => '4.37' },
    setInterval: (fn) => { timerFns.push(fn); },
  });
  return {
    u, bridge, calls, handlers, store: storeObj, notify, emit,
    advance: (ms) => { t += ms; }, timers: () => timerFns,
  };
}

test('the firmware mirror merges events and replies; its texts follow the status', async () => {
  const r = rig({ firmware: { check: () => ({ status: 'idle', latest: { version: '4.37' }, available: true }) } });
  await r.u.startFirmwareMirror();
  const seen = [];
  r.u.onFirmwareState((m) => seen.push(m.status));
  const reply = await r.u.checkFirmware();
  assert.deepEqual(r.calls[0], ['check', { aparato: 'teclado', maxFw: '4.37', currentFw: '4.36' }]);
  assert.equal(reply.available, true);
  const rows = [
    [{ status: 'idle' }, 'Disponible la 4.37'],
    [{ status: 'checking' }, 'Comprobando…'],
    [{ status: 'downloading', percent: 37 }, 'Descargando 4.37 (37%)'],
    [{ status: 'bootsel', manual: true }, 'Desenchufa el teclado, enchúfalo con BOOTSEL pulsado y suéltalo'],
    [{ status: 'bootsel', manual: false }, 'Reiniciando el teclado en modo de actualización…'],
    [{ status: 'flashing', percent: 100 }, 'Grabando el firmware (100%)… no desconectes el teclado'],
    [{ status: 'done' }, 'Firmware actualizado. El teclado se está reiniciando'],
    [{ status: 'error', error: 'x' }, 'Error: x'],
    [{ status: 'idle', available: false }, 'El teclado está al día'],
    [{ status: 'idle', latest: null }, 'Sin comprobar'],
  ];
  for (const [patch, text] of rows) {
    r.handlers.firmware(patch);
    assert.equal(r.u.firmwareStatusText(), text, JSON.stringify(patch));
  }
  r.u.applyFirmwareState(null);
  // The rows, and the check's "Comprobando…" before its reply.
  assert.equal(seen.length, rows.length + 2);
  // The wheel: "rueda", no maxFw, its own words.
  r.store.deviceInfo = { device: 'DALU_WHEEL', fw: '1.1' };
  await r.u.checkFirmware();
  assert.deepEqual(r.calls.at(-1), ['check', { aparato: 'rueda', maxFw: null, currentFw: '1.1' }]);
  r.handlers.firmware({ status: 'done', latest: { version: '1.2', asset: { name: 'rueda-1.2.hex' } } });
  assert.equal(r.u.firmwareStatusText(), 'Firmware actualizado. La rueda se está reiniciando');
});

test('blockers in order, the two-minute rule and the failed version', async () => {
  const notes = [];
  const r = rig({ firmware: { update: () => ({ status: 'error', error: 'no va' }) } });
  await r.u.startAutoFirmware((m) => notes.push(m));
  r.u.applyFirmwareState({ status: 'idle', latest: { version: '4.37' }, available: true });
  // Each row turns one more blocker off; the first one still on is the answer.
  const steps = [
    ['desactivado', () => r.u.setAutoFirmware(false), () => r.u.setAutoFirmware(true)],
    ['sin teclado', () => { r.store.connected = false; }, () => { r.store.connected = true; }],
    ['nada que instalar', () => r.u.applyFirmwareState({ available: false }), () => r.u.applyFirmwareState({ available: true })],
    ['ya hay una actualización en marcha', () => r.u.applyFirmwareState({ status: 'bootsel' }), () => r.u.applyFirmwareState({ status: 'idle' })],
    ['sincronizando con el teclado', () => { r.store.syncing = true; }, () => { r.store.syncing = false; }],
    ['cambios sin guardar', () => { r.store.dirty = true; }, () => { r.store.dirty = false; }],
    ['el firmware no sabe reiniciarse solo', () => { r.store.deviceInfo = { fw: '4.1' }; }, () => { r.store.deviceInfo = { ...KB }; }],
  ];
  for (const [, on] of steps) on();
  for (const [label, , off] of steps) {
    assert.equal(r.u.autoBlocker(), label);
    off();
  }
  // A key pressed within two minutes blocks; a fresh connection counts as idle.
  r.advance(200000);
  r.emit('telemetry', 'KEY_EV:3:1');
  assert.equal(r.u.autoBlocker(), 'el teclado está en uso');
  r.emit('telemetry', 'OTHER:1');
  r.advance(119999);
  assert.equal(await r.u.tryAutoFirmware(), 'el teclado está en uso');
  r.advance(2);
  assert.equal(await r.u.tryAutoFirmware(), null);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'update'), [['update', { aparato: 'teclado', viaBootsel: true, puerto: 'p1' }]]);
  assert.deepEqual(notes, ['No se pudo actualizar el firmware solo: no va. Puedes reintentarlo desde Ajustes']);
  r.u.applyFirmwareState({ status: 'idle', available: true });
  assert.equal(r.u.autoBlocker(), 'ya falló en esta sesión');
  r.u.applyFirmwareState({ latest: { version: '4.38' } });
  assert.equal(r.u.autoBlocker(), null);
  // The same port connecting again keeps the activity time; a new port resets it.
  r.emit('connected', { port: 'p1' });
  r.emit('telemetry', 'ENC:1:1');
  r.emit('connected', { port: 'p1' });
  assert.equal(r.u.autoBlocker(), 'el teclado está en uso');
  r.emit('connected', { port: 'p2' });
  assert.equal(r.u.autoBlocker(), null);
});

test('a tick checks at most every six hours and installs a newer release, then reports it', async () => {
  const notes = [];
  const r = rig({
    firmware: {
      check: () => ({ status: 'idle', latest: { version: '4.37' }, available: true }),
      update: () => ({ status: 'done' }),
    },
    config: { autoFirmware: true },
  });
  await r.u.startAutoFirmware((m) => notes.push(m));
  assert.equal(r.timers().length, 1);
  await r.u.tryAutoFirmware();
  assert.deepEqual(r.calls.map((c) => c[0]), ['check', 'update']);
  assert.deepEqual(notes, ['Firmware de el teclado actualizado a la 4.37']);
  await r.u.tryAutoFirmware();
  assert.equal(r.calls.filter((c) => c[0] === 'check').length, 1);
  r.advance(21600001);
  await r.u.tryAutoFirmware();
  assert.equal(r.calls.filter((c) => c[0] === 'check').length, 2);

  const off = rig({ config: { autoFirmware: false } });
  await off.u.startAutoFirmware(() => {});
  assert.equal(await off.u.tryAutoFirmware(), 'desactivado');
  assert.equal(off.calls.length, 0);
});

test('a release the device does not take is not installed by itself again; the card says what the device reports; the user may still try', async () => {
  // A mislabelled release: installed, the device comes back still reporting the version before it.
  const cases = [
    { label: 'the keyboard', info: { ...KB }, release: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, reports: 'el teclado sigue diciendo que tiene la 4.36' },
    { label: 'the wheel', info: { device: 'DALU_WHEEL', fw: '1.2', bootsel: '1', port: 'p2' }, release: { version: '1.3', asset: { name: 'rueda-1.3.hex' } }, reports: 'la rueda sigue diciendo que tiene la 1.2' },
  ];
  for (const c of cases) {
    cardPage();
    const r = rig({
      store: { deviceInfo: { ...c.info } },
      firmware: { check: () => ({ status: 'idle', latest: c.release, available: true }), update: () => ({ status: 'done', available: false }) },
      config: { autoFirmware: true },
    });
    await r.u.startAutoFirmware(() => {});
    const card = createFirmwareCard({
      updater: r.u, store: r.store, hostHasFeature: () => true, toast: () => {},
      confirm: async (o) => !o.premise?.(), requireConnection: () => true,
    });
    await card.init($('settings-firmware'));
    assert.equal(await r.u.tryAutoFirmware(), null, c.label);
    // Back on its port, at the same version; the check after the connection offers the release again.
    r.emit('disconnected');
    r.emit('connected', { ...c.info });
    for (let tick = 0; tick < 3; tick++) {
      r.advance(21600001);
      assert.equal(await r.u.tryAutoFirmware(), 'ya se instaló y el aparato sigue con la versión anterior', c.label);
    }
    assert.equal(r.calls.filter((x) => x[0] === 'update').length, 1, c.label);
    assert.equal($('fw-status').textContent, `Se instaló la ${c.release.version}, pero ${c.reports}`, c.label);
    // The user's own "Actualizar" still tries.
    assert.equal($('fw-update-label').textContent, `Actualizar a ${c.release.version}`);
    click($('btn-fw-update'));
    await settle();
    assert.equal(r.calls.filter((x) => x[0] === 'update').length, 2, c.label);
    // A device that took a release is offered the next one as before.
    r.store.deviceInfo = { ...c.info, fw: c.release.version };
    r.u.applyFirmwareState({ status: 'idle', latest: { ...c.release, version: `${c.release.version}.1` }, available: true });
    assert.equal(r.u.autoBlocker(), null, c.label);
  }
});

test('the wall clock set back: the last check and the last key press, now in the future, count as long ago', async () => {
  const r = rig({ firmware: { check: () => ({ status: 'idle', latest: { version: '4.36' }, available: false }) } });
  await r.u.startAutoFirmware(() => {});
  const checks = () => r.calls.filter((c) => c[0] === 'check').length;
  await r.u.tryAutoFirmware();
  assert.equal(checks(), 1);
  r.advance(-24 * 3600000);
  await r.u.tryAutoFirmware();
  assert.equal(checks(), 2, 'a check made "tomorrow" is due');
  await r.u.tryAutoFirmware();
  assert.equal(checks(), 2, 'and the six hours count from the new one');

  r.u.applyFirmwareState({ status: 'idle', latest: { version: '4.37' }, available: true });
  r.emit('telemetry', 'KEY_EV:3:1');
  assert.equal(r.u.autoBlocker(), 'el teclado está en uso');
  r.advance(-24 * 3600000);
  assert.equal(r.u.autoBlocker(), null, 'a key pressed "tomorrow" does not hold the install for a day');
});

test('the busy signal is sent only on change, from the store and the 2-second poll', async () => {
  const r = rig();
  let macroDirty = false;
  r.u.setBusySources({ macroDirty: () => macroDirty });
  await r.u.startUpdaterMirror();
  await settle();
  assert.deepEqual(r.calls.filter((c) => c[0] === 'ocupado'), [['ocupado', false]]);
  r.store.dirty = true;
  r.notify();
  r.notify();
  r.store.dirty = false;
  r.notify();
  macroDirty = true;
  for (const fn of r.timers()) fn();
  for (const fn of r.timers()) fn();
  await settle();
  assert.deepEqual(r.calls.filter((c) => c[0] === 'ocupado').map((c) => c[1]), [false, true, false, true]);
  // The mirror follows the event; texts by status.
  const rows = [
    [{ status: 'checking' }, 'Comprobando…'],
    [{ status: 'downloading', newVersion: '2.0.0', percent: 37 }, 'Descargando 2.0.0 (37%)'],
    [{ status: 'downloaded' }, '2.0.0 lista: se instalará al guardar los cambios'],
    [{ status: 'error', error: 'x' }, 'Error: x'],
    [{ status: 'idle' }, 'Estás en la última versión'],
  ];
  for (const [patch, text] of rows) {
    r.handlers.updater(patch);
    assert.equal(r.u.updateStatusText(), text);
  }
  const dev = createUpdater({ bridge: () => ({}), setInterval: () => {} });
  await dev.startUpdaterMirror();
  assert.equal(dev.updateStatusText(), 'No disponible en modo desarrollo');
});

function cardPage() {
  doc.body.innerHTML = `<div id="settings-firmware" class="s-card"></div><div id="settings-app" class="s-card"></div>
    <button id="btn-update" class="update-badge hidden"><span class="update-label"></span></button>`;
}
const $ = (id) => doc.getElementById(id);
const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));

test('the firmware card draws the state and its buttons act', async () => {
  cardPage();
  const r = rig({ firmware: { check: () => ({ status: 'idle', latest: { version: '4.36' }, available: false }) } });
  const toasts = [];
  const card = createFirmwareCard({
    updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
    confirm: async () => true, requireConnection: () => true,
  });
  await card.init($('settings-firmware'));
  r.handlers.firmware({ status: 'idle', latest: { version: '4.36' }, available: false });
  assert.equal($('fw-current').textContent, '4.36');
  assert.equal($('fw-latest').textContent, '4.36');
  assert.equal($('fw-update-label').textContent, 'Reinstalar firmware');
  assert.equal($('fw-status').textContent, 'El teclado está al día');
  assert.equal($('fw-desc').textContent, KEYBOARD_DESC);
  r.handlers.firmware({ status: 'downloading', percent: 3 });
  assert.ok(!$('btn-fw-cancel').classList.contains('hidden'));
  assert.ok($('btn-fw-update').classList.contains('hidden'));
  assert.equal($('btn-fw-check').disabled, true);
  r.handlers.firmware({ status: 'flashing' });
  assert.ok($('btn-fw-cancel').classList.contains('hidden'));
  // Backend and network texts enter the card as text.
  r.handlers.firmware({ status: 'error', error: '<b>404 Not Found</b>' });
  assert.equal($('fw-status').textContent, 'Error: <b>404 Not Found</b>');
  assert.equal($('fw-status').children.length, 0);
  assert.equal($('fw-status').style.color, 'var(--danger)');
  click($('btn-fw-check'));
  await settle();
  assert.deepEqual(toasts.at(-1), ['El teclado ya tiene el último firmware (4.36)', 'info']);
  r.store.deviceInfo = { device: 'DALU_WHEEL', fw: '1.0' };
  card.renderFirmwareCard();
  assert.equal($('fw-title').textContent, 'Firmware de la rueda');
  assert.match($('fw-desc').textContent, /cargador/);
  r.store.connected = false;
  card.renderFirmwareCard();
  assert.equal($('fw-current').textContent, 'sin conectar');
  // The switch stores the flag.
  click($('btn-fw-auto'));
  await settle();
  assert.deepEqual(r.calls.at(-1), ['setConfig', { autoFirmware: false }]);
});

test('the application card and the badge follow the mirror; the badge asks before installing', async () => {
  cardPage();
  const r = rig();
  r.store.rodajeActivo = false;
  const asked = [];
  const badge = createUpdateBadge({
    updater: r.u, store: r.store, hostHasFeature: () => true, doc: () => doc,
    confirm: async (o) => { asked.push(o); return true; },
  });
  const toasts = [];
  const card = createAppCard({ updater: r.u, hostHasFeature: () => true, toast: (...a) => toasts.push(a) });
  await badge.initUpdateBadge();
  card.init($('settings-app'));
  assert.equal($('app-version').textContent, '1.2.5');
  r.handlers.updater({ status: 'downloading', newVersion: '2.0.0', percent: 37 });
  assert.equal(doc.querySelector('.update-label').textContent, 'Descargando 37%');
  assert.equal($('btn-update').dataset.tip, 'Bajando Teko 2.0.0');
  assert.equal($('app-update-status').textContent, 'Descargando 2.0.0 (37%)');
  click($('btn-update'));
  await settle();
  assert.equal(asked.length, 0);
  r.handlers.updater({ status: 'downloaded', percent: 100 });
  assert.ok($('btn-update').classList.contains('ready'));
  assert.ok(!$('btn-install-update').classList.contains('hidden'));
  click($('btn-update'));
  await settle();
  assert.equal(asked[0].titulo, '¿Instalar Teko 2.0.0?');
  assert.deepEqual(r.calls.filter((c) => c[0] === 'updater.install').length, 1);
  r.store.rodajeActivo = true;
  r.notify();
  assert.ok($('btn-update').classList.contains('hidden'));
  assert.ok(!$('btn-install-update').classList.contains('hidden'));
  click($('btn-check-update'));
  assert.deepEqual(toasts.at(-1), ['Buscando actualizaciones…', 'info']);
  assert.equal($('app-update-desc').textContent.startsWith('Se comprueba al arrancar'), true);
});

test('the firmware card asks before updating, says when the device must be restarted by hand, and refuses with unsaved changes', async () => {
  const cases = [
    { info: { ...KB }, manual: null, pronoun: 'lo', words: 'El teclado' },
    { info: { fw: '4.36', bootsel: '0', port: 'p1' }, pronoun: 'lo', words: 'El teclado',
      manual: 'Este firmware no sabe reiniciarse solo: cuando te lo pida, desenchufa el teclado y vuelve a enchufarlo con BOOTSEL pulsado.' },
    { info: { device: 'DALU_WHEEL', fw: '1.0', bootsel: '1' }, manual: null, pronoun: 'la', words: 'La rueda' },
    // The words for the wheel's update mode name the wheel and its bootloader, never the keyboard's BOOTSEL.
    { info: { device: 'DALU_WHEEL', fw: '1.0', bootsel: '0', port: 'p2' }, pronoun: 'la', words: 'La rueda',
      manual: 'Este firmware no sabe reiniciarse solo: si la rueda no entra en su cargador, la actualización se detendrá sin grabar nada.' },
    // With a second keyboard known the question, and what is said once it is done, name the keyboard by its port.
    { info: { ...KB, port: 'p3' }, teclados: 2, manual: null, pronoun: 'lo', words: 'El teclado (p3)', done: 'Firmware del teclado (p3) actualizado' },
    { info: { ...WHEEL }, teclados: 2, manual: null, pronoun: 'la', words: 'La rueda' },
  ];
  for (const c of cases) {
    cardPage();
    const r = rig({ store: { deviceInfo: c.info }, firmware: { update: () => ({ status: 'done' }) } });
    const toasts = [];
    const asked = [];
    const card = createFirmwareCard({
      updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
      confirm: async (o) => { asked.push(o); return true; }, requireConnection: () => true,
    });
    await card.init($('settings-firmware'));
    r.handlers.firmware({ status: 'idle', latest: { version: '4.37' }, available: true, teclados: c.teclados ?? 1 });
    assert.equal($('fw-update-label').textContent, 'Actualizar a 4.37');
    r.store.dirty = true;
    click($('btn-fw-update'));
    await settle();
    assert.deepEqual(toasts.at(-1), ['Guarda los cambios en Flash antes de actualizar el firmware', 'error', 6000]);
    assert.equal(asked.length, 0);
    r.store.dirty = false;
    click($('btn-fw-update'));
    await settle();
    assert.equal(asked[0].titulo, '¿Actualizar a la 4.37?');
    const tail = `${c.words} dejará de funcionar durante la copia (unos segundos). No ${c.pronoun} desconectes.`;
    assert.equal(asked[0].mensaje, c.manual ? `${c.manual}\n\n${tail}` : tail);
    assert.deepEqual(r.calls.filter((x) => x[0] === 'update').map((x) => x[1].viaBootsel), [!c.manual]);
    assert.deepEqual(toasts.at(-1), [c.done ?? 'Firmware actualizado']);
  }
});

// The card's question is answered as the page's confirmation answers it: accepted, the premise it carries is
// asked once more, and an answer from it refuses with that text.
test('the firmware offer accepted after what it offered changed starts nothing and says why; a reinstall stays', async () => {
  const cases = [
    {
      what: 'the automatic update installed the offered version meanwhile',
      meanwhile: (r) => { r.store.deviceInfo = { ...KB, fw: '4.37' }; },
      refusal: 'El teclado ya tiene la 4.37',
    },
    {
      what: 'an update is under way',
      meanwhile: (r) => r.handlers.firmware({ status: 'flashing', latest: { version: '4.37' }, available: true, percent: 10 }),
      refusal: 'Ya hay una actualización de firmware en marcha',
    },
    {
      what: 'another version was published',
      meanwhile: (r) => r.handlers.firmware({ status: 'idle', latest: { version: '4.38' }, available: true }),
      refusal: 'La versión publicada ha cambiado: ahora es la 4.38',
    },
    {
      what: 'the page fell back to another device',
      meanwhile: (r) => { r.store.deviceInfo = { device: 'DALU_WHEEL', fw: '1.2', bootsel: '1', port: 'p2' }; },
      refusal: 'Has cambiado de aparato: no se ha actualizado nada',
    },
    {
      what: 'a flash cut short left the wheel in its bootloader',
      meanwhile: (r) => r.handlers.firmware({ bootloader: true }),
      refusal: 'La rueda se ha quedado en su cargador: termina primero su actualización',
    },
    { what: 'nothing changed', meanwhile() {}, refusal: null },
  ];
  for (const c of cases) {
    cardPage();
    const r = rig({ firmware: { update: () => ({ status: 'done' }) } });
    const toasts = [];
    const card = createFirmwareCard({
      updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
      confirm: async (o) => {
        c.meanwhile(r);
        const why = o.premise?.() ?? null;
        if (why) toasts.push([why]);
        return !why;
      },
      requireConnection: () => true,
    });
    await card.init($('settings-firmware'));
    r.handlers.firmware({ status: 'idle', latest: { version: '4.37' }, available: true });
    click($('btn-fw-update'));
    await settle();
    const updates = r.calls.filter((x) => x[0] === 'update').length;
    if (c.refusal) {
      assert.equal(updates, 0, c.what);
      assert.deepEqual(toasts, [[c.refusal]], c.what);
    } else {
      assert.equal(updates, 1, c.what);
      assert.deepEqual(toasts, [['Firmware actualizado']], c.what);
    }
  }
  // "Reinstalar firmware" asked for the version the keyboard runs stays a reinstall.
  cardPage();
  const r = rig({ store: { deviceInfo: { ...KB, fw: '4.37' } }, firmware: { update: () => ({ status: 'done' }) } });
  const card = createFirmwareCard({
    updater: r.u, store: r.store, hostHasFeature: () => true, toast: () => {},
    confirm: async (o) => !o.premise?.(), requireConnection: () => true,
  });
  await card.init($('settings-firmware'));
  r.handlers.firmware({ status: 'idle', latest: { version: '4.37' }, available: false });
  assert.equal($('fw-update-label').textContent, 'Reinstalar firmware');
  click($('btn-fw-update'));
  await settle();
  assert.equal(r.calls.filter((x) => x[0] === 'update').length, 1);
});

const WHEEL = { device: 'DALU_WHEEL', fw: '1.2', bootsel: '1', port: 'p2' };

test('an update keeps naming its own device and its progress whatever device connects meanwhile', async () => {
  cardPage();
  let finish;
  const r = rig({
    store: { deviceInfo: { ...WHEEL } },
    firmware: { update: () => new Promise((res) => { finish = res; }) },
  });
  const card = createFirmwareCard({
    updater: r.u, store: r.store, hostHasFeature: () => true, toast: () => {}, confirm: async () => true,
    requireConnection: () => true,
  });
  await card.init($('settings-firmware'));
  r.handlers.firmware({ status: 'idle', latest: { version: '1.3', asset: { name: 'rueda-1.3.hex' } }, available: true });
  const asked = r.u.updateFirmware();
  r.handlers.firmware({ status: 'flashing', percent: 40 });
  // The wheel left for its bootloader; the link fell back to the keyboard and the page checks it. The
  // backend answers the update's state as it is.
  r.store.deviceInfo = { ...KB };
  r.bridge.firmware.check = async (opts) => { r.calls.push(['check', opts]); return { ...r.u.firmwareMirror }; };
  await r.u.checkFirmware();
  card.renderFirmwareCard();
  assert.equal($('fw-status').textContent, 'Grabando el firmware (40%)… no desconectes la rueda');
  assert.equal($('fw-title').textContent, 'Firmware de la rueda');
  assert.equal($('fw-current').textContent, '1.2');
  assert.ok($('btn-fw-update').classList.contains('hidden'));
  assert.equal($('btn-fw-check').disabled, true);
  assert.equal(await r.u.tryAutoFirmware(), 'ya hay una actualización en marcha');
  assert.equal(r.calls.filter((c) => c[0] === 'update').length, 1);
  // Done, with the keyboard in use: the card speaks of the keyboard, whose own release is looked up again and
  // offered (the wheel's "done" was told by its toast).
  r.bridge.firmware.check = async (opts) => {
    r.calls.push(['check', opts]);
    return { status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: true };
  };
  let during = null;
  const seen = r.u.onFirmwareState(() => {
    during ??= r.u.firmwareMirror.status === 'done' ? [$('fw-title').textContent, $('fw-latest').textContent, $('fw-status').textContent] : null;
  });
  finish({ status: 'done', percent: 100 });
  await asked;
  await settle();
  seen();
  assert.deepEqual(r.calls.filter((c) => c[0] === 'check').at(-1)[1], { aparato: 'teclado', maxFw: '4.37', currentFw: '4.36' });
  assert.equal($('fw-title').textContent, 'Firmware del teclado');
  assert.equal($('fw-latest').textContent, '4.37');
  assert.equal($('fw-status').textContent, 'Disponible la 4.37');
  assert.equal($('fw-update-label').textContent, 'Actualizar a 4.37');
  assert.ok(!$('btn-fw-update').classList.contains('hidden'));
  // Never the wheel's release or state under the keyboard's title, not even for a moment.
  assert.deepEqual(during, ['Firmware del teclado', '—', 'Sin comprobar']);
  // Without the device's information (an update the page did not ask for), its file names it.
  const other = rig({ store: { deviceInfo: { ...KB } } });
  await other.u.startFirmwareMirror();
  other.handlers.firmware({ status: 'bootsel', manual: false, latest: { version: '1.3', asset: { name: 'RUEDA.HEX' } } });
  assert.equal(other.u.firmwareStatusText(), 'Reiniciando la rueda en modo de actualización…');
  // Nothing in use once it is done: the card still speaks of the wheel.
  other.store.connected = false;
  other.handlers.firmware({ status: 'done' });
  assert.equal(other.u.firmwareStatusText(), 'Firmware actualizado. La rueda se está reiniciando');
});

test('a check says "Comprobando…" at once, before the compatibility table has answered', async () => {
  cardPage();
  let tableReady;
  const r = rig({
    compat: { loadCompatTable: () => new Promise((res) => { tableReady = res; }), maxKeyboardFirmware: () => '4.37' },
    firmware: { check: () => ({ status: 'idle', latest: { version: '4.36' }, available: false }) },
  });
  const card = createFirmwareCard({
    updater: r.u, store: r.store, hostHasFeature: () => true, toast: () => {}, confirm: async () => true,
    requireConnection: () => true,
  });
  await card.init($('settings-firmware'));
  const checking = r.u.checkFirmware();
  assert.equal($('fw-status').textContent, 'Comprobando…');
  assert.equal($('btn-fw-check').disabled, true);
  assert.equal(r.calls.length, 0);
  tableReady();
  await checking;
  assert.equal($('fw-status').textContent, 'El teclado está al día');
  assert.equal($('btn-fw-check').disabled, false);
  // A bridge that fails leaves no "Comprobando…" behind.
  r.bridge.firmware.check = async () => { throw new Error('sin puente'); };
  const failed = r.u.checkFirmware();
  tableReady();
  await assert.rejects(failed);
  assert.equal($('fw-status').textContent, 'El teclado está al día');
});

test('a check answered after another device was taken into use is followed by that device\'s own', async () => {
  let keyboardAnswers;
  const keyboardAnswer = new Promise((res) => { keyboardAnswers = res; });
  const r = rig({
    firmware: {
      check: (opts) => (opts.aparato === 'rueda'
        ? { status: 'idle', latest: { version: '1.3', asset: { name: 'rueda-1.3.hex' } }, available: true }
        : keyboardAnswer.then(() => ({ status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: true }))),
    },
  });
  // The keyboard's check is slow to answer; the wheel is taken into use meanwhile and checked at once.
  const keyboardCheck = r.u.checkFirmware();
  await settle();
  r.store.deviceInfo = { ...WHEEL };
  await r.u.checkFirmware();
  assert.equal(r.u.firmwareMirror.latest?.version, '1.3');
  keyboardAnswers();
  await keyboardCheck;
  await settle(20);
  assert.deepEqual(r.calls.filter(([c]) => c === 'check').map(([, o]) => o.aparato), ['teclado', 'rueda', 'rueda']);
  assert.equal(r.u.firmwareMirror.latest?.version, '1.3');
  assert.equal(r.u.firmwareStatusText(), 'Disponible la 1.3');
});

test('a downloaded version says what holds its install', async () => {
  cardPage();
  const r = rig();
  await r.u.startUpdaterMirror();
  await r.u.startFirmwareMirror();
  const card = createAppCard({ updater: r.u, hostHasFeature: () => true, toast: () => {} });
  card.init($('settings-app'));
  r.handlers.updater({ status: 'downloaded', newVersion: '2.0.0', percent: 100 });
  const rows = [
    [{ status: 'flashing' }, false, '2.0.0 lista: se instalará cuando termine la actualización del firmware'],
    [{ status: 'done' }, true, '2.0.0 lista: se instalará al guardar los cambios'],
    [{ status: 'done' }, false, '2.0.0 lista: se instalará en cuanto acabe lo que está en marcha'],
  ];
  for (const [firmware, dirty, text] of rows) {
    r.store.dirty = dirty;
    r.handlers.firmware(firmware);
    assert.equal($('app-update-status').textContent, text);
  }
});

// A flash cut short leaves the wheel in its bootloader with no firmware: only the backend's "bootloader" tells,
// whether a keyboard is connected or nothing is. The card offers to finish, looks up the wheel's release when
// the last check was for the keyboard, and writes it without asking for a connection.
test('with the wheel\'s bootloader there, alone or beside a keyboard, the card finishes the wheel\'s update', async () => {
  const releases = [
    { label: 'after a restart', latest: null, checks: 1 },
    { label: 'last check for the keyboard', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, checks: 1 },
    { label: 'the wheel\'s release known', latest: { version: '1.3', asset: { name: 'rueda-1.3.hex' } }, checks: 0 },
    // Found by the wheel's own check before its flash was cut, the keyboard in use already past that version.
    { label: 'the wheel\'s 1.3 offered before the cut, the keyboard at 4.37', latest: { version: '1.3', asset: { name: 'rueda-1.3.hex' } },
      available: true, fw: '4.37', checks: 0 },
  ];
  const cases = [false, true].flatMap((connected) => releases.map((c) => ({
    ...c, connected, label: `${c.label}, ${connected ? 'a keyboard connected' : 'nothing connected'}`,
  })));
  const offersToFinish = () => !$('btn-fw-update').classList.contains('hidden') && $('fw-update-label').textContent === 'Terminar la actualización';
  for (const c of cases) {
    cardPage();
    const wheelRelease = { version: '1.3', asset: { name: 'rueda-1.3.hex' } };
    const r = rig({
      store: { connected: c.connected, deviceInfo: { ...KB, fw: c.fw ?? KB.fw } },
      firmware: {
        check: (opts) => (opts.aparato === 'rueda' ? { status: 'idle', latest: wheelRelease, available: false }
          : { status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: (c.fw ?? KB.fw) !== '4.37' }),
        update: () => ({ status: 'done', percent: 100 }),
      },
    });
    const toasts = [];
    const asked = [];
    let connectionAsked = 0;
    const card = createFirmwareCard({
      updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
      confirm: async (o) => {
        asked.push(o);
        const why = o.premise?.() ?? null;
        if (why) toasts.push([why]);
        return !why;
      },
      requireConnection: () => { connectionAsked++; return false; },
    });
    await card.init($('settings-firmware'));
    r.handlers.firmware({ status: 'idle', latest: c.latest, available: c.available ?? false });
    assert.ok(!offersToFinish(), `${c.label}: nothing to finish without the bootloader`);
    r.handlers.firmware({ bootloader: true });
    assert.ok(offersToFinish(), c.label);
    assert.equal($('fw-title').textContent, 'Firmware de la rueda');
    assert.equal($('fw-current').textContent, 'ninguna: está en su cargador');
    assert.equal($('fw-status').textContent, 'La rueda se quedó a medias en su cargador: termina la actualización');
    click($('btn-fw-update'));
    await settle();
    assert.equal(connectionAsked, 0, c.label);
    const checks = r.calls.filter((x) => x[0] === 'check' && x[1].aparato === 'rueda');
    assert.equal(checks.length, c.checks, c.label);
    for (const [, opts] of checks) assert.deepEqual(opts, { aparato: 'rueda', maxFw: null, currentFw: null });
    // Once the wheel is done, the keyboard in use has its own release looked up again.
    assert.equal(r.calls.filter((x) => x[0] === 'check' && x[1].aparato === 'teclado').length, c.connected ? 1 : 0, c.label);
    assert.equal(asked[0].titulo, '¿Actualizar a la 1.3?');
    // Written where it waits: no port named, nothing to be sent to any device.
    assert.deepEqual(r.calls.filter((x) => x[0] === 'update').map((x) => x[1]), [{ aparato: 'rueda', enEspera: true }], c.label);
    assert.deepEqual(toasts.at(-1), ['Firmware actualizado']);
    // Done, with the bootloader still listed while the wheel restarts: nothing more to finish. The card speaks of
    // the keyboard in use, with its own release; with nothing in use, of the wheel.
    assert.ok(!offersToFinish(), c.label);
    if (c.connected) {
      assert.equal($('fw-title').textContent, 'Firmware del teclado', c.label);
      assert.equal($('fw-status').textContent, c.fw === '4.37' ? 'El teclado está al día' : 'Disponible la 4.37', c.label);
    } else {
      assert.equal($('fw-status').textContent, 'Firmware actualizado. La rueda se está reiniciando');
      assert.ok($('btn-fw-update').classList.contains('hidden'), c.label);
    }
  }
  // The keyboard's release found before the wheel's bootloader came: nothing is installed by itself meanwhile
  // (it would be written to the wheel).
  const r = rig();
  await r.u.startFirmwareMirror();
  r.handlers.firmware({ status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: true, bootloader: true });
  assert.equal(await r.u.tryAutoFirmware(), 'la rueda espera en su cargador');
  assert.deepEqual(r.calls.filter((x) => x[0] === 'update'), []);
});

test('a keyboard left in its update mode, its drive there and no keyboard in use, is named and finished with its own release', async () => {
  const cases = [
    { label: 'the wheel in use', store: { connected: true, deviceInfo: { ...WHEEL } } },
    { label: 'nothing in use', store: { connected: false, deviceInfo: null } },
  ];
  const offersToFinish = () => !$('btn-fw-update').classList.contains('hidden') && $('fw-update-label').textContent === 'Terminar la actualización';
  for (const c of cases) {
    cardPage();
    const r = rig({
      store: c.store,
      firmware: {
        check: (opts) => (opts.aparato === 'teclado'
          ? { status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: false }
          : { status: 'idle', latest: { version: '1.3', asset: { name: 'rueda-1.3.hex' } }, available: true }),
        update: () => ({ status: 'done', percent: 100, unidad: false }),
      },
    });
    const toasts = [];
    const card = createFirmwareCard({
      updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
      confirm: async (o) => !o.premise?.(), requireConnection: () => false,
    });
    await card.init($('settings-firmware'));
    // The last check was the wheel's; then the keyboard's update drive shows.
    r.handlers.firmware({ status: 'error', error: 'El teclado sigue en modo de carga: desenchúfalo y vuelve a intentarlo', latest: { version: '1.3', asset: { name: 'rueda-1.3.hex' } }, available: true });
    assert.ok(!offersToFinish(), c.label);
    r.handlers.firmware({ unidad: true });
    assert.equal(r.u.deviceWaitsInUpdateMode(), 'teclado', c.label);
    assert.ok(offersToFinish(), c.label);
    assert.equal($('fw-title').textContent, 'Firmware del teclado', c.label);
    assert.equal($('fw-current').textContent, 'ninguna: está en modo de actualización', c.label);
    assert.equal($('fw-status').textContent, 'El teclado se quedó en modo de actualización: termina la actualización', c.label);
    assert.equal(r.u.autoBlocker(), c.store.connected ? 'el teclado espera en modo de actualización' : 'sin teclado', c.label);
    click($('btn-fw-update'));
    await settle();
    const checks = r.calls.filter((x) => x[0] === 'check').map((x) => x[1]);
    // The keyboard's own release looked up first; once it is done, the wheel in use has its own looked up again.
    assert.deepEqual(checks, [{ aparato: 'teclado', maxFw: '4.37', currentFw: null },
      ...(c.store.connected ? [{ aparato: 'rueda', maxFw: null, currentFw: '1.2' }] : [])], c.label);
    assert.deepEqual(r.calls.filter((x) => x[0] === 'update').map((x) => x[1]), [{ aparato: 'teclado', enEspera: true }], c.label);
    assert.deepEqual(toasts.at(-1), ['Firmware actualizado'], c.label);
    assert.ok(!offersToFinish(), c.label);
  }
});

test('a keyboard waiting in its update mode beside another keyboard in use is named, by its port or its drive, and finished on its own drive', async () => {
  const cases = [
    { label: 'its port known (a copy of this run cut short)', puerto: 'p9', name: '(p9)' },
    { label: 'after a restart, no port known', puerto: null, name: '(unidad /media/RPI-RP2)' },
  ];
  const offersToFinish = () => !$('btn-fw-update').classList.contains('hidden') && $('fw-update-label').textContent === 'Terminar la actualización';
  for (const c of cases) {
    cardPage();
    const r = rig({
      firmware: {
        check: () => ({ status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: true }),
        update: () => ({ status: 'done', percent: 100, unidad: false, unidades: [], teclados: 2 }),
      },
    });
    const toasts = [];
    const asked = [];
    const card = createFirmwareCard({
      updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
      confirm: async (o) => { asked.push(o); return !o.premise?.(); }, requireConnection: () => true,
    });
    await card.init($('settings-firmware'));
    // KB1 in use with its own offer; then another keyboard's drive is there (the two keyboards known).
    r.handlers.firmware({ status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, available: true });
    assert.equal($('fw-status').textContent, 'Disponible la 4.37', c.label);
    r.handlers.firmware({ unidad: true, unidades: [{ raiz: '/media/RPI-RP2', puerto: c.puerto }], teclados: 2 });
    assert.equal(r.u.deviceWaitsInUpdateMode(), 'teclado', c.label);
    assert.ok(offersToFinish(), c.label);
    assert.equal($('fw-title').textContent, `Firmware del teclado ${c.name}`, c.label);
    assert.equal($('fw-status').textContent, `El teclado ${c.name} se quedó en modo de actualización: termina la actualización`, c.label);
    assert.equal(r.u.autoBlocker(), 'el teclado espera en modo de actualización', c.label);
    click($('btn-fw-update'));
    await settle();
    assert.ok(asked[0].mensaje.startsWith(`El teclado ${c.name} se quedó en modo de actualización`), asked[0].mensaje);
    // Written on its own drive, nothing sent to the keyboard in use.
    assert.deepEqual(r.calls.filter((x) => x[0] === 'update').map((x) => x[1]),
      [{ aparato: 'teclado', enEspera: true, unidad: '/media/RPI-RP2' }], c.label);
    assert.deepEqual(toasts.at(-1), [`Firmware del teclado ${c.name} actualizado`], c.label);
    assert.ok(!offersToFinish(), c.label);
  }
  // The drive gone before the question is answered: nothing is written.
  cardPage();
  const r = rig();
  const toasts = [];
  const card = createFirmwareCard({
    updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
    confirm: async (o) => {
      r.handlers.firmware({ unidad: true, unidades: [{ raiz: '/media/OTRA', puerto: null }] });
      const why = o.premise?.();
      if (why) toasts.push([why]);
      return !why;
    },
    requireConnection: () => true,
  });
  await card.init($('settings-firmware'));
  r.handlers.firmware({ status: 'idle', latest: { version: '4.37', asset: { name: 'dalu-4.37.uf2' } }, unidad: true, unidades: [{ raiz: '/media/RPI-RP2', puerto: null }], teclados: 2 });
  click($('btn-fw-update'));
  await settle();
  assert.deepEqual(toasts.at(-1), ['El teclado ya no está en modo de actualización: no hace falta terminar nada']);
  assert.deepEqual(r.calls.filter((x) => x[0] === 'update'), []);
});

// A card over a rig whose confirmation is accepted while its premise stands; what it asked and told is kept.
async function waitingCard(r, { connected = true } = {}) {
  const toasts = [];
  const asked = [];
  const card = createFirmwareCard({
    updater: r.u, store: r.store, hostHasFeature: () => true, toast: (...a) => toasts.push(a),
    confirm: async (o) => {
      asked.push(o);
      const why = o.premise?.() ?? null;
      if (why) toasts.push([why]);
      return !why;
    },
    requireConnection: () => connected,
  });
  await card.init($('settings-firmware'));
  return { toasts, asked };
}
const KB_RELEASE = { version: '4.37', asset: { name: 'dalu-4.37.uf2' } };
const offersToFinish = () => !$('btn-fw-update').classList.contains('hidden') && $('fw-update-label').textContent === 'Terminar la actualización';

test('"Terminar la actualización" with no release known looks it up, asks with its version and finishes the keyboard; with none reachable it says so and how to go on', async () => {
  const drives = [
    { label: 'one keyboard stranded', unidades: [{ raiz: '/media/A', puerto: null }], teclados: 1, el: 'El teclado' },
    { label: 'two keyboards stranded', unidades: [{ raiz: '/media/A', puerto: null }, { raiz: '/media/B', puerto: null }], teclados: 2, el: 'El teclado (unidad /media/A)' },
  ];
  const replies = [
    { label: 'the release found', check: () => ({ status: 'idle', latest: KB_RELEASE, available: true }) },
    { label: 'the release site unreachable', check: () => ({ status: 'error', error: 'No se pudo conectar con el servidor de publicaciones', latest: null }) },
    { label: 'the check thrown', check: () => { throw new Error('sin red'); } },
    { label: 'nothing published for this version', check: () => ({ status: 'idle', latest: null, available: false }) },
  ];
  for (const d of drives) {
    for (const c of replies) {
      const label = `${d.label}, ${c.label}`;
      cardPage();
      const r = rig({
        store: { connected: false, deviceInfo: null },
        firmware: { check: c.check, update: () => ({ status: 'done', percent: 100, unidad: d.unidades.length > 1, unidades: d.unidades.slice(1), teclados: d.teclados - 1 }) },
      });
      const { toasts, asked } = await waitingCard(r, { connected: false });
      // The program just started: nothing has been looked up.
      r.handlers.firmware({ status: 'idle', latest: null, available: false, unidad: true, unidades: d.unidades, teclados: d.teclados });
      assert.ok(offersToFinish(), label);
      click($('btn-fw-update'));
      await settle();
      assert.deepEqual(r.calls.filter((x) => x[0] === 'check').map((x) => x[1].aparato), ['teclado'], label);
      const updates = r.calls.filter((x) => x[0] === 'update').map((x) => x[1]);
      if (c.label === 'the release found') {
        assert.equal(asked.length, 1, label);
        assert.equal(asked[0].titulo, '¿Actualizar a la 4.37?', label);
        assert.deepEqual(updates, [{ aparato: 'teclado', enEspera: true, unidad: '/media/A' }], label);
        assert.match(toasts.at(-1)[0], /^Firmware (del teclado \(unidad \/media\/A\) )?actualizado$/, label);
        continue;
      }
      assert.equal(asked.length, 0, label);
      assert.deepEqual(updates, [], label);
      const told = toasts.at(-1)?.[0] ?? '';
      if (c.label === 'nothing published for this version') assert.ok(told.startsWith('No hay firmware publicado que esta versión de la app sepa instalar'), `${label}: ${told}`);
      else assert.ok(told.startsWith('No se pudo buscar el firmware'), `${label}: ${told}`);
      assert.ok(told.includes(`${d.el} sigue en modo de actualización`), `${label}: ${told}`);
      assert.ok(told.includes('vuelve a pulsar «Terminar la actualización»'), `${label}: ${told}`);
      // Still named and offered.
      assert.ok($('fw-status').textContent.startsWith(`${d.el} se quedó en modo de actualización`), `${label}: ${$('fw-status').textContent}`);
      assert.ok(offersToFinish(), label);
    }
  }
});

test('a keyboard that waited in its update mode, finished, is never taken for another keyboard in use that did not take the release', async () => {
  cardPage();
  const KB2 = { fw: '4.35', bootsel: '1', port: 'p2' };
  let back = 'p1';
  const r = rig({
    store: { connected: true, deviceInfo: { ...KB2 } },
    firmware: {
      check: () => ({ status: 'idle', latest: KB_RELEASE, available: true }),
      update: () => ({ status: 'done', percent: 100, available: false, unidad: false, unidades: [], teclados: 2, puerto: back }),
    },
  });
  const { toasts } = await waitingCard(r);
  r.handlers.firmware({ status: 'idle', latest: KB_RELEASE, available: true, unidad: true, unidades: [{ raiz: '/media/A', puerto: null }], teclados: 2 });
  click($('btn-fw-update'));
  await settle();
  assert.deepEqual(toasts.at(-1), ['Firmware del teclado (unidad /media/A) actualizado']);
  // KB2, still at 4.35, has its own release looked up again: it is offered, never told it did not take it.
  assert.equal($('fw-status').textContent, 'Disponible la 4.37');
  assert.equal($('fw-update-label').textContent, 'Actualizar a 4.37');
  // The keyboard that came back (p1) is judged by that install: taken into use later reporting 4.35, it is told.
  Object.assign(r.store, { deviceInfo: { fw: '4.35', bootsel: '1', port: 'p1' } });
  await r.u.checkFirmware();
  assert.equal($('fw-status').textContent, 'Se instaló la 4.37, pero el teclado (p1) sigue diciendo que tiene la 4.35');
  // An install on KB2 itself that KB2 did not take is told too, once KB2 is back and looked up.
  Object.assign(r.store, { deviceInfo: { ...KB2 } });
  await r.u.checkFirmware();
  back = 'p2';
  click($('btn-fw-update'));
  await settle();
  await r.u.checkFirmware();
  assert.equal($('fw-status').textContent, 'Se instaló la 4.37, pero el teclado (p2) sigue diciendo que tiene la 4.35');
});

test('every device waiting is named: the card speaks of one and says the others wait; each is finished on its own', async () => {
  const cases = [
    { label: 'two keyboards stranded, none in use', store: { connected: false, deviceInfo: null },
      state: { bootloader: false, unidad: true, unidades: [{ raiz: '/media/A', puerto: null }, { raiz: '/media/B', puerto: 'p1' }], teclados: 2 },
      first: 'El teclado (unidad /media/A) se quedó en modo de actualización: termina la actualización. También espera el teclado (p1)',
      firstUpdate: { aparato: 'teclado', enEspera: true, unidad: '/media/A' },
      after: { unidad: true, unidades: [{ raiz: '/media/B', puerto: 'p1' }], teclados: 1 },
      second: 'El teclado se quedó en modo de actualización: termina la actualización',
      secondUpdate: { aparato: 'teclado', enEspera: true, unidad: '/media/B' } },
    { label: 'the wheel in its bootloader and a keyboard stranded, another keyboard in use', store: { connected: true, deviceInfo: { fw: '4.35', bootsel: '1', port: 'p2' } },
      state: { bootloader: true, unidad: true, unidades: [{ raiz: '/media/A', puerto: null }], teclados: 2 },
      first: 'La rueda se quedó a medias en su cargador: termina la actualización. También espera el teclado (unidad /media/A)',
      firstUpdate: { aparato: 'rueda', enEspera: true },
      after: { bootloader: false },
      second: 'El teclado (unidad /media/A) se quedó en modo de actualización: termina la actualización',
      secondUpdate: { aparato: 'teclado', enEspera: true, unidad: '/media/A' } },
  ];
  for (const c of cases) {
    cardPage();
    let reply = null;
    const r = rig({
      store: c.store,
      firmware: {
        check: (opts) => ({ status: 'idle', latest: opts.aparato === 'rueda' ? { version: '1.3', asset: { name: 'rueda-1.3.hex' } } : KB_RELEASE, available: true }),
        update: () => reply,
      },
    });
    await waitingCard(r);
    r.handlers.firmware({ status: 'idle', latest: null, ...c.state });
    assert.ok(offersToFinish(), c.label);
    assert.equal($('fw-status').textContent, c.first, c.label);
    reply = { status: 'done', percent: 100, ...c.after };
    click($('btn-fw-update'));
    await settle();
    assert.ok(offersToFinish(), `${c.label}: the other one is offered next`);
    assert.equal($('fw-status').textContent, c.second, c.label);
    reply = { status: 'done', percent: 100, bootloader: false, unidad: false, unidades: [], teclados: c.store.connected ? 1 : 0 };
    click($('btn-fw-update'));
    await settle();
    assert.deepEqual(r.calls.filter((x) => x[0] === 'update').map((x) => x[1]), [c.firstUpdate, c.secondUpdate], c.label);
    assert.ok(!offersToFinish(), c.label);
  }
});

test('with two keyboards known when it starts, every text of the update names its keyboard while the other is all that is listed', async () => {
  cardPage();
  let finish;
  const r = rig({
    store: { connected: true, deviceInfo: { ...KB } },
    firmware: {
      check: () => ({ status: 'idle', latest: KB_RELEASE, available: true }),
      update: () => new Promise((res) => { finish = res; }),
    },
  });
  await waitingCard(r);
  r.handlers.firmware({ status: 'idle', latest: KB_RELEASE, available: true, unidad: false, unidades: [], teclados: 2 });
  assert.equal($('fw-title').textContent, 'Firmware del teclado (p1)');
  click($('btn-fw-update'));
  await settle();
  // The keyboard off serial, its drive not there yet: one keyboard listed.
  const steps = [
    [{ status: 'bootsel', manual: false, teclados: 1 }, 'Reiniciando el teclado (p1) en modo de actualización…'],
    [{ status: 'flashing', percent: 100, teclados: 1 }, 'Grabando el firmware (100%)… no desconectes el teclado (p1)'],
  ];
  for (const [state, text] of steps) {
    r.handlers.firmware(state);
    assert.equal($('fw-status').textContent, text);
  }
  finish({ status: 'done', percent: 100, available: false, teclados: 2 });
  await settle();
  assert.equal($('fw-status').textContent, 'Firmware actualizado. El teclado (p1) se está reiniciando');
});
