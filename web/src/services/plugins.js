// The plugin catalog and the key screens that show live plugin values, under the names the page shell,
// the editor and the save to flash call.
import * as catalog from '../plugins.js';
import { createLiveViews } from '../live-oled.js';
import { iconSource, placeIcon } from '../live-oled-icons.js';
import { isWheel } from '../features.js';

export const loadPluginCatalog = () => catalog.refreshPluginCatalog();
export const pluginCatalog = () => catalog.allPlugins();

// Runs the callback once, when the catalog is loaded (at once when it already is).
export function whenPluginsLoaded(callback) {
  if (catalog.pluginCatalogLoaded()) {
    callback();
    return;
  }
  let done = false;
  catalog.onPluginCatalogChange(() => {
    if (done) return;
    done = true;
    callback();
  });
}

export const pluginById = (id) => catalog.findPlugin(id);
export const pluginActionsFor = (plugin, target) => catalog.pluginActionsFor(plugin, target);
export const pluginsWithActionsFor = (target) => catalog.pluginsForTarget(target);
export function pluginAction(id, op) {
  const found = catalog.findPluginAction(id, op);
  return found.plugin && found.action ? found : null;
}
export const pluginViewsOf = (plugin) => catalog.pluginViews(plugin);
export const pluginsWithViews = () => catalog.pluginsWithViews();
export const pluginStepLabel = (step) => catalog.describePluginStep(step);
export const onPluginCatalogChange = (fn) => catalog.onPluginCatalogChange(fn);

let live = null;

// Starts the live key screens once over the page's objects: page {store, client, icons, macros, hostHasFeature};
// `deps` as createLiveViews takes them, over the page's.
export function initLiveScreens(page, deps = {}) {
  if (live) return live;
  const { store, client, icons, macros, hostHasFeature } = page;
  live = createLiveViews({
    store,
    subscribeStore: (fn) => store.subscribe(fn),
    onDeviceEvent: client.onDeviceEvent,
    platformHas: hostHasFeature,
    isWheel,
    readPluginValue: catalog.readPluginValue,
    findPlugin: catalog.findPlugin,
    pluginViews: catalog.pluginViews,
    onPluginCatalogChange: catalog.onPluginCatalogChange,
    loadMacros: macros.loadMacros,
    findMacro: macros.findMacro,
    iconOf: icons.iconOf,
    hasIcon: icons.hasIcon,
    uploadIcon: client.uploadIcon,
    clearIcon: client.clearIcon,
    iconSource,
    placeIcon,
    ...deps,
  });
  live.initLiveViews();
  return live;
}

export async function withLiveScreensPaused(operation) {
  return live ? live.pauseLiveViews(operation) : operation();
}
