// The settings view: one scrolling column of panes with a navigation list beside it. The frame draws the panes,
// keeps the navigation in step with the scroll, hides what the host or the device cannot do, and hosts the cards:
// its own (appearance, tips notice, start at login, device information, connected keyboards, factory reset,
// tools), the device cards, the filming card, the backup card, and the cards other parts of the interface own.
//
// `createSettingsView(deps)` answers { init, render, openTarget, rodajeMensaje }. Everything it uses is passed in:
//   doc()                       the page's document
//   state                       the store and its operations (store, markEdited, pageCountOf)
//   client                      the device client (request queue wrappers, onDeviceEvent, listDevices)
//   bridge()                    window.dalu (autostart, reconnect)
//   config                      the page's configuration: { load(), patch(obj) }
//   hostHasFeature(name)        the host's feature gate
//   theme                       { get(), set(value) } for the appearance preference
//   ui                          { toast(text, kind, ms), answer(text, kind, ms) (a click's answer, shown while
//                               filming mode mutes notices), confirm(opts), fillIcons(root) }
//   compatVerdict(info)         the compatibility verdict of the connected device
//   readDeviceConfig()          reads the whole configuration from the device again
//   clearIconCache()            forgets the cached key-screen icons
//   streamScreensAgain()        asks the device in use to stream its key screens again (a factory reset ends the
//                               stream); the live drawing is the page's own until it does
//   cambiarAparato(port)        selects another connected device for editing
//   withPage(profile, page, fn) runs fn with that page selected on the device
//   jobs                        the page's device jobs (device-jobs.js): a factory reset holds the device
//   writeMacroSlots()           writes the PC's macros into the keyboard's slots, as at a connection
//   refreshContext(), loadActiveIcons(), renderLive(), refreshMarker()   the live view's hooks
//   dial                        the wheel drawing's calibration (wheel-dial.js)
//   backup                      { init(deps) } the backup card's flows (optional)
//   filmingMode                 the filming mode (rodaje.js) for the filming card (optional); recargar() reloads
//                               the automatic-switching view after a filming operation
//   cards                       { [card id]: { init(el), render(el) } } for the cards other parts own:
//                               settings-grabadora, settings-app, settings-firmware, settings-plugins.
//                               A card without an owner stays hidden.
import { settingsMarkup, PANES, DEVICE_PANE_TEXTS, CONNECTION_GROUP_TITLES } from './markup.js';
import { createDeviceCards } from './device-cards.js';
import { createFilmingCard } from './filming-card.js';
import { isWheel, deviceWords } from '../../features.js';
import { JOB, UNHELD, cutText, unansweredText } from '../../device-jobs.js';
import { DeviceGone, unanswered } from '../../device-client.js';
import { CUT_JOB_NOTICE_MS } from '../../connection.js';
import { saveToFlash } from '../../store.js';

const NAV_OFFSET_PX = 6;
const CURRENT_PANE_SLACK_PX = 80;
const LAST_PANE_SLACK_PX = 38;
const MIN_BOTTOM_PAD_PX = 24;

// Cards hidden when the host lacks their feature.
const GATED_CARDS = Object.freeze({
  autostart: 'settings-autostart',
  plugins: 'settings-plugins',
  appUpdate: 'settings-app',
  firmwareUpdate: 'settings-firmware',
  recorder: 'settings-grabadora',
});

const OWNED_CARDS = Object.freeze(['settings-grabadora', 'settings-app', 'settings-firmware', 'settings-plugins']);

// The label of a row of the connected-keyboards card: the parts that exist, joined by " · ".
export function deviceRowLabel(entry, index) {
  const parts = [`${isWheel({ device: entry?.device }) ? 'Rueda' : 'Teclado'} ${index + 1}`];
  const serial = String(entry?.serial ?? '');
  if (serial) parts.push(`n.º …${serial.slice(-4)}`);
  const port = String(entry?.port ?? '');
  if (port && !port.startsWith('web-')) parts.push(port);
  if (entry?.fw) parts.push(`fw ${entry.fw}`);
  return parts.join(' · ');
}

export function createSettingsView(deps) {
  const { state, client } = deps;
  const store = state.store;
  const doc = deps.doc ?? (() => globalThis.document);
  const $ = (id) => doc().getElementById(id);
  const ui = deps.ui;
  const hostHas = deps.hostHasFeature ?? (() => true);
  const cards = deps.cards ?? {};
  const jobs = deps.jobs ?? UNHELD;
  let initialised = false;
  let devices = [];
  let tipsOn = true;
  let stale = true;

  // The page's own guard when it is given one (it also waits for the start-up to read the device).
  const requireConnection = ui.requireDevice ?? (() => {
    if (store.connected) return true;
    (ui.answer ?? ui.toast)('Conecta el Dalu por USB para poder editar la configuración', 'error', 4000);
    return false;
  });
  const view = () => $('view-settings');

  function isFocusInside(el) {
    const active = doc().activeElement;
    return !!(active && el && el !== active && el.contains(active));
  }

  const deviceCards = createDeviceCards({
    state,
    client,
    doc,
    toast: (t, k, ms) => ui.toast(t, k, ms),
    confirm: (o) => ui.confirm(o),
    requireConnection,
    markDirty: () => state.markEdited(),
    renderSettings: () => render(),
    renderLive: () => deps.renderLive?.(),
    readDeviceConfig: () => deps.readDeviceConfig(),
    jobs,
    withPage: (p, g, fn) => (deps.withPage ? deps.withPage(p, g, fn) : fn()),
    refreshContext: () => deps.refreshContext?.(),
    loadActiveIcons: () => deps.loadActiveIcons?.(),
    refreshMarker: () => deps.refreshMarker?.(),
    config: deps.config,
    dial: deps.dial,
    fillIcons: (el) => ui.fillIcons?.(el),
    isFocusInside,
  });

  const filmingCard = deps.filmingMode
    ? createFilmingCard({
      doc,
      state,
      client,
      filming: deps.filmingMode,
      config: deps.config,
      confirm: (o) => ui.confirm(o),
      requireConnection,
      recargar: () => deps.recargar?.(),
      fillIcons: (el) => ui.fillIcons?.(el),
    })
    : null;

  // --- navigation

  function scrollArea() {
    return view();
  }

  function visiblePanes() {
    return [...(view()?.querySelectorAll('.s-pane') ?? [])].filter((p) => !p.classList.contains('hidden'));
  }

  function paneTop(pane) {
    const area = scrollArea();
    return pane.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
  }

  function currentPane() {
    const panes = visiblePanes();
    if (!panes.length) return null;
    const area = scrollArea();
    let current = null;
    for (const pane of panes) {
      if (paneTop(pane) - area.scrollTop <= CURRENT_PANE_SLACK_PX) current = pane;
    }
    return current ?? panes[0];
  }

  function markNav(name) {
    for (const item of view()?.querySelectorAll('.s-nav-item') ?? []) {
      item.classList.toggle('active', item.getAttribute('data-pane') === name);
    }
  }

  function updatePadding() {
    const grid = view()?.querySelector('.settings-grid');
    const panes = visiblePanes();
    if (!grid || !panes.length) return;
    const last = panes[panes.length - 1];
    const pad = Math.max(MIN_BOTTOM_PAD_PX, scrollArea().clientHeight - last.getBoundingClientRect().height - LAST_PANE_SLACK_PX);
    grid.style.paddingBottom = `${Math.round(pad)}px`;
  }

  function updateNavigation() {
    updatePadding();
    const pane = currentPane();
    markNav(pane?.getAttribute('data-pane') ?? null);
  }

  // What the user is looking at stays in place while cards above it change: the device pane shown or hidden as
  // the device comes and goes, a card filled in once the device is read. The anchor is the first card shown
  // whose bottom is below the top of the view, at its distance from that top; each change of layout puts it back
  // there, so that a button stays where it was seen until the user scrolls.
  let anchor = null; // {card, offset}

  const offsetInView = (el) => el.getBoundingClientRect().top - scrollArea().getBoundingClientRect().top;

  function noteAnchor() {
    const area = scrollArea();
    if (!area) return;
    const top = area.getBoundingClientRect().top;
    const card = [...area.querySelectorAll('.s-card')].find((c) => c.offsetParent !== null && c.getBoundingClientRect().bottom > top);
    anchor = card ? { card, offset: offsetInView(card) } : null;
  }

  function keepAnchor() {
    const area = scrollArea();
    if (area && anchor && anchor.card.offsetParent !== null) {
      const shift = offsetInView(anchor.card) - anchor.offset;
      if (Math.abs(shift) >= 1) area.scrollTop += shift;
    }
    noteAnchor();
  }

  function goToPane(name) {
    const pane = $(`pane-${name}`);
    if (!pane || pane.classList.contains('hidden')) return;
    const area = scrollArea();
    area.scrollTop = Math.max(0, paneTop(pane) - NAV_OFFSET_PX);
    noteAnchor();
    markNav(name);
  }

  // --- visibility

  const isHidden = (el) => !el || el.classList.contains('hidden');

  // The icon is drawn again only when its kind changes: the pane follows every change of the store.
  function showIcon(holder, kind, size) {
    if (!holder || holder.getAttribute('data-kind') === kind) return;
    holder.setAttribute('data-kind', kind);
    holder.innerHTML = `<span data-icon="${kind}" data-icon-size="${size}"></span>`;
    ui.fillIcons?.(holder);
  }

  function applyVisibility() {
    const info = store.deviceInfo;
    // A device that an update cut short left in its update mode (the wheel in its bootloader, the keyboard as its
    // update drive), nothing connected: the device pane shows its firmware card alone, so the update can be
    // finished.
    const waiting = deps.deviceWaitsInUpdateMode?.() ?? (deps.wheelWaitsInBootloader?.() ? 'rueda' : null);
    const stranded = !store.connected && !!waiting;
    const wheel = stranded ? waiting === 'rueda' : isWheel(info);
    const texts = DEVICE_PANE_TEXTS[wheel ? 'rueda' : 'teclado'];
    // Firmware is named only where the host has the firmware card.
    const firmware = hostHas('firmwareUpdate');
    const pane = $('pane-aparato');
    if (pane) {
      const title = pane.querySelector('.s-pane-title');
      const sub = pane.querySelector('.s-pane-sub');
      if (title) title.textContent = texts.label;
      if (sub) sub.textContent = firmware ? texts.subtitle : texts.sinFirmware;
      const group = $('settings-conexion-title');
      if (group) group.textContent = firmware ? CONNECTION_GROUP_TITLES.conFirmware : CONNECTION_GROUP_TITLES.sinFirmware;
      showIcon(pane.querySelector('.s-pane-icon'), texts.icon, 20);
    }
    const navItem = view()?.querySelector('.s-nav-item[data-pane="aparato"]');
    if (navItem) {
      const label = navItem.querySelector('.s-nav-label');
      if (label) label.textContent = texts.label;
      showIcon(navItem.querySelector('.s-nav-icon'), texts.icon, 15);
    }
    $('settings-timeout')?.classList.toggle('hidden', wheel);
    $('settings-device-info')?.classList.toggle('hidden', stranded);
    const firmwareCard = $('settings-firmware');
    for (const group of pane?.querySelectorAll('.s-group') ?? []) {
      const groupCards = [...group.querySelectorAll('.s-card')];
      group.classList.toggle('hidden', groupCards.every(isHidden) || (stranded && !group.contains(firmwareCard)));
    }
    for (const p of view()?.querySelectorAll('.s-pane') ?? []) {
      const paneCards = [...p.querySelectorAll('.s-card')];
      const hide = paneCards.every(isHidden) || (p.id === 'pane-aparato' && !store.connected && !stranded);
      p.classList.toggle('hidden', hide);
      view()?.querySelector(`.s-nav-item[data-pane="${p.getAttribute('data-pane')}"]`)?.classList.toggle('hidden', hide);
    }
    if (view()?.classList.contains('active')) updateNavigation();
  }

  // --- General: appearance, tips notice, start at login

  function drawTheme() {
    const current = deps.theme?.get?.() ?? 'auto';
    for (const b of $('theme-selector')?.querySelectorAll('button') ?? []) {
      b.classList.toggle('active', b.getAttribute('data-theme-value') === current);
    }
  }

  function setSwitch(id, on) {
    const el = $(id);
    if (!el) return;
    el.classList.toggle('on', !!on);
    el.setAttribute('aria-checked', String(!!on));
  }

  async function toggleTips() {
    const value = !tipsOn;
    try {
      await deps.config.patch({ consejos: value });
    } catch {
      // Not stored: the switch stays as it was (the reason is the configuration's notice).
      ui.toast(`No se pudo guardar el ajuste: los consejos siguen ${tipsOn ? 'activados' : 'desactivados'}.`, 'error');
      return;
    }
    tipsOn = value;
    setSwitch('btn-tips-notice', value);
    ui.toast(value ? 'Verás un consejo de vez en cuando' : 'Consejos desactivados', 'success');
  }

  async function toggleAutostart() {
    const want = !$('btn-autostart')?.classList.contains('on');
    try {
      const result = await deps.bridge()?.autostart?.set?.(want);
      setSwitch('btn-autostart', result === true);
      ui.toast(result === true ? 'Teko arrancará al iniciar sesión' : 'Autoarranque desactivado', 'success');
    } catch (err) {
      ui.toast(String(err?.message ?? err), 'error');
    }
  }

  // --- device information, connected keyboards

  // The lists are written into the nodes already there, and the nodes not needed now are kept aside, by tag, for
  // the next time: the pane follows every change of the store, and a replug makes no new nodes.
  const spare = { dt: [], dd: [], div: [] };

  function take(tag, make = () => doc().createElement(tag)) {
    return spare[tag].pop() ?? make();
  }

  function shrink(list, count) {
    while (list.children.length > count) {
      const el = list.lastElementChild;
      el.remove();
      spare[el.localName].push(el);
    }
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function fillInfo(list, rows) {
    rows.forEach(([label, value, cls = '', tip = ''], i) => {
      let dt = list.children[2 * i];
      let dd = list.children[2 * i + 1];
      if (!dd) {
        dt = take('dt');
        dd = take('dd');
        list.append(dt, dd);
      }
      setText(dt, label);
      setText(dd, String(value));
      if (dd.className !== cls) dd.className = cls;
      if (dd.title !== tip) dd.title = tip;
    });
    shrink(list, 2 * rows.length);
  }

  function renderDeviceInfo() {
    const list = $('device-info-list');
    if (!list) return;
    if (!store.connected) {
      fillInfo(list, [['Estado', 'Desconectado', 'is-danger']]);
      return;
    }
    const info = store.deviceInfo ?? {};
    const verdict = deps.compatVerdict?.(info) ?? { level: 'ok' };
    const ok = verdict.level === 'ok';
    fillInfo(list, [
      ['Dispositivo', info.device || 'DALU_V4'],
      ['Firmware', info.fw || '?'],
      ['Compatibilidad', ok ? 'al día' : String(verdict.title ?? ''), ok ? 'is-ok' : 'is-danger', String(verdict.detail ?? '')],
      ['Puerto', info.port || '—'],
      ['Teclas / OLEDs', `${info.keys || 12} / ${info.oleds || 10}`],
      ['Perfiles', `${store.profiles.length} / ${store.maxProfiles}`],
      ['Modo', store.deviceMode ?? ''],
      ['Scroll alta res.', store.scroll?.hires ? 'sí' : 'no'],
    ]);
  }

  // A keyboard's row: its name, and either the "Editando" tag or the button that switches to its port.
  const rowParts = new WeakMap();

  function deviceRow() {
    const row = doc().createElement('div');
    row.className = 's-row';
    const label = doc().createElement('span');
    label.className = 's-row-label';
    const tag = doc().createElement('span');
    tag.className = 's-tag';
    tag.textContent = 'Editando';
    const button = doc().createElement('button');
    button.type = 'button';
    button.className = 's-btn small';
    button.textContent = 'Editar este';
    button.addEventListener('click', () => deps.cambiarAparato?.(rowParts.get(row).port));
    rowParts.set(row, { label, tag, button, port: null });
    return row;
  }

  function renderDevices() {
    const card = $('settings-teclados');
    const list = $('teclados-list');
    if (!card || !list) return;
    card.classList.toggle('hidden', devices.length < 2);
    devices.forEach((entry, i) => {
      let row = list.children[i];
      if (!row) {
        row = take('div', deviceRow);
        list.append(row);
      }
      const parts = rowParts.get(row);
      parts.port = entry.port;
      setText(parts.label, deviceRowLabel(entry, i));
      const end = entry.active ? parts.tag : parts.button;
      if (row.children[1] !== end) row.replaceChildren(parts.label, end);
    });
    shrink(list, devices.length);
    applyVisibility();
    keepAnchor();
  }

  function setDevices(list) {
    devices = Array.isArray(list) ? list.filter((d) => d && typeof d === 'object') : [];
    renderDevices();
  }

  async function rereadConfig() {
    const words = deviceWords(store.deviceInfo);
    try {
      await deps.readDeviceConfig();
      ui.toast(`Configuración releída ${words.del}`, 'success');
    } catch {
      ui.toast('No se pudo leer la configuración', 'error');
    }
  }

  async function factoryReset() {
    if (!requireConnection() || jobs.refuse()) return;
    const words = deviceWords(store.deviceInfo);
    const ok = await ui.confirm({
      titulo: `¿Restaurar valores de fábrica ${words.del}?`,
      mensaje: `Volverán los perfiles y ajustes de fábrica ${words.del}.\n\nSe escribirá en la memoria del aparato en unos segundos.`,
      aceptar: 'Restaurar',
      peligro: true,
    });
    if (!ok) return;
    const info = store.deviceInfo;
    // On the keyboard filming mode holds, the card's line no longer says what it held before the reset: a cut
    // reset is named there too.
    const filmed = state.filmingLocked();
    if (filmed) filmingCard?.forgetMessage();
    await jobs.run(JOB.factoryReset, async () => {
      let reset = false;
      try {
        await client.resetDefaults();
        reset = true;
        // The reset also ends the screen stream the page asked for: until it is asked for again the page would
        // go on drawing the screens the keyboard showed before.
        await Promise.resolve().then(() => deps.streamScreensAgain?.()).catch(() => {});
        deps.clearIconCache?.();
        await deps.readDeviceConfig();
        state.markEdited();
        // The reset emptied the keyboard's macro slots, not the PC's list nor the keyboard's macro store: the slots
        // are written again as at a connection, so a key bound from now on runs its macro on the keyboard itself.
        // (Filming mode's keyboard gets none at a connection either.)
        if (!filmed) await Promise.resolve().then(() => deps.writeMacroSlots?.()).catch((err) => console.warn('[macros] ranuras tras el reset:', err));
        // Then all of it goes to the keyboard's flash before it is called done: a keyboard that goes meanwhile
        // comes back from its flash without the reset, and the save is what tells (a line to a device gone fails
        // with its going, whatever the slots' writes swallowed). Filming mode's keyboard keeps nothing in flash.
        if (!filmed) await saveToFlash(client, state);
        ui.toast('Valores de fábrica restaurados', 'info');
      } catch (err) {
        // Refused by the device: nothing changed.
        if (!reset && !unanswered(err)) {
          ui.toast('No se pudo restaurar la configuración', 'error');
          return;
        }
        // Reset (or maybe so), and not read back or not saved: the device's memory is no longer its flash, and the
        // page may not know what it holds. Told now, as the answer to the click (filming mode mutes notices, never
        // this); cut by the device's going, told again when it is back (the device jobs).
        const gone = err instanceof DeviceGone || !client.isConnected?.();
        const text = (gone ? cutText : unansweredText)(JOB.factoryReset, info);
        if (filmed) filmingCard?.message({ mensaje: text });
        if (!gone) state.markEdited();
        (ui.answer ?? ui.toast)(text, 'error', CUT_JOB_NOTICE_MS);
      }
    });
  }

  // --- cards of other parts

  function ownedCard(id) {
    const hook = cards[id];
    return hook && typeof hook === 'object' ? hook : null;
  }

  function renderOwnedCards() {
    for (const id of OWNED_CARDS) {
      const el = $(id);
      const hook = ownedCard(id);
      if (!el || !hook || el.dataset.gated === '1') continue;
      try {
        hook.render?.(el);
      } catch (err) {
        console.error(`[ajustes] ${id}:`, err);
      }
    }
  }

  function initOwnedCard(id) {
    const el = $(id);
    const hook = ownedCard(id);
    if (!el) return;
    if (!hook) {
      el.classList.add('hidden');
      return;
    }
    try {
      hook.init?.(el);
    } catch (err) {
      console.error(`[ajustes] ${id}:`, err);
    }
  }

  // --- init, render, openTarget

  function init() {
    if (initialised) return;
    const root = view();
    if (!root) return;
    initialised = true;
    root.innerHTML = settingsMarkup();
    ui.fillIcons?.(root);
    const gated = new Set();
    for (const [feature, id] of Object.entries(GATED_CARDS)) {
      if (hostHas(feature)) continue;
      gated.add(id);
      const el = $(id);
      el?.classList.add('hidden');
      if (el) el.dataset.gated = '1';
    }
    if (!hostHas('autoProfile')) $('settings-goto-auto')?.classList.add('hidden');
    for (const id of OWNED_CARDS) $(id)?.classList.toggle('hidden', !ownedCard(id) || gated.has(id));

    root.querySelector('.settings-nav')?.addEventListener('click', (e) => {
      const item = e.target?.closest?.('.s-nav-item');
      if (item) goToPane(item.getAttribute('data-pane'));
    });
    root.addEventListener('scroll', () => {
      updateNavigation();
      noteAnchor();
    }, { passive: true });
    const Sizes = doc().defaultView?.ResizeObserver ?? globalThis.ResizeObserver;
    if (Sizes) {
      const sizes = new Sizes(() => keepAnchor());
      for (const el of root.querySelectorAll('.s-pane, .s-card')) sizes.observe(el);
    }
    doc().defaultView?.addEventListener('resize', () => updatePadding());

    // backup buttons
    if (deps.backup?.init) deps.backup.init({ doc, status: $('backup-status') });
    else $('settings-backup')?.classList.add('hidden');

    // appearance
    $('theme-selector')?.addEventListener('click', (e) => {
      const b = e.target?.closest?.('button[data-theme-value]');
      if (!b) return;
      deps.theme?.set?.(b.getAttribute('data-theme-value'));
      drawTheme();
    });
    const Observer = doc().defaultView?.MutationObserver ?? globalThis.MutationObserver;
    if (Observer) new Observer(drawTheme).observe(doc().documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    drawTheme();

    deviceCards.wire();

    // filming card
    if (filmingCard) filmingCard.init();
    else $('settings-rodaje')?.classList.add('hidden');

    // start at login
    if (hostHas('autostart')) {
      $('btn-autostart')?.addEventListener('click', () => toggleAutostart());
      Promise.resolve()
        .then(() => deps.bridge()?.autostart?.get?.())
        .then((on) => setSwitch('btn-autostart', on === true), () => {});
    }

    if (hostHas('recorder')) initOwnedCard('settings-grabadora');

    // tips notice
    setSwitch('btn-tips-notice', true);
    Promise.resolve()
      .then(() => deps.config.load())
      .then((config) => {
        tipsOn = config?.consejos !== false;
        setSwitch('btn-tips-notice', tipsOn);
      }, () => {});
    $('btn-tips-notice')?.addEventListener('click', () => toggleTips());

    // connected keyboards
    Promise.resolve()
      .then(() => client.listDevices())
      .then(setDevices, () => setDevices([]));
    client.onDeviceEvent('devices', setDevices);

    if (hostHas('plugins')) initOwnedCard('settings-plugins');

    $('btn-reconnect')?.addEventListener('click', () => {
      Promise.resolve().then(() => deps.bridge()?.reconnect?.()).catch(() => {});
      ui.toast('Buscando el dispositivo…', 'info');
    });
    $('btn-reread-config')?.addEventListener('click', () => rereadConfig());
    $('btn-factory-reset')?.addEventListener('click', () => factoryReset());

    // the application and firmware cards are set up even when their host feature hides them
    initOwnedCard('settings-app');
    initOwnedCard('settings-firmware');
    render();
  }

  // Every store notification asks for a redraw; while the view is not on screen the redraw waits until it is
  // shown (the router runs render then).
  function render() {
    if (!initialised) return;
    if (!view()?.classList.contains('active')) {
      stale = true;
      return;
    }
    stale = false;
    renderOwnedCards();
    deviceCards.render();
    filmingCard?.render();
    renderDeviceInfo();
    applyVisibility();
    keepAnchor();
  }

  function openTarget(target = {}) {
    render();
    const t = target ?? {};
    if (t.section === 'menukey') {
      $('settings-menukey')?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    } else if (t.card) {
      const el = $(String(t.card));
      if (!el || el.classList.contains('hidden') || el.closest('.hidden')) return;
      el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
      el.classList.remove('tip-flash');
      void el.offsetWidth;
      el.classList.add('tip-flash');
    }
  }

  function rodajeMensaje(result) {
    filmingCard?.message(result);
    keepAnchor();
  }

  return {
    init, render, openTarget, rodajeMensaje,
    // for the tests and the filming flows
    goToPane, devices: () => devices, deviceCards, requireConnection, isStale: () => stale,
  };
}
