// The page shell: the table of views with their titles and back targets, switching between views, the top
// bar's buttons, the order in which the interface starts once the host is in place, and the tip notices.
import * as storeModule from './store.js';
import * as deviceClientModule from './device-client.js';
import { deviceWords, hasFeature } from './features.js';
import { fillIcons, icon, logoMark } from './icons.js';
import { initSliders, avisoConsejo, confirmar, toastVisible, toast, escapeHtml, requireDevice, pintarDeslizador } from './kit.js';
import { initTooltips, desktopAppBadge } from './tooltips.js';
import * as pluginCatalog from './plugins.js';
import { createPluginsPane } from './views/settings-plugins.js';
import { initSplash, setSplashText } from './splash.js';
import { setNavigation, navigateBack } from './navigation.js';
import { initTopBar, fitProfileStrip } from './topbar.js';
import * as mirror from './oled-mirror.js';
import { initWheelDial } from './wheel-dial.js';
import * as connection from './connection.js';
import dashboard from './views/dashboard.js';
import consoleView from './views/console.js';
import { createIconEditor } from './views/oled.js';
import { createTemplateInstaller } from './template-install.js';
import * as compat from './services/compat.js';
import * as plugins from './services/plugins.js';
import * as variants from './services/variants.js';
import * as pcCopy from './services/pc-copy.js';
import * as firmware from './services/firmware.js';
import * as appUpdate from './services/app-update.js';
import * as tips from './services/tips.js';
import * as macros from './services/macros.js';
import * as archive from './services/archive.js';
import * as templates from './services/templates.js';
import { bindEditorPanel } from './services/editor-panel.js';
import * as profileSyncModule from './profile-sync.js';
import * as iconCacheModule from './oled-cache.js';
import { drawIconPreview } from './oled-bitmap.js';
import { drawProfileIcons, profileScreenIcon } from './topbar.js';
import { createProfileEditor } from './views/profiles.js';
import {
  oledView, settingsView, tipsView, macrosView, autoView, gamesView,
} from './services/later-views.js';

export const HOME = 'view-dashboard';
export const STARTUP_SPLASH_CLOSE_MS = 2500;
export const TIP_CHECK_MS = 60000;
export const TIP_QUIET_START_MS = 120000;
export const TIP_GAP_MINUTES = 1440;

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
  'view-dashboard': dashboard,
  'view-profiles': {},
  'view-oled': oledView,
  'view-auto': autoView,
  'view-settings': settingsView,
  'view-console': consoleView,
  'view-tips': tipsView,
  'view-games': gamesView,
  'view-macros': macrosView,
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
const startedAt = { t: 0 };

const doc = () => globalThis.document;
const $ = (id) => doc().getElementById(id);

export const currentViewId = () => currentView;

function backTargetOf(id) {
  const back = VIEWS[id]?.back ?? null;
  return back === 'oled-return' ? oledReturn : back;
}

export function showView(id, target) {
  if (!Object.hasOwn(VIEWS, id)) return;
  if (id === 'view-oled' && currentView !== 'view-oled') oledReturn = currentView;
  currentView = id;
  for (const section of doc().querySelectorAll('.view')) section.classList.toggle('active', section.id === id);
  const home = id === HOME;
  $('profile-strip')?.classList.toggle('hidden', !home);
  $('topbar-brand')?.classList.toggle('hidden', !home);
  if (home) fitProfileStrip();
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
  button.title = light ? 'Pasar a modo oscuro' : 'Pasar a modo claro';
}

function drawUpdateBadge() {
  const badge = $('btn-update');
  if (!badge) return;
  const s = appUpdate.appUpdateState();
  const show = !storeModule.store.rodajeActivo && (s.status === 'downloading' || s.status === 'downloaded');
  badge.classList.toggle('hidden', !show);
  if (!show) return;
  badge.classList.toggle('ready', s.status === 'downloaded');
  const label = badge.querySelector('.update-label');
  if (s.status === 'downloading') {
    if (label) label.textContent = `Descargando ${Number(s.percent) || 0}%`;
    badge.title = `Bajando Teko ${s.newVersion ?? ''}`;
  } else {
    if (label) label.textContent = `Actualizar a ${s.newVersion ?? ''}`;
    badge.title = `Teko ${s.newVersion ?? ''} descargada. Se instalará sola en cuanto se guarden los cambios en la Flash; haz clic para instalarla ahora`;
  }
}

function wireTopBar() {
  const bridge = () => globalThis.window?.dalu;
  if (!hostHasFeature('windowChrome')) $('titlebar-controls')?.classList.add('hidden');
  if (!hostHasFeature('autoProfile')) {
    for (const el of doc().querySelectorAll('[data-goto="view-auto"]')) el.classList.add('hidden');
  }
  if (!hostHasFeature('appUpdate')) $('btn-update')?.classList.add('hidden');

  const brand = $('topbar-brand');
  if (brand) brand.innerHTML = logoMark(28);

  $('btn-minimize')?.addEventListener('click', () => {
    Promise.resolve().then(() => bridge()?.minimize?.()).catch(() => {});
  });
  $('btn-maximize')?.addEventListener('click', () => {
    Promise.resolve().then(() => bridge()?.maximize?.()).catch(() => {});
  });
  // A change waiting for its automatic save is written before the window goes.
  $('btn-close')?.addEventListener('click', () => {
    connection.flushPendingSave()
      .catch(() => {})
      .then(() => bridge()?.close?.())
      .catch(() => {});
  });
  $('btn-back')?.addEventListener('click', () => {
    goBack();
  });
  for (const [button, view] of Object.entries(TOGGLES)) {
    $(button)?.addEventListener('click', () => {
      const target = view === 'view-profiles' ? { profile: storeModule.store.activeProfileIdx } : undefined;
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
    connection.saveToFlash();
  });

  if (hostHasFeature('appUpdate')) {
    appUpdate.onAppUpdateState(drawUpdateBadge);
    storeModule.store.subscribe(drawUpdateBadge);
    appUpdate.startAppUpdateState();
    drawUpdateBadge();
    $('btn-update')?.addEventListener('click', async () => {
      const s = appUpdate.appUpdateState();
      if (s.status !== 'downloaded') return;
      const ok = await confirmar({
        titulo: `¿Instalar Teko ${s.newVersion ?? ''}?`,
        mensaje: 'La app se cerrará y volverá a abrirse sola.',
        aceptar: 'Instalar',
      });
      if (ok) appUpdate.installAppUpdate();
    });
  }
  if (hostHasFeature('firmwareUpdate')) {
    firmware.startFirmwareAutoUpdate((message) => console.info(`[firmware] ${message}`));
  }
}

// --- tip notices

export async function checkTipNotice({ now = Date.now(), started = startedAt.t } = {}) {
  const store = storeModule.store;
  if (store.rodajeActivo) return null;
  const settings = await tips.readTipSettings();
  if (!settings.activo) return null;
  if (doc().visibilityState === 'hidden' || currentView === 'view-tips' || currentView === 'view-oled') return null;
  if (!store.connected || store.dirty || toastVisible()) return null;
  if (now - started < TIP_QUIET_START_MS) return null;
  const last = settings.ultimoAviso;
  const due = last == null || last > now || now - last >= TIP_GAP_MINUTES * 60000;
  if (!due) return null;
  const tip = tips.TIPS.find((t) => !settings.vistos.includes(t.id) && (!t.requiere || hasFeature(store.deviceInfo, t.requiere)));
  if (!tip) return null;
  await tips.markTipShown(tip.id, now);
  avisoConsejo({ titulo: tip.titulo, onAbrir: () => showView('view-tips', { id: tip.id }) });
  return tip;
}

// --- flushing when the page goes away

function watchPageExit() {
  const win = doc().defaultView;
  const flush = () => {
    connection.flushPendingSave().catch(() => {});
  };
  win?.addEventListener('pagehide', flush);
  win?.addEventListener('beforeunload', flush);
  doc().addEventListener('visibilitychange', () => {
    if (doc().visibilityState === 'hidden') flush();
  });
  // The desktop shell may call this before it destroys the web view (hiding the window to the tray).
  if (win) win.tekoAntesDeCerrar = () => connection.flushPendingSave();
}

// --- application start

let started = false;

// The "Complementos" pane of the settings view; hidden where the host runs no plugins.
function initPluginsPane() {
  if (!hostHasFeature('plugins')) {
    $('pane-complementos')?.classList.add('hidden');
    return;
  }
  createPluginsPane({
    bridge: () => globalThis.window?.dalu,
    catalog: pluginCatalog,
    hostHasFeature,
    ui: { toast, confirm: confirmar, escapeHtml, icon, appMark: desktopAppBadge },
  }).init($('settings-plugins'));
}

// options: hostHasFeature(name), setAppearance(value) from the host's modules.
export function startApplication(options = {}) {
  if (started) return;
  started = true;
  if (typeof options.hostHasFeature === 'function') hostHasFeature = options.hostHasFeature;
  if (typeof options.setAppearance === 'function') setAppearance = options.setAppearance;
  const run = () => startSequence();
  if (doc().readyState === 'loading') doc().addEventListener('DOMContentLoaded', run, { once: true });
  else run();
}

function startSequence() {
  const store = storeModule.store;
  setViewModule('view-oled', createIconEditor({
    state: storeModule, icons: iconCacheModule.iconCache, client: deviceClientModule.deviceClient, ensurePage: profileSyncModule.ensurePage,
    navigateBack, icon, kit: { requireDevice, confirmar, toast, pintarDeslizador },
  }));
  templates.configureTemplates({
    installer: createTemplateInstaller({
      client: deviceClientModule.deviceClient, sync: profileSyncModule, icons: iconCacheModule.iconCache, state: storeModule, macros,
    }),
    state: storeModule, toast, addRulesFor: variants.addRulesFor, syncProfiles: profileSyncModule.syncProfiles,
  });
  startedAt.t = Date.now();
  // 1-4
  initSplash();
  Promise.resolve().then(() => compat.loadCompatTable()).catch(() => {});
  fillIcons();
  wireTopBar();
  // 5-6
  connection.configure({
    hostHasFeature,
    views: { renderCurrent: renderCurrentView, settings: modules['view-settings'], auto: modules['view-auto'] },
  });
  deviceClientModule.startConnectionRouting();
  connection.initConnection();
  // 7-9
  setNavigation({ show: showView });
  initTooltips();
  initSliders();
  setNavigation({ back: goBack });
  // 10
  initWheelDial().then(() => {
    dashboard.refreshMarker();
    if (currentView === 'view-profiles' || currentView === 'view-settings') renderCurrentView();
  }, () => {});
  // 11
  Promise.resolve().then(() => plugins.loadPluginCatalog()).catch(() => {});
  plugins.initLiveScreens();
  // 12
  mirror.init();
  mirror.onLiveChange(() => connection.renderConnectionBadge());
  // 13
  Promise.resolve().then(() => variants.loadVariants()).then(() => {
    if (currentView === 'view-profiles') renderCurrentView();
  }, () => {});
  // 14
  pcCopy.startMirrorSaving();
  // 15
  setSplashText('Leyendo la copia del PC…');
  const load = Promise.resolve().then(() => pcCopy.loadMirror());
  connection.setStartupLoad(load);
  load.catch(() => null).then((result) => {
    if (result === true || result?.shown) renderCurrentView();
    setSplashText(store.connected ? `Hablando con ${deviceWords(store.deviceInfo).el}…` : 'Buscando tu Teko…');
    setTimeout(() => {
      if (!store.connected) connection.closeStartupScreen();
    }, STARTUP_SPLASH_CLOSE_MS);
  });
  // 16
  Promise.resolve()
    .then(() => globalThis.window?.dalu?.getConfig?.())
    .then((config) => {
      const ui = config?.rodaje?.ui ?? {};
      store.rodajeUi = { verEtiqueta: ui.verEtiqueta !== false, verPildora: ui.verPildora !== false };
      store.demoJuegos = config?.demoJuegos !== false;
      store.notify();
    }, () => {});
  // 17
  const editor = createProfileEditor({
    state: storeModule, client: deviceClientModule, sync: profileSyncModule, icons: iconCacheModule, variants, macros,
    plugins, archive, templates, toast, confirm: confirmar, hostHasFeature, navigate: showView, currentView: currentViewId,
    closeZoom: () => dashboard.closeZoom(), keyScreenImage: dashboard.keyScreenImage, drawPreview: drawIconPreview,
    drawProfileIcons, profileScreenIcon,
  });
  modules['view-profiles'] = editor;
  bindEditorPanel(editor);
  // Kinds of macro-bound keys are known once the macro list is read.
  Promise.resolve().then(() => macros.loadMacros?.()).then(() => editor.render(), () => {});
  initTopBar();
  for (const id of ['view-dashboard', 'view-profiles', 'view-oled', 'view-settings', 'view-tips', 'view-macros', 'view-games']) {
    modules[id]?.init?.();
  }
  initPluginsPane();
  macros.initRecorderPill();
  setInterval(() => {
    checkTipNotice().catch(() => {});
  }, TIP_CHECK_MS);
  modules['view-console']?.init?.();
  if (hostHasFeature('autoProfile')) modules['view-auto']?.init?.();
  // 18
  store.subscribe(() => {
    connection.renderConnectionBadge();
    modules['view-settings']?.render?.();
    if (currentView === HOME) dashboard.render();
  });
  watchPageExit();
  // 19
  connection.renderConnectionBadge();
  showView(HOME);
}

