// The plugin catalog and the key screens that show live plugin values, under the names the page shell,
// the editor and the save to flash call.
import * as catalog from '../plugins.js';
import { createLiveViews } from '../live-oled.js';
import { iconSource, placeIcon } from '../live-oled-icons.js';
import { store } from '../store.js';
import { onDeviceEvent, uploadIcon, clearIcon } from '../device-client.js';
import { iconOf, hasIcon } from '../oled-cache.js';
import { hostHasFeature } from '../host.js';
import { isWheel } from '../features.js';
import { loadMacros, findMacro } from './macros.js';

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

// Starts the live key screens once; `deps` as createLiveViews takes them (the page's own by default).
export function initLiveScreens(deps = {}) {
  if (live) return live;
  live = createLiveViews({
    store,
    subscribeStore: (fn) => store.subscribe(fn),
    onDeviceEvent,
    platformHas: hostHasFeature,
    isWheel,
    readPluginValue: catalog.readPluginValue,
    findPlugin: catalog.findPlugin,
    pluginViews: catalog.pluginViews,
    onPluginCatalogChange: catalog.onPluginCatalogChange,
    loadMacros,
    findMacro,
    iconOf,
    hasIcon,
    uploadIcon,
    clearIcon,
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
