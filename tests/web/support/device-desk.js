// The page's own composition (createPage) over a desk with the virtual keyboard and the virtual wheel behind
// one in-memory bridge, with the page's timers on node's manual clock (the test enables it). Each device has its
// own model, port and USB serial number; the bridge answers for the one plugged in.
import { mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './dom.js';
import { FakeBridge } from './fake-bridge.js';
import { KeyboardModel, crc32 } from '../../virtual-device/vocabulary.js';

// The keyboard and the wheel on the desk. `keyboard`, `wheel`: options of their models.
export function desk({ keyboard = { profiles: 2 }, wheel = {} } = {}) {
  const wheelModel = new KeyboardModel({ profiles: 2, keys: 2, oleds: 0, ...wheel });
  return {
    keyboard: { model: new KeyboardModel(keyboard), port: '/dev/ttyACM0', serial: 'KB1', line: null },
    wheel: { model: wheelModel, port: '/dev/ttyACM1', serial: 'WHEEL1', line: wheelModel.identificationLine('DALU_WHEEL') },
  };
}

export const saves = (device) => device.model.log.filter((l) => l === 'SAVE_STATE').length;

// Settles the page's promise chains and the bridge's deliveries until `check()` holds. Work off the event loop's
// turns (a digest, say) takes real time on a busy machine: the wait gives up only after its rounds and some
// seconds of real time have both run out.
export async function until(check, what) {
  const start = performance.now();
  for (let i = 0; i < 400 || performance.now() - start < 20_000; i++) {
    if (await check()) return;
    await settle();
  }
  assert.fail(`waited in vain for ${what}`);
}

// until(), the page's clock going on by `ms` each time `check()` does not hold yet.
export function untilTicking(check, what, ms = 1000) {
  return until(() => {
    const holds = check();
    if (!holds) mock.timers.tick(ms);
    return holds;
  }, what);
}

// Every notice the page shows from now on, whether or not its time is up when the test looks.
export function told(r) {
  const seen = [];
  new r.window.MutationObserver((records) => {
    for (const rec of records) for (const n of rec.addedNodes) if (n.classList?.contains('toast')) seen.push(n.textContent);
  }).observe(r.doc.body, { childList: true, subtree: true });
  return seen;
}

// Macros made of one hotkey each; the keyboard's own: KB1-m1…m3 at 1-3.
export const hotkey = (id, name, keycode = 3 + id) => ({ id, name, actions: [{ type: 'hotkey', modifier: 0, keycode }] });
export const KB1_MACROS = [1, 2, 3].map((id) => hotkey(id, `KB1-m${id}`));

// The desk, its keyboard's macro store holding `stored` and naming the macros of `deleted` as deleted through a
// page, and its slots the steps of `slotted`; `keyboard`: options of its model.
export async function deskWithMacros(stored, slotted = stored, deleted = [], { keyboard } = {}) {
  const { encodeMacroStore, macroFingerprints } = await import('../../../web/src/macro-store.js');
  const { encodeMacro } = await import('../../../web/src/macro-model.js');
  const d = desk(keyboard ? { keyboard } : undefined);
  const model = d.keyboard.model;
  const blob = await encodeMacroStore(stored, { deleted: macroFingerprints(deleted).map(({ id, crc }) => ({ id, crc })) });
  Object.assign(model.stores.MSTORE, { data: blob, crc: crc32(blob) });
  for (const m of slotted) {
    encodeMacro(m).forEach((s, i) => model.handle(`SET_MACRO_STEP:${m.id}:${i}:${s.type}:${s.a}:${s.b}:${s.repeat}:${s.gap}`));
  }
  return d;
}

// The configuration of a PC that last met the keyboard's store holding `seen`.
export async function pcThatSaw(seen, extra = {}) {
  const { encodeMacroStore, macroFingerprints } = await import('../../../web/src/macro-store.js');
  const blob = await encodeMacroStore(seen);
  return { macros: structuredClone(seen), macroStore: { crc: crc32(blob), pending: false, macros: macroFingerprints(seen) }, ...extra };
}

// The keyboard's store read fails from now on (its info answered with an error); answers what makes it read well.
export function storeReadFails(r) {
  const respond = r.bridge.respond;
  r.bridge.respond = (line) => (line === 'MSTORE_INFO' ? ['ERR:FLASH'] : respond(line));
  return () => {
    r.bridge.respond = respond;
  };
}

// The reply to the first line that `at(line, n)` picks (n: lines sent since armed) is held back until open(): the
// job that sent it waits there.
export function holdAt(r, at) {
  const respond = r.bridge.respond;
  let n = 0;
  let held = null;
  r.bridge.respond = (line) => {
    n += 1;
    if (held || !at(line, n)) return respond(line);
    held = respond(line) ?? [];
    return [];
  };
  return {
    reached: () => held !== null,
    open() {
      r.bridge.respond = respond;
      r.bridge.push(...held);
    },
  };
}

// The page wired as its shell wires the connection (badge and save button follow the store, the view in front
// is the profile editor), no device yet. options.settings: the settings view is set up too.
export async function openPage({ settings = false } = {}) {
  const window = installPage();
  const { createPage } = await import('../../../web/src/index.js');
  const { mergeConfig } = await import('../../../web/src/page-config.js');
  const { AUTOSAVE_DELAY_MS } = await import('../../../web/src/connection.js');
  const bridge = new FakeBridge();
  const host = { config: {} };
  bridge.getConfig = async () => structuredClone(host.config);
  bridge.setConfig = async (patch) => {
    host.config = mergeConfig(host.config, patch);
    return true;
  };
  const loads = [];
  bridge.loadBackup = async () => loads.shift() ?? { ok: false, canceled: true };
  // The device plugged in answers; one that holds its save answer keeps SAVE_STATE for itself.
  const held = [];
  bridge.respond = (line) => {
    if (line === 'SAVE_STATE' && bridge.device.holdSave) {
      held.push(bridge.device.serial);
      return [];
    }
    return bridge.device.model.handle(line);
  };
  const page = createPage({ bridge, hostHasFeature: () => true });
  page.connection.configure({
    hostHasFeature: () => true,
    views: { renderCurrent: () => page.profiles.render(), settings: page.settings, auto: page.auto },
  });
  page.client.startConnectionRouting();
  page.connection.initConnection();
  page.store.subscribe(() => {
    page.kit.renderConnectionBadge();
    page.connection.renderSaveState();
  });
  page.profiles.init();
  if (settings) {
    page.settings.init();
    await page.settings.render();
  }
  const doc = window.document;
  const $ = (id) => doc.getElementById(id);
  const r = {
    window, doc, bridge, page, store: page.store, held, host, loads, $,
    label: () => $('btn-save-flash').querySelector('.save-label').textContent,
    toasts: () => [...doc.querySelectorAll('#toast-host .toast')].map((t) => t.textContent),
    click: (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true })),
    // The confirmation dialog on screen (not one leaving it), or null.
    dialog: () => doc.querySelector('.alert-backdrop:not(.leaving) .alert'),
    // The device comes in (at `port` when given) and the page's start-up for it runs to its end.
    async plug(device, port = device.port) {
      const generation = page.connection.generation();
      Object.assign(bridge, { device, model: device.model, port, serial: device.serial });
      bridge.attach(device.line ?? device.model.identificationLine());
      await r.started(generation);
    },
    async started(generation) {
      await until(() => page.connection.generation() > generation && page.store.connected && page.store.profilesComplete
        && !!page.connection.backgroundOf(), 'the start-up');
      await page.connection.backgroundOf();
      await r.idle('the start-up work');
    },
    // The device comes in and its start-up runs to its end, the clock going on meanwhile (a read nobody answers
    // ends by its time-outs; the profiles need not have been read).
    async plugTicking(device) {
      const generation = page.connection.generation();
      Object.assign(bridge, { device, model: device.model, port: device.port, serial: device.serial });
      bridge.attach(device.line ?? device.model.identificationLine());
      await untilTicking(() => page.connection.generation() > generation && page.store.connected && !!page.connection.backgroundOf(), 'the start-up');
      let done = false;
      page.connection.backgroundOf().then(() => {
        done = true;
      });
      await untilTicking(() => done, 'the start-up\'s end');
      await r.idle('the start-up work');
    },
    // Nothing in flight to the device, nor waiting in the page's client.
    idle: (what = 'the keyboard') => until(() => bridge.inFlight === 0 && page.client.pendingCount() === 0, what),
    // The user picks `device` among those plugged in: the page asks the bridge for it, and it comes in.
    async switchTo(device) {
      const generation = page.connection.generation();
      bridge.selectDevice = async (port) => {
        if (port !== device.port) return false;
        Object.assign(bridge, { device, model: device.model, port, serial: device.serial });
        setImmediate(() => bridge.attach(device.line ?? device.model.identificationLine()));
        return true;
      };
      assert.equal(await page.dashboard.cambiarAparato(device.port), true, 'the switch is taken');
      await r.started(generation);
    },
    async unplug() {
      bridge.detach();
      await settle();
    },
    // "Perfiles": `name` typed into the first profile's name field; its write is held for a moment.
    typeName(name) {
      page.profiles.render();
      const field = $('profiles-body').querySelector('.pm-name');
      field.value = name;
      field.dispatchEvent(new window.Event('input', { bubbles: true }));
    },
    // The first profile renamed in its name field; answers once the device took the name.
    async rename(name) {
      r.typeName(name);
      page.profiles.commitRename();
      await until(() => bridge.device.model.ram.profiles[0].name === name && page.store.dirty, 'the rename');
    },
    // The automatic save's time passes (and the save it started, if any, ends).
    async autosaveTime() {
      mock.timers.tick(AUTOSAVE_DELAY_MS);
      await until(() => bridge.inFlight === 0 && !page.connection.isAutosaving(), 'the automatic save');
    },
  };
  return r;
}
