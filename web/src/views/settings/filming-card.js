// The settings card "Modo grabación": switches the filming mode on and off, retries a failed restore, starts
// the keyboard's showcase while filming and chooses whether the top-bar tag and the demo notice show. With
// filming mode on for another keyboard than the one in use, it names that one and offers nothing to switch; on a
// keyboard that may be the filmed one, it asks the user whether it is (the configuration goes back into it) or
// not (it edits as usual). A refusal to wait for another job is shown until that job lets go of the device.
// deps: doc(), state, client, filming (createFilming), config {patch}, confirm(opts), requireConnection(),
// recargar() (the automatic-switching view), fillIcons(el).
import { hasFeature, isWheel } from '../../features.js';
import { filmingUiFlags, filmingStateText, isFilmingBusy } from '../../rodaje.js';
import { macroChangesText } from '../../macro-store.js';
import { sentences } from '../../sentences.js';

const NOTE = 'Mientras dure, lo que cambies en los perfiles y las macros no se guarda en el teclado y se descarta al quitar el modo.';
// After a putting back that failed or came out different: the copy is what a new try puts back.
export const KEPT_COPY_NOTE = 'La copia de tu configuración se conserva: si vuelves a restaurarla, se descarta lo que cambies mientras tanto.';
export const UNSURE_NOTE = 'El modo grabación está puesto en un teclado que ya no tiene los perfiles de grabación: puede ser este u otro. '
  + 'Mientras no lo digas, no se guarda nada en este teclado.';
export const WAY_BACK_NOTE = 'Este teclado tiene los perfiles de grabación, y el modo grabación se quitó en un teclado que también los tenía: '
  + 'si era otro, tu configuración guardada puede volver a este.';

// What putting the kept configuration back throws away of the macros (kept.macros: see keptConfiguration), said
// before it is done: " También se descartarán los cambios de la macro «A» (nueva)." or "".
const droppedMacrosText = (kept) => (kept?.macros?.length ? ` También se descartarán los cambios de ${macroChangesText(kept.macros)}.` : '');

// The keyboard's macro slots putting the kept configuration back empties, the copy not listing them
// (kept.vaciadas), said before it is done: " Las ranuras de macro 6–8 y 12 del teclado, que tu copia no recoge,
// quedarán vacías." or "".
export function emptiedSlotsText(kept) {
  const runs = [];
  for (const id of [...(kept?.vaciadas ?? [])].sort((a, b) => a - b)) {
    const last = runs.at(-1);
    if (last && id === last[1] + 1) last[1] = id;
    else runs.push([id, id]);
  }
  if (runs.length === 0) return '';
  const names = runs.map(([a, b]) => (a === b ? String(a) : `${a}–${b}`));
  const list = names.length === 1 ? names[0] : `${names.slice(0, -1).join(', ')} y ${names.at(-1)}`;
  return runs.length === 1 && runs[0][0] === runs[0][1]
    ? ` La ranura de macro ${list} del teclado, que tu copia no recoge, quedará vacía.`
    : ` Las ranuras de macro ${list} del teclado, que tu copia no recoge, quedarán vacías.`;
}

// "3 perfiles: A, B, C".
const profilesText = (names) => `${names.length} ${names.length === 1 ? 'perfil' : 'perfiles'}${names.length ? `: ${names.join(', ')}` : ''}`;

export function createFilmingCard(deps) {
  const { state, client, filming } = deps;
  const store = state.store;
  const doc = deps.doc;
  const $ = (id) => doc().getElementById(id);
  let message = '';
  // The message is a refusal to wait for the job holding the device: it goes when that job lets go.
  let waiting = false;
  let busy = false;

  function markup() {
    return `<div class="s-card-head"><span class="s-card-icon"><span data-icon="record" data-icon-size="16"></span></span><h3 class="s-card-title">Modo grabación</h3></div>
      <p class="s-card-text">Prepara el teclado para grabar vídeo: guarda tu configuración, carga los perfiles de grabación y silencia los avisos de la app. Al desactivarlo se restaura tu configuración guardada.</p>
      <div class="s-row"><span id="rodaje-estado" class="s-row-label rodaje-estado" data-estado="apagado">Apagado</span>
        <span class="s-actions"><button id="btn-rodaje-toggle" class="s-btn primary" type="button">Activar el modo grabación</button>
        <button id="btn-rodaje-retry" class="s-btn hidden" type="button">Reintentar</button>
        <button id="btn-rodaje-aqui" class="s-btn primary hidden" type="button">Restaurar mi configuración en este teclado</button>
        <button id="btn-rodaje-otro" class="s-btn hidden" type="button">No es este teclado</button></span></div>
      <p id="rodaje-msg" class="s-status hidden" role="status"></p>
      <div id="rodaje-activo" class="hidden">
        <div class="s-actions"><button id="btn-rodaje-escaparate" class="s-btn" type="button">Iniciar escaparate</button></div>
        <label class="s-check"><input type="checkbox" id="rodaje-ver-etiqueta"> Mostrar etiqueta Grabación en la barra</label>
        <label class="s-check"><input type="checkbox" id="rodaje-ver-pildora"> Mostrar el aviso «Demostración en marcha»</label>
      </div>`;
  }

  // The card's line says `result`'s message.
  function tell(result) {
    message = result?.mensaje ?? '';
    waiting = !!result?.espera && filming.deviceBusy?.() !== false;
    if (result?.espera && !waiting) message = '';
  }

  function waitOver() {
    if (!waiting) return;
    waiting = false;
    message = '';
    render();
  }

  async function runCardOperation(fn) {
    if (busy) return null;
    busy = true;
    message = '';
    waiting = false;
    render();
    let result = null;
    try {
      result = await fn();
      tell(result);
    } catch (err) {
      message = `Error: ${err?.message ?? err}`;
    } finally {
      busy = false;
      try {
        deps.recargar?.();
      } catch {
        // the view reloads when shown
      }
      store.notify();
      render();
    }
    return result;
  }

  function setFlag(flag, checked) {
    store.rodajeUi = { ...filmingUiFlags(store.rodajeUi), [flag]: checked };
    Promise.resolve().then(() => deps.config.patch({ rodaje: { ui: { [flag]: checked } } })).catch(() => {});
    store.notify();
  }

  async function toggle() {
    const st = filming.filmingModeState();
    if (isFilmingBusy(st) || busy || filming.filmingElsewhere?.() || filming.filmingUnsure?.()) return;
    const activate = !st.activo;
    if (activate && !deps.requireConnection()) return;
    // Turning it off names what is written, and onto which keyboard by what it holds, and the macro changes it
    // throws away.
    const kept = activate || !store.connected ? null : await filming.keptConfiguration();
    const ok = await deps.confirm(activate
      ? { titulo: '¿Activar el modo grabación?', mensaje: 'Se guardará tu configuración y se cargarán los perfiles de grabación.', aceptar: 'Activar' }
      : { titulo: '¿Desactivar el modo grabación?', mensaje: `${kept ? `${replacesText(kept)}.` : 'Se restaurará tu configuración guardada.'}${droppedMacrosText(kept)}${emptiedSlotsText(kept)}`, aceptar: 'Desactivar' });
    if (!ok) return;
    await runCardOperation(() => (activate ? filming.activateFilming() : filming.deactivateFilming()));
  }

  // "Tu configuración guardada … sustituirá a lo que tiene este teclado (…)": the kept configuration and what the
  // keyboard in use holds.
  function replacesText(kept) {
    const here = store.profiles.map((p) => String(p?.name ?? ''));
    return `Tu configuración guardada al activar el modo grabación (${profilesText(kept.perfiles)}) sustituirá a lo que tiene `
      + `este teclado (${profilesText(here)})`;
  }

  // The keyboard in use, which may be the filmed one (or is offered its way back), is: the user is told what will
  // be written, and accepted, the kept configuration replaces what it holds.
  async function restoreHere() {
    const wayBack = !!filming.filmingWayBack?.();
    if (busy || !(wayBack || filming.filmingUnsure?.())) return;
    if (!deps.requireConnection()) return;
    const kept = await filming.keptConfiguration();
    if (!kept) {
      message = 'No se encuentra la copia de tu configuración: no se ha tocado el teclado.';
      waiting = false;
      render();
      return;
    }
    const ok = await deps.confirm({
      titulo: '¿Restaurar tu configuración en este teclado?',
      mensaje: `${wayBack ? `${replacesText(kept)}.` : `${replacesText(kept)}, y se quitará el modo grabación.`}${droppedMacrosText(kept)}${emptiedSlotsText(kept)}`,
      aceptar: 'Restaurar',
      peligro: true,
    });
    if (!ok) return;
    await runCardOperation(() => filming.restoreHere());
  }

  // The keyboard in use is not the filmed one: it edits as usual.
  function notThisOne() {
    if (busy) return;
    filming.notThisKeyboard?.();
    render();
  }

  async function retry() {
    if (busy || isFilmingBusy(filming.filmingModeState())) return;
    if (!deps.requireConnection()) return;
    await runCardOperation(() => filming.recoverFilming({ reintentar: true }));
  }

  async function showcase() {
    if (!deps.requireConnection()) return;
    try {
      await client.setDemo(true);
      store.demoActive = true;
      store.notify();
    } catch (err) {
      message = String(err?.message ?? '').includes('DEMO_BUSY') ? 'Cierra el menú del teclado para empezar' : 'El teclado no respondió';
      render();
    }
  }

  function init() {
    const card = $('settings-rodaje');
    if (!card) return;
    card.innerHTML = markup();
    deps.fillIcons?.(card);
    $('rodaje-ver-etiqueta')?.addEventListener('change', (e) => setFlag('verEtiqueta', !!e.target.checked));
    $('rodaje-ver-pildora')?.addEventListener('change', (e) => setFlag('verPildora', !!e.target.checked));
    $('btn-rodaje-toggle')?.addEventListener('click', () => toggle());
    $('btn-rodaje-retry')?.addEventListener('click', () => retry());
    $('btn-rodaje-escaparate')?.addEventListener('click', () => showcase());
    $('btn-rodaje-aqui')?.addEventListener('click', () => restoreHere());
    $('btn-rodaje-otro')?.addEventListener('click', () => notThisOne());
    filming.onFilmingChange(() => {
      if (waiting) {
        waiting = false;
        message = '';
      }
      store.notify();
      render();
    });
    filming.onDeviceFree?.(() => waitOver());
  }

  function render() {
    if (!$('rodaje-estado')) return;
    const st = filming.filmingModeState();
    const isBusy = isFilmingBusy(st) || busy;
    // Filming mode on for another keyboard: this one's card says so, and offers nothing to switch. On one that
    // may be the filmed one it offers the two answers instead.
    const elsewhere = filming.filmingElsewhere?.() ?? null;
    const unsure = !elsewhere && !!filming.filmingUnsure?.();
    const active = !!st.activo && !elsewhere && !unsure;
    const estado = $('rodaje-estado');
    estado.textContent = elsewhere ? 'En otro teclado' : unsure ? '¿En este teclado?' : filmingStateText(st);
    estado.setAttribute('data-estado', elsewhere ? 'otro' : unsure ? 'quiza' : st.estado || 'apagado');
    const t = $('btn-rodaje-toggle');
    // The wheel has no filming mode: it would only refuse once asked.
    const wheel = store.connected && isWheel(store.deviceInfo);
    t.disabled = isBusy || (!store.connected && !active) || wheel;
    t.textContent = st.estado === 'activando' ? 'Activando…' : st.estado === 'desactivando' ? 'Desactivando…'
      : active ? 'Desactivar el modo grabación' : 'Activar el modo grabación';
    t.title = !store.connected && !active ? 'Conecta el Dalu por USB' : wheel ? 'El modo grabación es solo para el teclado.' : '';
    // A removal cut short has not taken filming mode off: the way out is to restore the configuration again,
    // not to turn on what is not off.
    t.classList.toggle('hidden', !!elsewhere || unsure || (st.estado === 'error' && filming.filmingOperation?.() !== 'activar'));
    const r = $('btn-rodaje-retry');
    r.classList.toggle('hidden', !!elsewhere || unsure || st.estado !== 'error');
    r.disabled = isBusy || !store.connected;
    r.textContent = 'Restaurar mi configuración';
    // Filming mode off, kept configuration and a keyboard that may still be the filmed one: its way back.
    const wayBack = !elsewhere && !unsure && !!filming.filmingWayBack?.();
    for (const id of ['btn-rodaje-aqui', 'btn-rodaje-otro']) {
      const b = $(id);
      b.classList.toggle('hidden', !(unsure || (wayBack && id === 'btn-rodaje-aqui')));
      b.disabled = isBusy || !store.connected;
    }
    const putBack = st.estado === 'error' && filming.filmingOperation?.() === 'desactivar';
    const note = putBack ? KEPT_COPY_NOTE : active || st.estado === 'error' ? NOTE : '';
    let text;
    if (elsewhere) text = elsewhere;
    else if (unsure) text = isBusy ? 'Un momento, no desenchufes el teclado…' : sentences(message, UNSURE_NOTE);
    else if (st.estado === 'error') text = sentences(st.error || message || 'Algo ha fallado', note);
    else if (isBusy) text = 'Un momento, no desenchufes el teclado…';
    else text = sentences(message, note, wayBack ? WAY_BACK_NOTE : '');
    // The record could not be read: what the card shows is the last one known.
    const unread = filming.filmingUnreadable?.() ?? null;
    if (unread && !text.includes(unread)) text = sentences(unread, text);
    const msg = $('rodaje-msg');
    msg.textContent = text;
    msg.classList.toggle('hidden', !text);
    $('rodaje-activo').classList.toggle('hidden', !active);
    const flags = filmingUiFlags(store.rodajeUi);
    $('rodaje-ver-etiqueta').checked = flags.verEtiqueta;
    $('rodaje-ver-pildora').checked = flags.verPildora;
    $('btn-rodaje-escaparate').disabled = !store.connected || !!store.demoActive || isWheel(store.deviceInfo) || !hasFeature(store.deviceInfo, 'demo');
  }

  function showMessage(result) {
    if (result?.mensaje) {
      tell(result);
      render();
    }
  }

  // What the line said of the keyboard goes (another job is changing what it holds).
  function forgetMessage() {
    if (!message || busy) return;
    message = '';
    waiting = false;
    render();
  }

  return { init, render, message: showMessage, forgetMessage, runCardOperation };
}
