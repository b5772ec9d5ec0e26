// Plugin catalog and the key screens that show live plugin values.
let catalog = [];

export async function loadPluginCatalog() {
  return catalog;
}

export function pluginCatalog() {
  return catalog;
}

export function initLiveScreens() {}

export async function withLiveScreensPaused(operation) {
  return operation();
}
