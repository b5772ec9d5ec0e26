// The settings view's firmware card: the connected device's version, the newest compatible release, the
// updater's status, and the check, update, cancel and automatic-update controls. The settings view hands it
// its container ("settings-firmware") through `init(el)` and redraws it with `render()`.
import { compareVersionText, deviceWords, firmwareOf, hasFeature, isWheel } from '../../features.js';

export const KEYBOARD_DESC = 'Se descarga de las publicaciones del proyecto. Durante la copia el teclado aparece como una unidad USB y deja de funcionar unos segundos: es normal. La actualización automática se instala nada más conectar el teclado. Si ya lo estás tocando, espera a que lleve 2 minutos sin uso; y siempre a que no haya cambios sin guardar. El ordenador puede estar en uso.';
export const WHEEL_DESC = 'Se descarga de las publicaciones del proyecto. Durante la grabación la rueda se reinicia en su cargador (aparece otro dispositivo serie unos segundos) y deja de funcionar: es normal. La actualización automática se instala nada más conectar la rueda. Si ya la estás tocando, espera a que lleve 2 minutos sin uso; y siempre a que no haya cambios sin guardar. El ordenador puede estar en uso.';

const ic = (name, size) => `<span data-icon="${name}" data-icon-size="${size}"></span>`;

// The card's fixed markup; every value is filled in later as text.
export function firmwareCardMarkup() {
  return `
    <div class="s-card-head"><span class="s-card-icon">${ic('chip', 16)}</span><h3 class="s-card-title" id="fw-title">Firmware del teclado</h3></div>
    <dl class="s-info-list">
      <dt id="fw-current-lbl">Versión en el teclado</dt><dd id="fw-current">—</dd>
      <dt>Última compatible</dt><dd id="fw-latest">—</dd>
      <dt>Estado</dt><dd id="fw-status" role="status">—</dd>
    </dl>
    <div class="s-actions">
      <button id="btn-fw-check" class="s-btn" type="button">${ic('refresh', 14)}<span>Buscar firmware</span></button>
      <button id="btn-fw-update" class="s-btn primary hidden" type="button">${ic('download', 14)}<span id="fw-update-label">Actualizar</span></button>
      <button id="btn-fw-cancel" class="s-btn hidden" type="button">Cancelar</button>
    </div>
    <div class="s-row"><span class="s-row-label" id="fw-auto-lbl">Actualizar solo cuando no uses el teclado</span><button id="btn-fw-auto" class="s-switch" type="button" role="switch" aria-checked="false" aria-labelledby="fw-auto-lbl"><span class="s-switch-knob"></span></button></div>
    <p id="fw-desc" class="s-card-text">${KEYBOARD_DESC}</p>`;
}

// deps: updater (updater.js), store, hostHasFeature(name), toast(text, kind, ms), confirm(opts),
// requireConnection(), fillIcons(root), jobs (the page's device jobs: no update is offered while one runs).
export function createFirmwareCard(deps) {
  const u = deps.updater;
  const store = () => deps.store;
  const platformHas = deps.hostHasFeature ?? (() => true);
  const toast = deps.toast;
  let root = null;
  const $ = (id) => root?.querySelector?.(`#${id}`) ?? null;
  let keyboardDesc = null;

  // The device that waits in its update mode ("rueda" or "teclado"), else null.
  const waitingKind = () => u.deviceWaitsInUpdateMode?.() ?? (u.wheelWaitsInBootloader?.() ? 'rueda' : null);
  const releaseFits = (kind) => u.latestIsWheel() === (kind === 'rueda');

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function renderFirmwareCard() {
    if (!platformHas('firmwareUpdate')) return;
    const current = $('fw-current');
    if (!current) return;
    const s = store();
    // The device the card is about: the one being updated while an update runs, else the connected one.
    const info = u.firmwareDevice?.() ?? s.deviceInfo ?? null;
    const w = u.deviceWords();
    const m = u.firmwareMirror;
    const fw = info?.fw;
    const shown = info !== (s.deviceInfo ?? null) || s.connected;
    const waiting = waitingKind();
    if (waiting === 'rueda' && !u.firmwareBusy()) current.textContent = 'ninguna: está en su cargador';
    else if (waiting === 'teclado' && !u.firmwareBusy()) current.textContent = 'ninguna: está en modo de actualización';
    else current.textContent = shown ? (fw == null || fw === '' ? '?' : String(fw)) : 'sin conectar';
    setText('fw-title', `Firmware ${w.del}`);
    setText('fw-current-lbl', `Versión ${w.en}`);
    setText('fw-auto-lbl', `Actualizar solo cuando no uses ${w.el}`);
    const desc = $('fw-desc');
    if (desc) {
      if (keyboardDesc == null) keyboardDesc = desc.textContent.replace(/\s+/g, ' ').trim();
      desc.textContent = isWheel(info) ? WHEEL_DESC : keyboardDesc;
    }
    // Title, versions, offer and error all belong to the one device the card speaks of.
    const mine = u.mirrorShown?.() ?? true;
    setText('fw-latest', mine ? m.latest?.version ?? '—' : '—');
    const status = $('fw-status');
    if (status) {
      status.textContent = u.firmwareStatusText();
      status.style.color = mine && m.status === 'error' ? 'var(--danger)' : '';
      status.style.overflowWrap = 'anywhere';
    }
    const busy = u.firmwareBusy();
    const check = $('btn-fw-check');
    if (check) check.disabled = busy;
    const auto = $('btn-fw-auto');
    if (auto) {
      auto.classList.toggle('on', u.getAutoFirmware());
      auto.setAttribute('aria-checked', String(u.getAutoFirmware()));
    }
    $('btn-fw-cancel')?.classList.toggle('hidden', !(m.status === 'downloading' || m.status === 'bootsel'));
    // A wheel left in its bootloader by a flash cut short, or a keyboard left in its update mode by a copy cut
    // short, can be written again without a device connected. The
    // release found is offered only to a connected device of its kind (the wheel's, just finished beside a
    // keyboard, is not the keyboard's).
    const fits = mine && !!m.latest && s.connected && u.latestIsWheel() === isWheel(s.deviceInfo);
    $('btn-fw-update')?.classList.toggle('hidden', busy || !(waiting || fits));
    if (waiting) setText('fw-update-label', 'Terminar la actualización');
    else setText('fw-update-label', m.available ? `Actualizar a ${m.latest?.version ?? ''}` : 'Reinstalar firmware');
  }

  const failure = (e) => ({ status: 'error', error: e?.message ?? String(e) });

  // A release check; answers its reply, or null once its failure has been told.
  async function check() {
    const r = await u.checkFirmware().catch(failure);
    if (!r) toast('La actualización de firmware no está disponible en esta sesión', 'error', 6000);
    else if (r.status === 'error') toast(r.error, 'error', 6000);
    else return r;
    return null;
  }

  // The device an offer is made to: a device waiting in its update mode (it has no firmware to compare), else the
  // device in use, by its port.
  const offerTarget = () => (waitingKind() ? { waiting: waitingKind(), drive: waitingDrive() } : { info: store().deviceInfo ?? null });
  // The drive of the keyboard waiting in its update mode that the card offers to finish (null when the backend does
  // not tell it).
  const waitingDrive = () => (waitingKind() === 'teclado' ? u.firmwareDevice?.()?.unidad ?? null : null);

  // Why an offer of `offered` to `target` (an update when `upgrade`, else a reinstall) no longer stands; null while
  // it does. What the device has is judged by that device's own state, never by another one's in use meanwhile.
  function offerGone(offered, upgrade, target) {
    if (u.firmwareBusy()) return 'Ya hay una actualización de firmware en marcha';
    const latest = u.firmwareMirror.latest?.version ?? '';
    if (latest !== offered) return latest ? `La versión publicada ha cambiado: ahora es la ${latest}` : 'La versión ofrecida ya no está publicada';
    if (target.waiting === 'rueda') return waitingKind() === 'rueda' ? null : 'La rueda ya no está en su cargador: no hace falta terminar nada';
    if (target.waiting === 'teclado') {
      return waitingKind() === 'teclado' && waitingDrive() === target.drive ? null
        : 'El teclado ya no está en modo de actualización: no hace falta terminar nada';
    }
    if (waitingKind() === 'rueda') return 'La rueda se ha quedado en su cargador: termina primero su actualización';
    if (waitingKind() === 'teclado') return 'El teclado se ha quedado en modo de actualización: termina primero su actualización';
    const info = store().deviceInfo;
    if (!store().connected || info?.port !== target.info?.port) return 'Has cambiado de aparato: no se ha actualizado nada';
    if (upgrade && compareVersionText(firmwareOf(info), offered) >= 0) return `${deviceWords(info).El} ya tiene la ${offered}`;
    return null;
  }

  // Asks with `mensaje`, then updates to the release found and tells how it went. Accepted, the update runs
  // only while what was offered still stands, for the device it was offered to.
  async function confirmAndUpdate(mensaje) {
    if (deps.jobs?.refuse()) return;
    const offered = u.firmwareMirror.latest?.version ?? '';
    const target = offerTarget();
    const upgrade = !target.waiting && !!u.firmwareMirror.available;
    // Named now: once the update ends the card may speak of another device.
    const named = u.deviceWords();
    const done = named.el === deviceWords(u.firmwareDevice?.() ?? null).el ? 'Firmware actualizado' : `Firmware ${named.del} actualizado`;
    const ok = await deps.confirm({
      titulo: `¿Actualizar a la ${offered}?`,
      mensaje,
      aceptar: 'Actualizar',
      premise: () => offerGone(offered, upgrade, target),
    });
    if (!ok) return;
    const r = await u.updateFirmware().catch(failure);
    if (r?.status === 'done') toast(done);
    else if (r?.status === 'error') toast(r.error, 'error', 9000);
  }

  async function onCheck() {
    const r = await check();
    // A device waiting in its update mode has no firmware to be up to date with: the card offers to finish it.
    if (waitingKind()) return undefined;
    if (r?.status === 'idle' && !r.available) {
      if (r.latest) toast(`${u.deviceWords().El} ya tiene el último firmware (${r.latest.version})`, 'info');
      else toast('No hay firmware publicado que esta versión de la app sepa instalar', 'info');
    }
    return undefined;
  }

  // A device waits in its update mode (the wheel in its bootloader with no firmware, the keyboard as its update
  // drive): its release is looked up when none is known for it yet, then written whole. With none to be had the
  // words say the device still waits and how to go on.
  async function onFinishWaiting(kind) {
    const known = () => !!u.firmwareMirror.latest && releaseFits(kind) && (u.mirrorShown?.() ?? true);
    if (!known()) {
      const waits = kind === 'rueda' ? 'La rueda sigue en su cargador, sin firmware' : `${u.deviceWords().El} sigue en modo de actualización, sin firmware`;
      const r = await u.checkFirmware().catch(failure);
      if (!r) {
        toast('La actualización de firmware no está disponible en esta sesión', 'error', 6000);
        return;
      }
      if (r.status === 'error') {
        toast(`No se pudo buscar el firmware (${r.error}). ${waits}: comprueba la conexión a internet y vuelve a pulsar «Terminar la actualización»`, 'error', 12000);
        return;
      }
      if (!known()) {
        toast(`No hay firmware publicado que esta versión de la app sepa instalar. ${waits}: vuelve a pulsar «Terminar la actualización» cuando lo haya`, 'error', 12000);
        return;
      }
    }
    await confirmAndUpdate(kind === 'rueda'
      ? 'La rueda se quedó sin firmware en su cargador: se graba entero otra vez (unos segundos). No la desconectes.'
      : `${u.deviceWords().El} se quedó en modo de actualización: se copia el firmware entero otra vez (unos segundos) y vuelve a arrancar. No lo desconectes.`);
  }

  async function onUpdate() {
    const waiting = waitingKind();
    if (waiting) {
      await onFinishWaiting(waiting);
      return;
    }
    if (!deps.requireConnection()) return;
    if (store().dirty) {
      toast('Guarda los cambios en Flash antes de actualizar el firmware', 'error', 6000);
      return;
    }
    const info = store().deviceInfo ?? null;
    const w = u.deviceWords();
    // The words for a device's update mode name that device: the keyboard's BOOTSEL drive, the wheel's bootloader.
    let manual = '';
    if (!hasFeature(info, 'bootsel')) {
      manual = isWheel(info)
        ? 'Este firmware no sabe reiniciarse solo: si la rueda no entra en su cargador, la actualización se detendrá sin grabar nada.\n\n'
        : 'Este firmware no sabe reiniciarse solo: cuando te lo pida, desenchufa el teclado y vuelve a enchufarlo con BOOTSEL pulsado.\n\n';
    }
    await confirmAndUpdate(`${manual}${w.El} dejará de funcionar durante la copia (unos segundos). No ${isWheel(info) ? 'la' : 'lo'} desconectes.`);
  }

  function onAuto() {
    const button = $('btn-fw-auto');
    const on = !button.classList.contains('on');
    u.setAutoFirmware(on);
    button.classList.toggle('on', on);
    button.setAttribute('aria-checked', String(on));
    toast(on ? `El firmware se actualizará solo cuando no uses ${u.deviceWords().el}` : 'Actualización automática del firmware desactivada');
  }

  let started = false;
  // el: the card's container. Answers once the mirror has its first state.
  function initFirmwareCard(el) {
    if (!el || started) return undefined;
    started = true;
    root = el;
    if (!u.firmwareAvailable()) {
      el.classList.add('hidden');
      return undefined;
    }
    el.innerHTML = firmwareCardMarkup();
    deps.fillIcons?.(el);
    $('btn-fw-check').addEventListener('click', () => onCheck());
    $('btn-fw-update').addEventListener('click', () => onUpdate());
    $('btn-fw-cancel').addEventListener('click', () => {
      Promise.resolve().then(() => u.cancelFirmware()).catch(() => {});
      toast('Actualización cancelada', 'info');
    });
    $('btn-fw-auto').addEventListener('click', () => onAuto());
    u.onFirmwareState(renderFirmwareCard);
    return u.startFirmwareMirror().then(renderFirmwareCard);
  }

  return { init: initFirmwareCard, render: renderFirmwareCard, initFirmwareCard, renderFirmwareCard };
}
