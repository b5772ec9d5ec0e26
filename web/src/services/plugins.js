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

export const pluginById = (id) => catalog.find((p) => p.id === id) ?? null;
export const pluginActionsFor = (plugin, target) => (plugin?.actions ?? []).filter((a) => a.targets?.includes(target));
export const pluginsWithActionsFor = () => [];
export const pluginViewsOf = (plugin) => plugin?.views ?? [];
export const pluginsWithViews = () => [];
export function pluginAction(id, op) {
  const plugin = pluginById(id);
  const action = plugin?.actions?.find((a) => a.op === op);
  return action ? { plugin, action } : null;
}
export function whenPluginsLoaded() {}
export function pluginStepLabel(step) {
  if (!step) return 'Sin asignar';
  const found = pluginAction(step.plugin, step.op);
  return found ? `${found.plugin.name}: ${String(found.action.label ?? '').toLowerCase()}` : `Complemento «${step.plugin}» (no instalado)`;
}
