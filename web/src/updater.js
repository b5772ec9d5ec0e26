// The interface's side of the updaters: the mirror of the firmware updater's state with its texts, the
// automatic firmware update, and the mirror of the application updater with the busy signal it waits for.
import { WHEEL_MODEL, compareVersionText, deviceWords, firmwareOf, hasFeature, isWheel } from './features.js';
import { JOB, REFUSED, UNHELD } from './device-jobs.js';
import { elapsedSince } from './wall-clock.js';

export const AUTO_TICK_MS = 30000;
export const AUTO_CHECK_INTERVAL_MS = 21600000;
export const AUTO_IDLE_MS = 120000;
export const BUSY_POLL_MS = 2000;
export const ACTIVITY_LINE = /^(KEY_EV|ENC|ENC_SW|WHEEL|MODE|EV:CTX):/;

const FIRMWARE_INITIAL = Object.freeze({
  status: 'idle', current: null, latest: null, available: false, percent: 0, manual: false, error: null, bootloader: false,
  unidad: false, unidades: [], teclados: 0,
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
  // While an update runs the card and the texts name the device it is for, whatever device the link falls back
  // to in the meantime. Its file tells which (the wheel's is Intel HEX, the keyboard's UF2: the backend refuses
  // any other pairing); the device's own information comes from when the page asked for the update, or from the
  // connected device when it is the same kind.
  let updatingDevice = null;
  const runs = (status) => ['downloading', 'bootsel', 'flashing'].includes(status);
  const updateRunning = () => runs(firmwareMirror.status);
  // A check asked for and not answered yet (the compatibility table may take a while first).
  let checkPending = false;
  // A wheel update just done: its bootloader may still be listed for a moment while the wheel restarts, until
  // the listing no longer has it.
  let wheelJustDone = false;
  // The wheel's bootloader is there: a flash cut short left the wheel without its firmware, and only an update
  // brings it back, whatever else is connected (its bootloader is written on its own port, the device in use
  // left as it is).
  const wheelWaitsInBootloader = () => firmwareMirror.bootloader === true && firmwareMirror.status !== 'done' && !wheelJustDone;
  // The keyboards' update drives that are there ({ raiz, puerto } each: its root, and the port of the keyboard it
  // belongs to when the backend knows it). Each is a keyboard a copy cut short left in its update mode, off the
  // serial link, whatever else is connected, and only an update brings it back.
  function waitingDrives() {
    const m = firmwareMirror;
    if (m.unidad !== true) return [];
    return Array.isArray(m.unidades) && m.unidades.length ? m.unidades : [{ raiz: null, puerto: null }];
  }
  const keyboardWaitsInUpdateMode = () => waitingDrives().length > 0 && !updateRunning() && !wheelWaitsInBootloader();
  // Which device waits in its update mode: "rueda", "teclado" or null.
  const deviceWaitsInUpdateMode = () => (wheelWaitsInBootloader() ? 'rueda' : keyboardWaitsInUpdateMode() ? 'teclado' : null);
  const waitingKeyboard = ({ raiz, puerto }) => ({ enEspera: true, unidad: raiz ?? null, port: puerto ?? undefined });
  // Every device waiting while no update runs, in the order the card takes them: the wheel in its bootloader,
  // then each keyboard by its drive (a keyboard waiting is named by its drive, and by its port when known).
  function waitingDevices() {
    if (updateRunning()) return [];
    return [...(wheelWaitsInBootloader() ? [{ device: WHEEL_MODEL }] : []), ...waitingDrives().map(waitingKeyboard)];
  }
  // The device a check or an update is for: the first device waiting (it has no firmware version to tell), else
  // the one connected.
  function targetDevice() {
    const waiting = deviceWaitsInUpdateMode();
    if (waiting === 'rueda') return { device: WHEEL_MODEL };
    if (waiting === 'teclado') return waitingKeyboard(waitingDrives()[0]);
    return device();
  }
  // Whether the update that runs, or ended last, started with more than one keyboard known: its texts keep naming
  // its keyboard while that keyboard is off the link and only the other is counted.
  let updateNamed = false;
  // More than one keyboard is known (on serial or waiting in its update mode): the texts name each by its port, or
  // by its drive when it waits with no port known.
  function namedWords(info) {
    const w = deviceWords(info);
    const many = Number(firmwareMirror.teclados) > 1 || (updateNamed && info != null && info === updatingDevice);
    if (isWheel(info) || !many) return w;
    const name = info?.port ? `(${info.port})` : info?.unidad ? `(unidad ${info.unidad})` : '';
    if (!name) return w;
    return { el: `${w.el} ${name}`, El: `${w.El} ${name}`, del: `${w.del} ${name}`, en: `${w.en} ${name}`, gone: w.gone };
  }
  // Whether the last release found is the wheel's: its file is Intel HEX, the keyboard's UF2.
  const latestIsWheel = () => /\.hex$/i.test(String(firmwareMirror.latest?.asset?.name ?? ''));
  // The device the mirror's release, offer and error are about: the one the last check or update was for, by its
  // kind and port (a wheel in its bootloader has none). Before the page has asked, the release's file tells the kind.
  let mirrorFor = null;
  // A keyboard waiting in its update mode is the one on its drive, never one running its firmware.
  const sameDevice = (a, b) => !!a && !!b && isWheel(a) === isWheel(b) && !!a.enEspera === !!b.enEspera &&
    (a.enEspera ? (a.unidad ?? null) === (b.unidad ?? null) : a.port == null || b.port == null || a.port === b.port);
  function mirrorFits(info) {
    if (mirrorFor) return sameDevice(mirrorFor, info);
    return !firmwareMirror.latest || latestIsWheel() === isWheel(info);
  }
  function updateDevice() {
    const wheel = latestIsWheel();
    for (const info of [updatingDevice, device()]) if (info && isWheel(info) === wheel) return info;
    return wheel ? { device: WHEEL_MODEL } : {};
  }
  // The one device the card speaks of: the one being updated while an update runs; else the wheel waiting in its
  // bootloader; else the device in use; with none in use, the one the update that ended last was for.
  function firmwareDevice() {
    const m = firmwareMirror;
    if (updateRunning()) return updateDevice();
    if (deviceWaitsInUpdateMode()) return targetDevice();
    if (store()?.connected && device()) return device();
    if (m.status === 'done' || m.status === 'error') return mirrorFor ?? updateDevice();
    return device() ?? {};
  }
  // Whether the mirror's release, offer and error belong to the device the card speaks of.
  const mirrorShown = () => updateRunning() || mirrorFits(firmwareDevice());
  const words = () => namedWords(firmwareDevice());

  function applyFirmwareState(patch) {
    if (patch == null || typeof patch !== 'object') return;
    Object.assign(firmwareMirror, patch);
    if (firmwareMirror.bootloader !== true) wheelJustDone = false;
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
  // The error the mirror holds is a check's (no release could be looked up), not an update's.
  let checkFailed = false;
  async function checkFirmware() {
    if (!firmwareAvailable()) return null;
    lastCheckAt = now();
    // During an update the backend answers its state as it is; the update keeps naming its own device.
    if (!updateRunning()) setCheckPending(true);
    try {
      // The device the check is for is the one named when it was asked.
      const target = targetDevice();
      const wheel = isWheel(target);
      if (deps.compat?.loadCompatTable) await deps.compat.loadCompatTable();
      const fw = target?.fw;
      const reply = await fwArea().check({
        aparato: wheel ? 'rueda' : 'teclado',
        maxFw: wheel ? null : deps.compat?.maxKeyboardFirmware?.() ?? null,
        currentFw: fw != null && fw !== '' ? String(fw) : null,
      });
      checkPending = false;
      // During an update the backend answers the update's state: it stays about the update's device.
      if (reply && !runs(reply.status) && reply.status !== 'done') mirrorFor = target ?? null;
      checkFailed = reply?.status === 'error';
      applyFirmwareState(reply);
      // Another device taken into use while this one was looked up: its answer took the place of what that
      // device's own check found, which is asked again.
      if (target && !deviceWaitsInUpdateMode() && !sameDevice(target, device())) recheckDeviceInUse();
      return reply;
    } finally {
      if (checkPending) setCheckPending(false);
    }
  }

  // The releases installed in this session, each with the device it went to (its port; none for a wheel
  // finished in its bootloader). A device that still reports a version below one installed on it did not take
  // it (a mislabelled release, say): the automatic update does not install that release on it again.
  const installed = [];
  function notTaken(info = device()) {
    const version = firmwareMirror.latest?.version ?? null;
    if (!info || version == null || info.fw == null || info.fw === '') return null;
    // A keyboard's install is judged only against the keyboard on its port; one finished in its update mode with
    // no port known is judged against none. There is one wheel.
    const hit = installed.find((x) => x.version === version && x.wheel === isWheel(info) &&
      (x.wheel ? x.port == null || x.port === info.port : x.port != null && x.port === info.port));
    return hit && compareVersionText(firmwareOf(info), version) < 0 ? { version, reports: String(info.fw) } : null;
  }

  // The update holds the device while it runs: refused (null, told why) while another job holds it.
  async function updateFirmware({ quiet = false } = {}) {
    if (!firmwareAvailable()) return null;
    const version = firmwareMirror.latest?.version ?? null;
    const forWheel = latestIsWheel();
    const reply = await jobs.run(JOB.firmware, async () => {
      if (!updateRunning()) {
        updatingDevice = targetDevice();
        mirrorFor = updatingDevice;
        updateNamed = !isWheel(updatingDevice) && Number(firmwareMirror.teclados) > 1;
        checkFailed = false;
      }
      // The update is for the device named now (its port; the backend pins it by its serial number): every line
      // goes to it alone, whatever device is in use later. A device waiting in its update mode is written where
      // it waits and sent nothing.
      const target = targetDevice();
      if (deviceWaitsInUpdateMode()) {
        const drive = deviceWaitsInUpdateMode() === 'teclado' ? target.unidad : null;
        return fwArea().update({ aparato: aparato(), enEspera: true, ...(drive ? { unidad: drive } : {}) });
      }
      return fwArea().update({ aparato: aparato(), viaBootsel: hasFeature(target, 'bootsel'), puerto: target?.port ?? null });
    }, { quiet });
    if (reply === REFUSED) return null;
    if (reply?.status === 'done' && version != null) {
      // A keyboard's install is its own: the port the backend saw it come back on (a keyboard that waited in its
      // update mode had none when it was asked), else the one it was updated on.
      const back = !forWheel && typeof reply.puerto === 'string' ? reply.puerto : null;
      installed.push({ version, wheel: forWheel, port: back ?? (isWheel(updatingDevice) === forWheel ? updatingDevice?.port ?? null : null) });
    }
    applyFirmwareState(reply);
    if (reply?.status === 'done' && forWheel && firmwareMirror.bootloader === true) wheelJustDone = true;
    if (reply?.status === 'done' || reply?.status === 'error') recheckDeviceInUse();
    return reply;
  }

  // Once an update has ended, a device in use that is not the one it was for has its own release looked up again
  // (the update's state took the place of what its check had found).
  function recheckDeviceInUse() {
    const info = device();
    if (!store()?.connected || !info || deviceWaitsInUpdateMode() || sameDevice(mirrorFor, info) || firmwareBusy()) return;
    Promise.resolve().then(() => checkFirmware()).catch(() => {});
  }

  function cancelFirmware() {
    return fwArea()?.cancel?.();
  }

  const firmwareBusy = () => checkPending || firmwareMirror.status === 'checking' || updateRunning();

  // The device the card offers to finish, and the others that wait after it.
  function waitingText() {
    const [first, ...others] = waitingDevices();
    if (!first) return null;
    const text = isWheel(first) ? 'La rueda se quedó a medias en su cargador: termina la actualización'
      : `${namedWords(first).El} se quedó en modo de actualización: termina la actualización`;
    if (!others.length) return text;
    const names = others.map((info) => namedWords(info).el);
    const list = names.length > 1 ? `${names.slice(0, -1).join(', ')} y ${names.at(-1)}` : names[0];
    return `${text}. También ${others.length > 1 ? 'esperan' : 'espera'} ${list}`;
  }

  function firmwareStatusText() {
    const m = firmwareMirror;
    const { el, El } = words();
    const latest = m.latest?.version ?? '';
    if (checkPending && !updateRunning()) return 'Comprobando…';
    // What the mirror holds is another device's: this one has not been checked yet.
    if (!mirrorShown()) return waitingText() ?? 'Sin comprobar';
    switch (m.status) {
      case 'checking': return 'Comprobando…';
      case 'downloading': return `Descargando ${latest} (${m.percent}%)`;
      case 'bootsel':
        return m.manual ? 'Desenchufa el teclado, enchúfalo con BOOTSEL pulsado y suéltalo' : `Reiniciando ${el} en modo de actualización…`;
      case 'flashing': return `Grabando el firmware (${m.percent}%)… no desconectes ${el}`;
      case 'done': return `Firmware actualizado. ${El} se está reiniciando`;
      case 'error':
        // A failed look-up leaves a device waiting as it was: it stays named.
        if (checkFailed && waitingText()) return `${waitingText()} (no se pudo buscar el firmware: ${m.error})`;
        return `Error: ${m.error}`;
      default:
        if (waitingText()) return waitingText();
        if (m.latest && m.available) {
          const stuck = notTaken();
          if (stuck) return `Se instaló la ${stuck.version}, pero ${el} sigue diciendo que tiene la ${stuck.reports}`;
          return `Disponible la ${latest}`;
        }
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
    if (keyboardWaitsInUpdateMode()) return 'el teclado espera en modo de actualización';
    if (firmwareBusy()) return 'ya hay una actualización en marcha';
    // The release found is another device's (the device in use has not been checked since).
    if (!mirrorFits(device())) return 'nada que instalar';
    if (s.syncing) return 'sincronizando con el teclado';
    if (jobs.busy()) return 'el teclado está ocupado';
    if (s.dirty) return 'cambios sin guardar';
    if (!hasFeature(device(), 'bootsel')) return 'el firmware no sabe reiniciarse solo';
    if (m.latest.version === failedVersion) return 'ya falló en esta sesión';
    if (notTaken()) return 'ya se instaló y el aparato sigue con la versión anterior';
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
      // Named now: once the update ends the card may speak of another device.
      const { el } = namedWords(targetDevice());
      const reply = await updateFirmware({ quiet: true });
      if (reply?.status === 'done') {
        notifyAuto(`Firmware de ${el} actualizado a la ${version}`);
      } else if (reply?.status === 'error') {
        failedVersion = version;
        notifyAuto(`No se pudo actualizar el firmware solo: ${reply.error}. Puedes reintentarlo desde Ajustes`);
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
    deviceWords: words, namedWords, device, firmwareDevice, wheelWaitsInBootloader, keyboardWaitsInUpdateMode, deviceWaitsInUpdateMode,
    latestIsWheel, mirrorShown,
  };
}
