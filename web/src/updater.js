// The interface's side of the updaters: the mirror of the firmware updater's state with its texts, the
// automatic firmware update, and the mirror of the application updater with the busy signal it waits for.
import { WHEEL_MODEL, deviceWords, hasFeature, isWheel } from './features.js';
import { JOB, REFUSED, UNHELD } from './device-jobs.js';
import { elapsedSince } from './wall-clock.js';

export const AUTO_TICK_MS = 30000;
export const AUTO_CHECK_INTERVAL_MS = 21600000;
export const AUTO_IDLE_MS = 120000;
export const BUSY_POLL_MS = 2000;
export const ACTIVITY_LINE = /^(KEY_EV|ENC|ENC_SW|WHEEL|MODE|EV:CTX):/;

const FIRMWARE_INITIAL = Object.freeze({
  status: 'idle', current: null, latest: null, available: false, percent: 0, manual: false, error: null, bootloader: false,
});
const UPDATER_INITIAL = Object.freeze({ status: 'idle', version: '', newVersion: null, percent: 0, error: null });

// deps: bridge() (window.dalu), store (the page's store: connected, deviceInfo, dirty, syncing, rodaje...,
// subscribe), client (onDeviceEvent), compat (loadCompatTable, maxKeyboardFirmware), config (the page's
// configuration: load, patch), now, setInterval, busy (what else keeps the interface busy:
// saveScheduled, saveRunning, iconDirty, macroDirty), jobs (the page's device jobs: an update holds the device).
export function createUpdater(deps = {}) {
  const bridge = deps.bridge ?? (() => null);
  const jobs = deps.jobs ?? UNHELD;
  const store = () => deps.store ?? null;
  const now = deps.now ?? (() => Date.now());
  const every = deps.setInterval ?? ((fn, ms) => setInterval(fn, ms));
  const busy = { saveScheduled: () => false, saveRunning: () => false, iconDirty: () => false, macroDirty: () => false, ...deps.busy };

  // ------------------------------------------------------------------ firmware mirror

  const firmwareMirror = { ...FIRMWARE_INITIAL };
  const firmwareListeners = new Set();
  let firmwareStarted = null;

  const fwArea = () => bridge()?.firmware;
  const firmwareAvailable = () => !!fwArea();
  const device = () => store()?.deviceInfo ?? null;
  // While an update runs, and once it is done, the card and the texts name the device it is for, whatever
  // device the link falls back to in the meantime. Its file tells which (the wheel's is Intel HEX, the
  // keyboard's UF2: the backend refuses any other pairing); the device's own information comes from when the
  // page asked for the update, or from the connected device when it is the same kind.
  let updatingDevice = null;
  const updateRunning = () => ['downloading', 'bootsel', 'flashing'].includes(firmwareMirror.status);
  // A check asked for and not answered yet (the compatibility table may take a while first).
  let checkPending = false;
  // The wheel's bootloader is there: a flash cut short left the wheel without its firmware, and only an update
  // brings it back, whatever else is connected (its bootloader is written on its own port, the device in use
  // left as it is). Right after an update is done the bootloader may still be listed for a moment while the
  // wheel restarts.
  const wheelWaitsInBootloader = () => firmwareMirror.bootloader === true && firmwareMirror.status !== 'done';
  // The device a check or an update is for: such a wheel (it has no firmware version), else the one connected.
  const targetDevice = () => (wheelWaitsInBootloader() ? { device: WHEEL_MODEL } : device());
  // Whether the last release found is the wheel's: its file is Intel HEX, the keyboard's UF2.
  const latestIsWheel = () => /\.hex$/i.test(String(firmwareMirror.latest?.asset?.name ?? ''));
  function firmwareDevice() {
    const m = firmwareMirror;
    if (!updateRunning() && m.status !== 'done') return targetDevice();
    if (checkPending) return device();
    const wheel = latestIsWheel();
    for (const info of [updatingDevice, device()]) if (info && isWheel(info) === wheel) return info;
    return wheel ? { device: WHEEL_MODEL } : {};
  }
  const words = () => deviceWords(firmwareDevice());

  function applyFirmwareState(patch) {
    if (patch == null || typeof patch !== 'object') return;
    Object.assign(firmwareMirror, patch);
    for (const fn of [...firmwareListeners]) fn(firmwareMirror);
  }

  function onFirmwareState(fn) {
    firmwareListeners.add(fn);
    return () => firmwareListeners.delete(fn);
  }

  function startFirmwareMirror() {
    if (!firmwareAvailable()) return Promise.resolve();
    if (!firmwareStarted) {
      fwArea().onState?.((s) => applyFirmwareState(s));
      firmwareStarted = Promise.resolve(fwArea().get?.()).then(applyFirmwareState, () => {});
    }
    return firmwareStarted;
  }

  const aparato = () => (isWheel(targetDevice()) ? 'rueda' : 'teclado');

  function setCheckPending(on) {
    checkPending = on;
    for (const fn of [...firmwareListeners]) fn(firmwareMirror);
  }

  let lastCheckAt = 0;
  async function checkFirmware() {
    if (!firmwareAvailable()) return null;
    lastCheckAt = now();
    // During an update the backend answers its state as it is; the update keeps naming its own device.
    if (!updateRunning()) setCheckPending(true);
    try {
      const wheel = aparato() === 'rueda';
      if (deps.compat?.loadCompatTable) await deps.compat.loadCompatTable();
      const fw = targetDevice()?.fw;
      const reply = await fwArea().check({
        aparato: aparato(),
        maxFw: wheel ? null : deps.compat?.maxKeyboardFirmware?.() ?? null,
        currentFw: fw != null && fw !== '' ? String(fw) : null,
      });
      checkPending = false;
      applyFirmwareState(reply);
      return reply;
    } finally {
      if (checkPending) setCheckPending(false);
    }
  }

  // The update holds the device while it runs: refused (null, told why) while another job holds it.
  async function updateFirmware({ quiet = false } = {}) {
    if (!firmwareAvailable()) return null;
    const reply = await jobs.run(JOB.firmware, async () => {
      if (!updateRunning()) updatingDevice = targetDevice();
      return fwArea().update({ aparato: aparato(), viaBootsel: hasFeature(device(), 'bootsel') });
    }, { quiet });
    if (reply === REFUSED) return null;
    applyFirmwareState(reply);
    return reply;
  }

  function cancelFirmware() {
    return fwArea()?.cancel?.();
  }

  const firmwareBusy = () => checkPending || ['checking', 'downloading', 'bootsel', 'flashing'].includes(firmwareMirror.status);

  function firmwareStatusText() {
    const m = firmwareMirror;
    const { el, El } = words();
    const latest = m.latest?.version ?? '';
    if (checkPending && !updateRunning()) return 'Comprobando…';
    switch (m.status) {
      case 'checking': return 'Comprobando…';
      case 'downloading': return `Descargando ${latest} (${m.percent}%)`;
      case 'bootsel':
        return m.manual ? 'Desenchufa el teclado, enchúfalo con BOOTSEL pulsado y suéltalo' : `Reiniciando ${el} en modo de actualización…`;
      case 'flashing': return `Grabando el firmware (${m.percent}%)… no desconectes ${el}`;
      case 'done': return `Firmware actualizado. ${El} se está reiniciando`;
      case 'error': return `Error: ${m.error}`;
      default:
        if (wheelWaitsInBootloader()) return 'La rueda se quedó a medias en su cargador: termina la actualización';
        if (m.latest && m.available) return `Disponible la ${latest}`;
        if (m.latest) return `${El} está al día`;
        return 'Sin comprobar';
    }
  }

  // ------------------------------------------------------------------ automatic firmware update

  let autoFirmware = true;
  let lastActivityAt = 0;
  let failedVersion = null;
  let autoRunning = false;
  let lastPort = null;
  let notifyAuto = () => {};
  let autoStarted = false;

  const getAutoFirmware = () => autoFirmware;
  function setAutoFirmware(on) {
    autoFirmware = !!on;
    return Promise.resolve().then(() => deps.config?.patch({ autoFirmware })).catch(() => {});
  }

  // The first blocker of an automatic install, or null.
  function autoBlocker() {
    const s = store() ?? {};
    const m = firmwareMirror;
    if (!autoFirmware) return 'desactivado';
    if (!s.connected) return 'sin teclado';
    if (!m.available || !m.latest?.version) return 'nada que instalar';
    // The wheel waiting in its bootloader is finished by the user, from the card, before anything else.
    if (wheelWaitsInBootloader()) return 'la rueda espera en su cargador';
    if (firmwareBusy()) return 'ya hay una actualización en marcha';
    if (s.syncing) return 'sincronizando con el teclado';
    if (jobs.busy()) return 'el teclado está ocupado';
    if (s.dirty) return 'cambios sin guardar';
    if (!hasFeature(device(), 'bootsel')) return 'el firmware no sabe reiniciarse solo';
    if (m.latest.version === failedVersion) return 'ya falló en esta sesión';
    if (elapsedSince(lastActivityAt, now()) < AUTO_IDLE_MS) return 'el teclado está en uso';
    return null;
  }

  async function tryAutoFirmware() {
    if (autoRunning) return null;
    autoRunning = true;
    try {
      const s = store() ?? {};
      if (autoFirmware && s.connected && !firmwareBusy() && elapsedSince(lastCheckAt, now()) > AUTO_CHECK_INTERVAL_MS) {
        await checkFirmware();
      }
      const blocker = autoBlocker();
      if (blocker) return blocker;
      const version = firmwareMirror.latest.version;
      await updateFirmware({ quiet: true });
      if (firmwareMirror.status === 'done') {
        notifyAuto(`Firmware de ${words().el} actualizado a la ${version}`);
      } else if (firmwareMirror.status === 'error') {
        failedVersion = version;
        notifyAuto(`No se pudo actualizar el firmware solo: ${firmwareMirror.error}. Puedes reintentarlo desde Ajustes`);
      }
      return null;
    } catch {
      return null;
    } finally {
      autoRunning = false;
    }
  }

  async function startAutoFirmware(notify) {
    if (autoStarted) return;
    autoStarted = true;
    if (typeof notify === 'function') notifyAuto = notify;
    if (!firmwareAvailable()) return;
    try {
      const cfg = await deps.config?.load();
      autoFirmware = cfg?.autoFirmware !== false;
    } catch {
      autoFirmware = true;
    }
    const client = deps.client;
    client?.onDeviceEvent?.('telemetry', (line) => {
      if (ACTIVITY_LINE.test(String(line))) lastActivityAt = now();
    });
    client?.onDeviceEvent?.('disconnected', () => {
      lastPort = null;
    });
    client?.onDeviceEvent?.('connected', (info) => {
      const port = info?.port ?? null;
      if (lastPort != null && port === lastPort) return;
      lastPort = port;
      lastActivityAt = 0;
      lastCheckAt = 0;
    });
    every(() => {
      tryAutoFirmware();
    }, AUTO_TICK_MS);
  }

  // ------------------------------------------------------------------ application updater

  const updaterMirror = { ...UPDATER_INITIAL };
  const updaterListeners = new Set();
  let updaterStarted = false;
  let busyStarted = false;
  let lastBusySent;

  function applyUpdaterState(patch) {
    if (patch == null || typeof patch !== 'object') return;
    Object.assign(updaterMirror, patch);
    for (const fn of [...updaterListeners]) fn(updaterMirror);
  }

  function onUpdaterMirror(fn) {
    updaterListeners.add(fn);
    return () => updaterListeners.delete(fn);
  }

  function interfaceBusy() {
    const s = store() ?? {};
    return !!(s.dirty || s.rodajeActivo || s.rodajeOcupado || busy.saveScheduled() || busy.saveRunning() ||
      busy.iconDirty() || busy.macroDirty());
  }

  function checkBusy() {
    const value = interfaceBusy();
    if (value === lastBusySent) return;
    lastBusySent = value;
    Promise.resolve().then(() => bridge()?.updater?.ocupado?.(value)).catch(() => {});
  }

  function startBusySignal() {
    if (busyStarted) return;
    busyStarted = true;
    checkBusy();
    store()?.subscribe?.(checkBusy);
    every(checkBusy, BUSY_POLL_MS);
  }

  function startUpdaterMirror() {
    if (updaterStarted) return Promise.resolve();
    updaterStarted = true;
    const area = bridge()?.updater;
    if (!area) {
      applyUpdaterState({ status: 'dev' });
      return Promise.resolve();
    }
    area.onState?.((s) => applyUpdaterState(s));
    startBusySignal();
    return Promise.resolve(area.get?.()).then(applyUpdaterState, () => {});
  }

  async function checkForUpdate() {
    const area = bridge()?.updater;
    if (!area?.check) return null;
    return area.check();
  }

  async function installUpdate() {
    const area = bridge()?.updater;
    if (!area?.install) return false;
    return area.install();
  }

  function updateStatusText() {
    const m = updaterMirror;
    switch (m.status) {
      case 'dev': return 'No disponible en modo desarrollo';
      case 'checking': return 'Comprobando…';
      case 'downloading': return `Descargando ${m.newVersion} (${m.percent}%)`;
      case 'downloaded':
        // What holds the install, as far as the page can tell.
        if (updateRunning()) return `${m.newVersion} lista: se instalará cuando termine la actualización del firmware`;
        if (interfaceBusy()) return `${m.newVersion} lista: se instalará al guardar los cambios`;
        return `${m.newVersion} lista: se instalará en cuanto acabe lo que está en marcha`;
      case 'error': return `Error: ${m.error}`;
      default: return 'Estás en la última versión';
    }
  }

  return {
    firmwareMirror, firmwareAvailable, applyFirmwareState, onFirmwareState, startFirmwareMirror, checkFirmware,
    updateFirmware, cancelFirmware, firmwareStatusText, firmwareBusy, getAutoFirmware, setAutoFirmware,
    startAutoFirmware, tryAutoFirmware, autoBlocker,
    updaterMirror, applyUpdaterState, onUpdaterMirror, startUpdaterMirror, startBusySignal, interfaceBusy,
    checkForUpdate, installUpdate, updateStatusText,
    setBusySources: (sources) => Object.assign(busy, sources),
    deviceWords: words, device, firmwareDevice, wheelWaitsInBootloader, latestIsWheel,
  };
}
