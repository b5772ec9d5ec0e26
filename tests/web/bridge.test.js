import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDesktopBridge, createBrowserStubs } from '../../web/src/bridge.js';

// The shell's injected object as the bridge sees it, recording every call and subscription.
function fakeIpc({ reply = (cmd, args) => ({ cmd, args }) } = {}) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args, body: 'json' });
      return Promise.resolve().then(() => reply(cmd, args));
    },
    invokeBytes(cmd, bytes) {
      calls.push({ cmd, bytes, body: 'raw' });
      return Promise.resolve(true);
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(fn);
    },
    emit(event, payload) {
      for (const fn of listeners.get(event) || []) fn(payload);
    },
    listenerCount: (event) => (listeners.get(event) || []).length,
  };
}

const get = (obj, path) => path.split('.').reduce((o, k) => o[k], obj);

// member, the arguments it is called with, the command, the named arguments sent.
const COMMANDS = [
  ['sendCommand', ['PING'], 'serial_send', { cmd: 'PING' }],
  ['getDeviceInfo', [], 'serial_get_info', {}],
  ['getStatus', [], 'serial_get_status', {}],
  ['reconnect', [], 'serial_reconnect', {}],
  ['listDevices', [], 'serial_list_devices', {}],
  ['selectDevice', ['/dev/ttyACM0'], 'serial_select_device', { port: '/dev/ttyACM0' }],
  ['refrescarEspejo', ['/dev/ttyACM1'], 'serial_refresh_mirror', { port: '/dev/ttyACM1' }],
  ['getConfig', [], 'config_get', {}],
  ['setConfig', [{ a: 1 }], 'config_set', { patch: { a: 1 } }],
  ['getMousePosition', [], 'mouse_get_position', {}],
  ['minimize', [], 'window_minimize', {}],
  ['maximize', [], 'window_maximize', {}],
  ['close', [], 'window_close', {}],
  ['saveBackup', [{ format: 'dalu-backup' }], 'backup_save', { data: { format: 'dalu-backup' } }],
  ['loadBackup', [], 'backup_load', {}],
  ['rodajeCopia.guardar', ['{"x":1}'], 'rodaje_copia_guardar', { texto: '{"x":1}' }],
  ['rodajeCopia.leer', [], 'rodaje_copia_leer', {}],
  ['rodajeCopia.borrar', [], 'rodaje_copia_borrar', {}],
  ['tips.videoSrc', ['t1'], 'tips_video_src', { id: 't1' }],
  ['tips.sync', [], 'tips_sync', {}],
  ['autostart.get', [], 'autostart_get', {}],
  ['autostart.set', [true], 'autostart_set', { enabled: true }],
  ['pickAppOrFile', ['file'], 'dialog_pick_app_or_file', { kind: 'file' }],
  ['listInstalledApps', [], 'apps_list_installed', {}],
  ['plugins.list', [], 'plugins_list', {}],
  ['plugins.install', [], 'plugins_install', {}],
  ['plugins.uninstall', ['p1'], 'plugins_uninstall', { id: 'p1' }],
  ['plugins.setEnabled', ['p1', false], 'plugins_set_enabled', { id: 'p1', enabled: false }],
  ['plugins.getSettings', ['p1'], 'plugins_get_settings', { id: 'p1' }],
  ['plugins.setSettings', ['p1', { k: 2 }], 'plugins_set_settings', { id: 'p1', patch: { k: 2 } }],
  ['plugins.test', ['p1', { v: 1 }], 'plugins_test', { id: 'p1', values: { v: 1 } }],
  ['plugins.read', ['p1', 'temp'], 'plugins_read', { id: 'p1', op: 'temp', ticket: null }],
  ['plugins.read', ['p1', 'temp', 'k7'], 'plugins_read', { id: 'p1', op: 'temp', ticket: 'k7' }],
  ['plugins.cancelReads', [['k7', 'k8']], 'plugins_read_cancel', { tickets: ['k7', 'k8'] }],
  ['plugins.openFolder', [], 'plugins_open_folder', {}],
  ['recorder.toggle', [7], 'recorder_toggle', { id: 7 }],
  ['recorder.stop', [], 'recorder_stop', {}],
  ['recorder.status', [], 'recorder_status', {}],
  ['recorder.captureStart', [], 'recorder_capture_start', { opts: null }],
  ['recorder.captureStart', [{ stopKey: { modifier: 0, keycode: 41 } }], 'recorder_capture_start', { opts: { stopKey: { modifier: 0, keycode: 41 } } }],
  ['recorder.captureStop', [{ a: 1 }], 'recorder_capture_stop', { opts: { a: 1 } }],
  ['recorder.capturePeek', [{ b: 2 }], 'recorder_capture_peek', { opts: { b: 2 } }],
  ['recorder.finish', [], 'recorder_finish', {}],
  ['recorder.setHotkey', [], 'recorder_set_hotkey', { atajo: null }],
  ['recorder.setHotkey', [{ modifier: 1, keycode: 4 }], 'recorder_set_hotkey', { atajo: { modifier: 1, keycode: 4 } }],
  ['foreground.start', [], 'foreground_start', {}],
  ['foreground.stop', [], 'foreground_stop', {}],
  ['foreground.current', [], 'foreground_current', {}],
  ['foreground.available', [], 'foreground_available', {}],
  ['updater.get', [], 'updater_get', {}],
  ['updater.check', [], 'updater_check', {}],
  ['updater.install', [], 'updater_install', {}],
  ['updater.ocupado', [true], 'updater_ocupado', { ocupado: true }],
  ['firmware.get', [], 'firmware_get', {}],
  ['firmware.check', [{ aparato: 'teclado' }], 'firmware_check', { opts: { aparato: 'teclado' } }],
  ['firmware.update', [{ viaBootsel: true }], 'firmware_update', { opts: { viaBootsel: true } }],
  ['firmware.cancel', [], 'firmware_cancel', {}],
  ['firmware.idleMs', [], 'firmware_idle_ms', {}],
  ['avisos.take', [], 'app_avisos', {}],
];

const EVENTS = [
  ['onConnected', 'serial:connected'],
  ['onDisconnected', 'serial:disconnected'],
  ['onData', 'serial:data'],
  ['onError', 'serial:error'],
  ['onSearching', 'serial:searching'],
  ['onDevices', 'serial:devices'],
  ['onPortDenied', 'serial:denied'],
  ['onTelemetria', 'serial:telemetria'],
  ['recorder.onState', 'recorder:state'],
  ['foreground.onChange', 'foreground:change'],
  ['foreground.onError', 'foreground:error'],
  ['updater.onState', 'updater:state'],
  ['firmware.onState', 'firmware:state'],
  ['avisos.onAviso', 'app:aviso'],
];

test('every command member makes exactly one call of its command and completes with the reply', async () => {
  const names = new Set();
  for (const [member, args, cmd, sent] of COMMANDS) {
    const ipc = fakeIpc({ reply: (c, a) => ({ answered: c, a }) });
    const dalu = createDesktopBridge(ipc, 'linux');
    const out = await get(dalu, member)(...args);
    assert.equal(ipc.calls.length, 1, member);
    assert.deepEqual(ipc.calls[0], { cmd, args: sent, body: 'json' }, member);
    assert.deepEqual(out, { answered: cmd, a: sent }, member);
    names.add(cmd);
  }
  // With sendBytes, every one of the 57 commands is reached by a member.
  names.add('serial_send_bytes');
  assert.equal(names.size, 57);
});

test('sendBytes sends the raw bytes, not named arguments', async () => {
  const ipc = fakeIpc();
  const dalu = createDesktopBridge(ipc, 'linux');
  const frame = new Uint8Array([0xaa, 0, 10, 255]);
  assert.equal(await dalu.sendBytes(frame), true);
  assert.deepEqual(ipc.calls, [{ cmd: 'serial_send_bytes', bytes: frame, body: 'raw' }]);
});

test('every event member hands the listener the payload only, to every subscriber', () => {
  for (const [member, event] of EVENTS) {
    const ipc = fakeIpc();
    const dalu = createDesktopBridge(ipc, 'linux');
    const a = [];
    const b = [];
    get(dalu, member)((p) => a.push(p));
    get(dalu, member)((p) => b.push(p));
    assert.equal(ipc.listenerCount(event), 2, member);
    ipc.emit(event, { line: 'x' });
    ipc.emit('otro:evento', 1);
    assert.deepEqual(a, [{ line: 'x' }], member);
    assert.deepEqual(b, [{ line: 'x' }], member);
    assert.equal(ipc.calls.length, 0);
  }
});

test('a command error fails the member with the error text', async () => {
  const ipc = {
    invoke: () => Promise.reject('argumento "patch" del comando config_set: falta'),
    invokeBytes: () => Promise.reject('x'),
    listen() {},
  };
  const dalu = createDesktopBridge(ipc, 'linux');
  await assert.rejects(dalu.setConfig(), (e) => e === 'argumento "patch" del comando config_set: falta');
  await assert.rejects(dalu.sendBytes([1]), (e) => e === 'x');
});

test('the bridge carries its host word', () => {
  assert.equal(createDesktopBridge(fakeIpc(), 'linux').platform, 'linux');
});

test('browser host answers of the desktop-only members', async () => {
  const s = createBrowserStubs();
  const cases = [
    ['getMousePosition', [], null],
    ['refrescarEspejo', ['/dev/x'], false],
    ['tips.sync', [], { descargados: 0, fallos: 0 }],
    ['autostart.get', [], false],
    ['autostart.set', [true], false],
    ['pickAppOrFile', ['app'], { ok: false, canceled: true }],
    ['listInstalledApps', [], []],
    ['plugins.list', [], []],
    ['plugins.install', [], { ok: false }],
    ['plugins.getSettings', ['p'], {}],
    ['plugins.test', ['p', {}], { ok: false, error: 'Los complementos necesitan la app de escritorio' }],
    ['plugins.openFolder', [], { ok: false }],
    ['recorder.status', [], { recording: false }],
    ['recorder.captureStart', [], false],
    ['recorder.captureStop', [], []],
    ['recorder.capturePeek', [], { recording: false, stop: false, steps: [] }],
    ['recorder.finish', [], false],
    ['recorder.setHotkey', [], { ok: false, atajo: null, error: 'Solo en la app de escritorio' }],
    ['foreground.start', [], { ok: false }],
    ['foreground.current', [], null],
    ['foreground.available', [], false],
    ['updater.get', [], { status: 'idle' }],
    ['updater.check', [], null],
    ['updater.install', [], false],
    ['firmware.get', [], { status: 'idle' }],
    ['firmware.check', [{}], null],
    ['firmware.update', [{}], { ok: false }],
    ['firmware.cancel', [], null],
    ['firmware.idleMs', [], null],
  ];
  for (const [member, args, expected] of cases) assert.deepEqual(await get(s, member)(...args), expected, member);
  // Fresh objects: a caller changing one answer does not change the next.
  (await s.plugins.list()).push(1);
  assert.deepEqual(await s.plugins.list(), []);
  // Event members accept listeners and never call them.
  let called = false;
  for (const m of ['onTelemetria', 'recorder.onState', 'foreground.onChange', 'updater.onState', 'firmware.onState'])
    get(s, m)(() => (called = true));
  assert.equal(called, false);
});
