// The plugin catalog and the key screens that show live plugin values, under the names the page shell,
// the editor and the save to flash call. `createPluginsService(catalog)` takes the page's catalog
// (createPluginCatalog in web/src/plugins.js).
import { createLiveViews } from '../live-oled.js';
import { iconSource, placeIcon } from '../live-oled-icons.js';
import { isWheel } from '../features.js';

export function createPluginsService(catalog) {
  const loadPluginCatalog = () => catalog.refreshPluginCatalog();
  const pluginCatalog = () => catalog.allPlugins();

  // Runs the callback once, when the catalog is loaded (at once when it already is).
  function whenPluginsLoaded(callback) {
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

  function pluginAction(id, op) {
    const found = catalog.findPluginAction(id, op);
    return found.plugin && found.action ? found : null;
  }

  let live = null;

  // Starts the live key screens once over the page's objects: page {store, client, icons, macros, hostHasFeature};
  // `deps` as createLiveViews takes them, over the page's.
  function initLiveScreens(page, deps = {}) {
    if (live) return live;
    const { store, client, icons, macros, hostHasFeature } = page;
    live = createLiveViews({
      store,
      subscribeStore: (fn) => store.subscribe(fn),
      onDeviceEvent: client.onDeviceEvent,
      platformHas: hostHasFeature,
      isWheel,
      readPluginValue: catalog.readPluginValue,
      cancelPluginReads: catalog.cancelPluginReads,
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

  const withLiveScreensPaused = async (operation) => (live ? live.pauseLiveViews(operation) : operation());

  return {
    catalog,
    loadPluginCatalog,
    pluginCatalog,
    whenPluginsLoaded,
    pluginById: (id) => catalog.findPlugin(id),
    pluginActionsFor: (plugin, target) => catalog.pluginActionsFor(plugin, target),
    pluginsWithActionsFor: (target) => catalog.pluginsForTarget(target),
    pluginAction,
    pluginViewsOf: (plugin) => catalog.pluginViews(plugin),
    pluginsWithViews: () => catalog.pluginsWithViews(),
    pluginStepLabel: (step) => catalog.describePluginStep(step),
    onPluginCatalogChange: (fn) => catalog.onPluginCatalogChange(fn),
    initLiveScreens,
    withLiveScreensPaused,
  };
}
