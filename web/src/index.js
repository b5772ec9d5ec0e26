// The page shell and the one place that wires the page: `createPage` creates the configuration, the
// store, the device client, the icon cache, the profile sync, the PC copy, the key-screen mirror, the
// connection, the services (backups, the profile archive, filming mode, the compatibility table, the
// firmware and application updaters) and the views, and hands each the others it needs. It also holds the table of views with their titles and back targets, switching between
// views, the top bar's buttons and the order in which the interface starts once the host is in place.
import { createPageConfig } from './page-config.js';
import { createStore } from './store.js';
import { createDeviceClient } from './device-client.js';
import { createIconCache } from './oled-cache.js';
import { drawIconPreview } from './oled-bitmap.js';
import { createProfileSync } from './profile-sync.js';
import { createDeviceMirror } from './device-mirror.js';
import { crearEspejo, feedMirror, streamAgain } from './oled-mirror.js';
import { createWheelDial } from './wheel-dial.js';
import { createConnection } from './connection.js';
import { createDeviceJobs } from './device-jobs.js';
import { createPortAccessNotice } from './port-access.js';
import { createTopBar, createUpdateBadge } from './topbar.js';
import { deviceWords, hasFeature } from './features.js';
import { fillIcons, icon, logoMark } from './icons.js';
import { createKit, initSliders, confirmar, escapeHtml, pintarDeslizador } from './kit.js';
import { initTooltips, desktopAppBadge } from './tooltips.js';
import { createPluginCatalog } from './plugins.js';
import { createPluginsPane } from './views/settings-plugins.js';
import * as splash from './splash.js';
import { startShellNotices } from './shell-notices.js';
import { setNavigation, navigateBack } from './navigation.js';
import { createDashboard } from './views/dashboard.js';
import { createAnimator } from './spring.js';
import { createConsole } from './views/console.js';
import { createIconEditor } from './views/oled.js';
import { createTemplateInstaller } from './template-install.js';
import { createSettingsView } from './views/settings/index.js';
import { createFirmwareCard } from './views/settings/firmware-card.js';
import { createAppCard } from './views/settings/app-card.js';
import { createTipsView } from './views/tips.js';
import { getAppearance } from './theme.js';
import { createArchive, encodeArchive, decodeArchive } from './archive.js';
import { createBackup } from './backup.js';
import { createFilming } from './rodaje.js';
import { heldPortNames } from './web-serial.js';
import { compatSources, createCompat } from './compat.js';
import { createUpdater } from './updater.js';
import { createPluginsService } from './services/plugins.js';
import { createVariants } from './services/variants.js';
import { createFilmingService } from './services/filming.js';
import { createArchiveService } from './services/archive.js';
import { createMacros } from './services/macros.js';
import { createTemplates } from './services/templates.js';
import { createEditorPanel } from './services/editor-panel.js';
import { createGames } from './services/games.js';
import { createProfileEditor } from './views/profiles.js';
import { createGamesView } from './views/games.js';
import { createMacrosView } from './views/macros.js';
import { createSequencePanel } from './views/sequence-panel.js';
import { createAutoView } from './views/auto.js';
import { createGrabadoraCard } from './views/recorder-settings.js';
import { createRecordPanel, attachRecordPanel } from './views/record-panel.js';
import {
  oledView, settingsView, tipsView, gamesView,
} from './services/later-views.js';

export const HOME = 'view-dashboard';
export const STARTUP_SPLASH_CLOSE_MS = 2500;

export const VIEWS = Object.freeze({
  'view-dashboard': { title: 'Inicio', back: null },
  'view-profiles': { title: 'Perfiles', back: 'view-dashboard' },
  'view-oled': { title: 'Icono de la tecla', back: 'oled-return' },
  'view-auto': { title: 'Cambio automático', back: 'view-settings' },
  'view-settings': { title: 'Ajustes', back: 'view-dashboard' },
  'view-console': { title: 'Consola serie', back: 'view-settings' },
  'view-tips': { title: 'Consejos', back: 'view-dashboard' },
  'view-games': { title: 'Juegos', back: 'view-dashboard' },
  'view-macros': { title: 'Macros', back: 'view-dashboard' },
});

const modules = {
  'view-dashboard': {},
  'view-profiles': {},
  'view-oled': oledView,
  'view-auto': {},
  'view-settings': settingsView,
  'view-console': {},
  'view-tips': tipsView,
  'view-games': gamesView,
  'view-macros': {},
};

// Replaces the module of a view (the subsystems whose views come later plug theirs in here).
export function setViewModule(id, module) {
  if (Object.hasOwn(VIEWS, id) && module && typeof module === 'object') modules[id] = module;
}

const TOGGLES = {
  'btn-settings': 'view-settings',
  'btn-games': 'view-games',
  'btn-macros': 'view-macros',
  'btn-tips': 'view-tips',
  'btn-profiles': 'view-profiles',
};

let currentView = HOME;
let oledReturn = 'view-profiles';
let hostHasFeature = () => true;
let setAppearance = () => {};
// The page's objects, made once by startApplication.
let page = null;

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const currentViewId = () => currentView;
// The page's objects once `startApplication` has made them, else null.
export const currentPage = () => page;

function backTargetOf(id) {
  const back = VIEWS[id]?.back ?? null;
  return back === 'oled-return' ? oledReturn : back;
}

export function showView(id, target) {
  if (!Object.hasOwn(VIEWS, id)) return;
  if (id === 'view-oled' && currentView !== 'view-oled') oledReturn = currentView;
  const previous = currentView;
  currentView = id;
  for (const section of doc().querySelectorAll('.view')) section.classList.toggle('active', section.id === id);
  // A view left stays laid out (it is only made invisible): its module's `left` is told it is no longer shown.
  if (previous !== id) modules[previous]?.left?.();
  const home = id === HOME;
  $('profile-strip')?.classList.toggle('hidden', !home);
  $('topbar-brand')?.classList.toggle('hidden', !home);
  if (home) page?.topBar.fitProfileStrip();
  const title = $('view-title');
  if (title) {
    title.textContent = VIEWS[id].title ?? '';
    title.classList.toggle('hidden', home);
  }
  const back = $('btn-back');
  if (back) {
    back.classList.toggle('hidden', home);
    const label = back.lastElementChild;
    const to = backTargetOf(id);
    if (label) label.textContent = to ? VIEWS[to]?.title ?? '' : '';
  }
  for (const [button, view] of Object.entries(TOGGLES)) $(button)?.classList.toggle('on', currentView === view);
  const module = modules[id];
  if (target !== undefined && target !== null && typeof module?.openTarget === 'function') module.openTarget(target);
  else module?.render?.();
  module?.shown?.();
}

async function leaveIconEditorAllowed() {
  if (currentView !== 'view-oled') return true;
  const guard = modules['view-oled']?.confirmLeave;
  if (typeof guard !== 'function') return true;
  try {
    return (await guard()) !== false;
  } catch {
    return false;
  }
}

export async function goBack() {
  if (!(await leaveIconEditorAllowed())) return;
  const to = backTargetOf(currentView);
  if (to) showView(to);
}

async function toggleView(view, target) {
  if (!(await leaveIconEditorAllowed())) return;
  if (currentView === view) showView(HOME);
  else showView(view, target);
}

export function renderCurrentView() {
  modules[currentView]?.render?.();
}

// --- top bar

function drawThemeButton() {
  const button = $('btn-theme');
  if (!button) return;
  const light = doc().documentElement.getAttribute('data-theme') === 'light';
  button.innerHTML = icon(light ? 'moon' : 'sun', 17);
  const text = light ? 'Pasar a modo oscuro' : 'Pasar a modo claro';
  button.setAttribute('data-tip', text);
  button.setAttribute('aria-label', text);
}

function wireTopBar() {
  const { bridge, connection, store } = page;
  if (!hostHasFeature('windowChrome')) $('titlebar-controls')?.classList.add('hidden');
  if (!hostHasFeature('autoProfile')) {
    for (const el of doc().querySelectorAll('[data-goto="view-auto"]')) el.classList.add('hidden');
  }
  if (!hostHasFeature('appUpdate')) $('btn-update')?.classList.add('hidden');

  const brand = $('topbar-brand');
  if (brand) brand.innerHTML = logoMark(28);

  $('btn-minimize')?.addEventListener('click', () => {
    Promise.resolve().then(() => bridge?.minimize?.()).catch(() => {});
  });
  $('btn-maximize')?.addEventListener('click', () => {
    Promise.resolve().then(() => bridge?.maximize?.()).catch(() => {});
  });
  // A change waiting for its automatic save is written before the window goes.
  $('btn-close')?.addEventListener('click', () => {
    connection.flushPendingSave()
      .catch(() => {})
      .then(() => bridge?.close?.())
      .catch(() => {});
  });
  $('btn-back')?.addEventListener('click', () => {
    goBack();
  });
  for (const [button, view] of Object.entries(TOGGLES)) {
    $(button)?.addEventListener('click', () => {
      const target = view === 'view-profiles' ? { profile: store.activeProfileIdx } : undefined;
      toggleView(view, target);
    });
  }
  doc().addEventListener('click', (e) => {
    const el = e.target?.closest?.('[data-goto]');
    if (!el || el.closest('.hidden')) return;
    showView(el.getAttribute('data-goto'));
  });
  $('btn-theme')?.addEventListener('click', () => {
    const light = doc().documentElement.getAttribute('data-theme') === 'light';
    setAppearance(light ? 'dark' : 'light');
  });
  const Observer = globalThis.MutationObserver;
  if (Observer) new Observer(drawThemeButton).observe(doc().documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  drawThemeButton();
  $('btn-save-flash')?.addEventListener('click', () => {
    connection.saveToFlash({ asked: true });
  });

  if (hostHasFeature('appUpdate')) page.updateBadge.initUpdateBadge();
  if (hostHasFeature('firmwareUpdate')) {
    page.updater.startAutoFirmware((message) => console.info(`[firmware] ${message}`));
  }
}

// --- flushing when the page goes away

function watchPageExit() {
  const { connection } = page;
  const win = doc().defaultView;
  const flush = () => {
    connection.flushPendingSave().catch(() => {});
  };
  win?.addEventListener('pagehide', flush);
  win?.addEventListener('beforeunload', flush);
  doc().addEventListener('visibilitychange', () => {
    if (doc().visibilityState === 'hidden') flush();
  });
  // The desktop shell calls this before it destroys the web view (hiding the window to the tray): a games
  // session ends as "Cerrar juegos" ends it (the keyboard leaves its game mode, a finished game's score kept).
  if (win) win.tekoAntesDeCerrar = () => Promise.all([connection.flushPendingSave(), page.games.closeGames()]);
}

// --- application start

// Makes the page's objects and hands each the others it needs. options: bridge (the host's `window.dalu`),
// hostHasFeature(name), doc() (the document), and for the games' loop a clock (now) and a beat (metronome).
// Tests build the same graph with their own fakes.
export function createPage(options = {}) {
  const bridge = options.bridge;
  const docOf = options.doc ?? doc;
  const features = options.hostHasFeature ?? (() => true);
  const config = createPageConfig(bridge);
  const state = createStore();
  const store = state.store;
  // The connection is made below: an edit waits until its start-up has read the device in use.
  let connection = null;
  const kit = createKit({
    store,
    doc: docOf,
    deviceKnown: () => connection?.deviceKnown() ?? false,
    waitingFor: () => {
      const busy = jobs.busy();
      return busy && !busy.background ? busy.text : null;
    },
  });
  // Said once, when the stored configuration was found damaged and replaced.
  config.onNotice((text) => kit.toast(text, 'error', 8000));
  const client = createDeviceClient({ bridge });
  // The connection is made below. A confirmation that leads to a device write belongs to the device in use
  // when it opened (the connection's device session); the application's own questions do not. A job writing
  // the device at length holds the device in use until it ends or that device goes; the configuration notes it
  // by the device's serial number while it runs.
  const jobs = createDeviceJobs({
    config,
    session: () => connection?.deviceSession() ?? null,
    tell: (text) => kit.answer(text, 'info', 5000),
  });
  // Until a job cut short by its device's going has ended, none of its lines reaches the next device.
  client.setGate(jobs.gate);
  const portAccess = createPortAccessNotice({ client, doc: docOf });
  const icons = createIconCache({ client, state, drawPreview: drawIconPreview });
  const sync = createProfileSync({ client, state });
  const withPage = (profile, pageIdx, fn) => sync.withPage(profile, pageIdx, fn);
  // A variant's key bound to a macro waits, as the page's own, while the keyboard's macro store is unread.
  const variants = createVariants({
    state, client, withPage, config, jobs,
    holdBinding: (...args) => macros.holdBinding(...args),
    bindingHeld: (...args) => macros.bindingHeld(...args),
  });
  const pcCopy = createDeviceMirror({ config, state, cache: icons });
  const mirror = crearEspejo();
  const dial = createWheelDial({ config, client });
  const games = createGames({ client, config, log: console, now: options.now, metronome: options.metronome });
  const plugins = createPluginsService(createPluginCatalog(bridge));
  const macros = createMacros(config, {
    state,
    client,
    variants,
    pluginLabel: plugins.pluginStepLabel,
    archive: { cachedArchive: () => archive.cachedArchive() },
    jobs,
    // Only the browser host takes back a list kept under another port name.
    setBack: typeof bridge?.macroSetBack === 'function'
      ? (crc) => bridge.macroSetBack(crc, { takeWaiting: (list) => macros.takeWaitingBack(list) }) : null,
    tell: (text) => kit.toast(text, 'info', 8000),
    withPage,
  });
  const confirmOnDevice = (opts) => connection.confirmOnDevice(opts);
  const recordPanel = createRecordPanel({
    macros, bridge: () => bridge, confirm: confirmOnDevice, toast: kit.toast,
    isVisible: () => true, render: () => profiles?.renderPanel?.(), screens: () => profiles?.recordingScreens,
  });
  attachRecordPanel(macros, recordPanel);
  const editorPanel = createEditorPanel({ doc: docOf });
  const testOrigin = docOf()?.querySelector?.('meta[name="teko-test-origin"]')?.getAttribute('content') ?? '';
  const compat = createCompat({ sources: compatSources(testOrigin) });
  // What keeps the interface busy for the application updater: the saves to flash, the icon editor's unsaved
  // drawing and the macro editor's unsaved steps.
  const updater = createUpdater({
    bridge: () => bridge,
    store,
    client,
    compat,
    config,
    jobs,
    busy: {
      saveScheduled: () => !!connection?.isAutosavePending(),
      saveRunning: () => !!connection?.isAutosaving(),
      iconDirty: () => modules['view-oled']?.dirty === true,
      macroDirty: () => macros.macroEditorDirty() === true,
    },
  });
  const readDeviceConfig = async () => {
    await sync.syncProfiles();
    await icons.loadProfileIcons(store.activeProfileIdx);
  };
  const auto = createAutoView({
    bridge: () => bridge, state, client, sync, icons, variants, config, toast: kit.toast, doc: docOf,
    onConnected: (listener) => client.onDeviceEvent('connected', listener),
  });
  // Removing a profile keeps the switching rules pointing at the same profiles.
  if (typeof macros.profileRemovedFromRules !== 'function') macros.profileRemovedFromRules = (p) => auto.shiftProfiles(p);
  const clearIconCache = () => icons.clearIcons();
  const macroStore = {
    flushStoreWrite: () => macros.flushStoreWrite(),
    syncMacroStore: () => macros.syncMacroStore(),
    loadMacros: () => macros.loadMacros(),
    restoreRetiredMacros: () => macros.restoreRetiredMacros(),
    emptyMacroStore: () => macros.emptyMacroStore(),
    findMacro: (id) => macros.findMacro(id),
    uploadMacro: (id) => macros.uploadMacro(id),
    getMacros: () => macros.getMacros(),
    idsKeysUse: () => macros.idsKeysUse(),
    storeIds: () => macros.storeIds(),
    // where the list holds a copy's macro under another id (brought back there): a function of the copy's entry
    liveFinder: () => macros.liveFinder(),
    bindingsWait: () => macros.bindingsWait(),
    // macros a restored copy's keys run, added to the list (its store and slots follow)
    addMacros: (entries) => macros.commitMacros((list) => [...list, ...entries].sort((a, b) => a.id - b.id), entries.map((m) => m.id)),
  };
  // The archive writes a restored profile's pages through the backups, which keep the archive's blob.
  let backup = null;
  const deviceArchive = createArchive({
    client,
    state,
    readDeviceConfig,
    withPage,
    clearIconCache,
    writeProfilePages: (...args) => backup.writeProfilePages(...args),
    withoutVariant: (fn) => variants.withoutVariant(fn),
    dropVariantsOfProfile: (p) => variants.variantsProfileDeleted(p),
    shiftProfiles: (p) => auto.shiftProfiles(p),
  });
  const archive = createArchiveService(deviceArchive);
  backup = createBackup({
    client,
    state,
    readDeviceConfig,
    withPage,
    clearIconCache,
    bridge: () => bridge,
    config,
    archive: { ...deviceArchive, encodeArchive, decodeArchive },
    macros: macroStore,
    ui: { toast: kit.toast, confirm: confirmOnDevice },
    deviceKey: () => connection.deviceSession().keyKnown,
    session: () => connection.deviceSession(),
    doc: docOf,
    jobs,
  });
  const filmingMode = createFilming({
    state,
    client,
    config,
    bridge: () => bridge,
    backup,
    readDeviceConfig,
    clearIconCache,
    reloadIcons: () => icons.loadProfileIcons(store.activeProfileIdx),
    saveMirror: () => pcCopy.saveMirror(),
    variants: { removeApplied: () => variants.removeAppliedVariant() },
    macros: macroStore,
    hostHasFeature: features,
    jobs,
    // In the browser edition, another tab holding the port the filming record names has that keyboard.
    heldPortNames: () => heldPortNames(globalThis.navigator?.locks ?? null),
  });
  const filming = createFilmingService(filmingMode);
  connection = createConnection({
    client, state, sync, icons, splash, config, pcCopy, compat, variants, plugins, filming, macros, archive,
    firmware: updater, games, toast: kit.toast, answer: kit.answer, confirm: confirmar, hostHasFeature: features, doc: docOf, jobs,
  });
  const topBar = createTopBar({
    state, client, sync, icons, toast: kit.toast, requireDevice: kit.requireDevice, doc: docOf,
  });
  const dashboard = createDashboard({
    state, client, icons, sync, mirror, dial, editor: editorPanel, variants, games, macros, toast: kit.toast,
    animator: createAnimator(), bridge, doc: docOf, jobs, answer: kit.answer,
    saveUnderWay: () => connection.saveUnderWay(),
  });
  const consoleView = createConsole({ client, store, toast: kit.toast, doc: docOf });
  const templates = createTemplates({
    installer: createTemplateInstaller({ client, sync, icons, state, macros }),
    state, toast: kit.toast, addRulesFor: (names, p) => auto.addRulesFor(names, p), syncProfiles: sync.syncProfiles,
    doc: docOf, jobs,
  });
  const profiles = createProfileEditor({
    state, client, sync, icons, variants, macros, plugins, archive, templates, toast: kit.toast, confirm: confirmOnDevice,
    hostHasFeature: features, navigate: showView, currentView: currentViewId, closeZoom: () => dashboard.closeZoom(),
    keyScreenImage: dashboard.keyScreenImage, drawPreview: drawIconPreview, drawProfileIcons: topBar.drawProfileIcons,
    profileScreenIcon: topBar.profileScreenIcon, bridge: () => bridge, doc: docOf, jobs, requireDevice: kit.requireDevice,
  });
  editorPanel.bind(profiles);
  const settings = createSettingsView({
    doc: docOf,
    state,
    client,
    bridge: () => bridge,
    config,
    hostHasFeature: features,
    theme: { get: () => getAppearance(), set: (value) => setAppearance(value) },
    ui: { toast: kit.toast, answer: kit.answer, confirm: confirmOnDevice, requireDevice: kit.requireDevice, fillIcons },
    compatVerdict: (info) => compat.compatVerdict(info),
    readDeviceConfig,
    clearIconCache,
    streamScreensAgain: () => streamAgain(mirror, client, store.deviceInfo),
    cambiarAparato: (port) => dashboard.cambiarAparato(port),
    jobs,
    writeMacroSlots: () => macros.syncAllMacrosToDevice(),
    withPage,
    refreshContext: () => sync.refreshContext(),
    loadActiveIcons: () => icons.loadProfileIcons(store.activeProfileIdx),
    renderLive: () => {
      if (currentView === HOME) dashboard.render();
    },
    refreshMarker: () => dashboard.refreshMarker(),
    dial,
    backup,
    filmingMode,
    recargar: () => modules['view-auto']?.recargar?.(),
    wheelWaitsInBootloader: () => updater.wheelWaitsInBootloader(),
    deviceWaitsInUpdateMode: () => updater.deviceWaitsInUpdateMode(),
    cards: {
      'settings-plugins': createPluginsCard({ bridge, catalog: plugins.catalog, toast: kit.toast, hostHasFeature: features }),
      'settings-firmware': createFirmwareCard({
        updater, store, hostHasFeature: features, toast: kit.toast, confirm: confirmOnDevice,
        requireConnection: kit.requireDevice, fillIcons, jobs,
      }),
      'settings-app': createAppCard({ updater, hostHasFeature: features, toast: kit.toast, fillIcons }),
      'settings-grabadora': createGrabadoraCard({
        bridge: () => bridge, config, toast: kit.toast, fillIcons, macros, isSettingsActive: () => currentView === 'view-settings',
        findRecordingKey: (id) => profiles.recordingScreens?.keyOf?.(id) ?? null, profileName: (p) => store.profiles[p]?.name,
      }),
    },
  });
  // The device pane follows whether a device waits in its update mode with nothing connected.
  let waited = null;
  updater.onFirmwareState(() => {
    const waits = updater.deviceWaitsInUpdateMode();
    if (waits !== waited) settings.render();
    waited = waits;
  });
  const updateBadge = createUpdateBadge({ updater, store, hostHasFeature: features, confirm: confirmar, doc: docOf });
  const tipsView = createTipsView({
    doc: docOf,
    store,
    config,
    bridge: () => bridge,
    navigate: (view, target) => showView(view, target),
    currentView: currentViewId,
    toastVisible: kit.toastVisible,
    showTipToast: (notice) => kit.avisoConsejo(notice),
    icon,
  });
  const macrosView = createMacrosView({
    model: macros,
    doc: docOf,
    toast: kit.toast,
    confirm: confirmOnDevice,
    requireDevice: kit.requireDevice,
    deviceKnown: () => connection.deviceKnown(),
    whenKnown: () => connection.whenKnown(),
    bridge: () => bridge,
    hostHasFeature: features,
    isActive: () => currentView === 'view-macros',
    variants,
    readStoreAgain: () => connection.readMacrosAgain(),
    subscribe: (fn) => store.subscribe(fn),
  });
  const sequencePanel = createSequencePanel({
    model: macros,
    hostHasFeature: features,
    deviceHasFeature: (name) => hasFeature(store.deviceInfo, name),
  });
  // The key and knob inspectors reach the macro picker and the sequence panel through the macro service.
  Object.assign(macros, {
    macroPicker: macrosView.macroPicker,
    createMacroForKey: macrosView.createMacroForKey,
    sequencePanel: sequencePanel.renderSequencePanel,
    pcOnlyNote: sequencePanel.pcOnlyNote,
  });
  // Another device in use, or none: the editors opened for the previous one close, their unsaved work not
  // applied to the next, and the view in front is drawn again from what the page holds now.
  connection.onSessionChange((next, ended) => {
    dashboard.closeZoom();
    profiles.deviceChanged();
    modules['view-oled']?.deviceChanged?.(ended.info);
    backup.renderRestoreRecord();
    renderCurrentView();
  });
  return {
    bridge, config, state, store, kit, client, icons, sync, pcCopy, mirror, dial, games, compat, updater, updateBadge, macros,
    editorPanel, connection, topBar, dashboard, consoleView, profiles, archive, backup, filmingMode, settings,
    tipsView, macrosView, auto, plugins, variants, templates, portAccess, confirmOnDevice, jobs,
  };
}

// The plugins card of the settings view ("Complementos" pane); the settings view sets it up only where the
// host runs plugins.
function createPluginsCard({ bridge, catalog, toast, hostHasFeature: has }) {
  const pane = createPluginsPane({
    bridge: () => bridge,
    catalog,
    hostHasFeature: has,
    ui: { toast, confirm: confirmar, escapeHtml, icon, appMark: desktopAppBadge },
  });
  return { init: (el) => pane.init(el), render: () => pane.render() };
}

// The page's badge and save state, from the store and the mirror.
function renderConnectionState() {
  page.kit.renderConnectionBadge({ mirrorLive: page.mirror.isLive() });
  page.connection.renderSaveState();
}

// options: hostHasFeature(name), setAppearance(value) from the host's modules, bridge (default: the host's
// `window.dalu`). Answers the page's objects.
export function startApplication(options = {}) {
  if (page) return page;
  if (typeof options.hostHasFeature === 'function') hostHasFeature = options.hostHasFeature;
  if (typeof options.setAppearance === 'function') setAppearance = options.setAppearance;
  page = createPage({ bridge: options.bridge ?? globalThis.window?.dalu, hostHasFeature });
  modules['view-dashboard'] = page.dashboard;
  modules['view-console'] = page.consoleView;
  modules['view-profiles'] = page.profiles;
  modules['view-auto'] = page.auto;
  const run = () => startSequence();
  if (doc().readyState === 'loading') doc().addEventListener('DOMContentLoaded', run, { once: true });
  else run();
  return page;
}

function startSequence() {
  const { store, client, connection, dashboard, mirror, pcCopy, dial, config, macros, plugins, variants } = page;
  const { state, icons, sync, kit } = page;
  setViewModule('view-oled', createIconEditor({
    state, icons, client, ensurePage: sync.ensurePage, navigateBack, icon,
    kit: { requireDevice: kit.requireDevice, confirmar: page.confirmOnDevice, toast: kit.toast, pintarDeslizador },
  }));
  setViewModule('view-games', createGamesView({ games: page.games, store, toast: page.kit.toast }));
  setViewModule('view-settings', page.settings);
  setViewModule('view-tips', page.tipsView);
  setViewModule('view-macros', page.macrosView);
  // 1-4
  splash.initSplash();
  Promise.resolve().then(() => page.compat.loadCompatTable()).catch(() => {});
  fillIcons();
  wireTopBar();
  // 5-6
  connection.configure({
    hostHasFeature,
    views: { renderCurrent: renderCurrentView, settings: modules['view-settings'], auto: modules['view-auto'] },
  });
  page.portAccess.start();
  client.startConnectionRouting();
  connection.initConnection();
  client.onDeviceEvent('searching', () => page.kit.renderSearchingBadge());
  // 7-9
  setNavigation({ show: showView });
  initTooltips();
  initSliders();
  setNavigation({ back: goBack });
  // 10
  dial.initWheelDial().then(() => {
    dashboard.refreshMarker();
    if (currentView === 'view-profiles' || currentView === 'view-settings') renderCurrentView();
  }, () => {});
  // 11
  Promise.resolve().then(() => plugins.loadPluginCatalog()).catch(() => {});
  plugins.initLiveScreens({ store, client, icons: page.icons, macros, hostHasFeature });
  // 12
  feedMirror(mirror, client);
  mirror.onLiveChange(() => renderConnectionState());
  // 13
  Promise.resolve().then(() => variants.loadVariants()).then(() => {
    if (currentView === 'view-profiles') renderCurrentView();
  }, () => {});
  // 14
  pcCopy.startMirrorSaving();
  // 15
  splash.setSplashText('Leyendo la copia del PC…');
  const load = Promise.resolve().then(() => pcCopy.loadMirror());
  connection.setStartupLoad(load);
  load.catch(() => null).then((result) => {
    if (result === true || result?.shown) renderCurrentView();
    splash.setSplashText(store.connected ? `Hablando con ${deviceWords(store.deviceInfo).el}…` : 'Buscando tu Teko…');
    setTimeout(() => {
      if (!store.connected) connection.closeStartupScreen();
    }, STARTUP_SPLASH_CLOSE_MS);
  });
  // 16
  Promise.resolve()
    .then(() => config.load())
    .then((stored) => {
      const ui = stored?.rodaje?.ui ?? {};
      store.rodajeUi = { verEtiqueta: ui.verEtiqueta !== false, verPildora: ui.verPildora !== false };
      store.demoJuegos = stored?.demoJuegos !== false;
      store.notify();
    }, () => {});
  if (typeof page.bridge?.getConfig === 'function') page.filmingMode.ensureFilmingLoaded().catch(() => {});
  // 17
  // Kinds of macro-bound keys are known once the macro list is read.
  Promise.resolve().then(() => macros.loadMacros?.()).then(() => page.profiles.render(), () => {});
  page.topBar.initTopBar();
  for (const id of ['view-dashboard', 'view-profiles', 'view-oled', 'view-settings', 'view-tips', 'view-macros', 'view-games']) {
    modules[id]?.init?.();
  }
  macros.initRecorderPill();
  modules['view-tips'].startTipNotices?.();
  modules['view-console']?.init?.();
  if (hostHasFeature('autoProfile')) modules['view-auto']?.init?.();
  // 18
  store.subscribe(() => {
    renderConnectionState();
    modules['view-settings']?.render?.();
    if (currentView === HOME) dashboard.render();
  });
  watchPageExit();
  // The shell gives each notice once: filming mode, which mutes the page's tips and notices, does not mute them.
  startShellNotices({ bridge: page.bridge, toast: kit.answer, covered: splash.isSplashShowing });
  // 19
  renderConnectionState();
  showView(HOME);
}
