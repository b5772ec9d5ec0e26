// The plugin catalog: one copy of the installed plugins' summaries for the whole page, the lookups the
// editor, the plugins pane and the live key screens use, and the text that describes a plugin step.
let catalog = [];
let loaded = false;
const subscribers = new Set();
let bridgeOf = () => globalThis.window?.dalu ?? globalThis.dalu;

// Tests and hosts without a global bridge hand theirs in.
export function usePluginBridge(bridge) {
  bridgeOf = () => bridge;
}

// Asks the backend for the list (a failure gives an empty list), keeps it and tells every subscriber.
export async function refreshPluginCatalog() {
  let list = [];
  try {
    const reply = await bridgeOf()?.plugins?.list?.();
    list = Array.isArray(reply) ? reply : [];
  } catch {
    list = [];
  }
  catalog = list;
  loaded = true;
  for (const fn of [...subscribers]) {
    try {
      fn();
    } catch (err) {
      console.error('[plugins]', err);
    }
  }
  return catalog;
}

// fn runs after every load, and at once when the catalog is already loaded.
export function onPluginCatalogChange(fn) {
  subscribers.add(fn);
  if (loaded) fn();
}

export const pluginCatalogLoaded = () => loaded;
export const allPlugins = () => catalog;
export const isUsablePlugin = (p) => !!p && p.enabled === true && p.error == null;
export const usablePlugins = () => catalog.filter(isUsablePlugin);
export const findPlugin = (id) => catalog.find((p) => p.id === id) ?? null;

export function pluginActionsFor(plugin, target) {
  if (!plugin) return [];
  return (plugin.actions ?? []).filter((a) => Array.isArray(a.targets) && a.targets.includes(target));
}

export const pluginsForTarget = (target) => usablePlugins().filter((p) => pluginActionsFor(p, target).length > 0);

export function findPluginAction(id, op) {
  const plugin = findPlugin(id);
  const action = plugin?.actions?.find((a) => a.op === op) ?? null;
  return { plugin, action };
}

export const pluginViews = (plugin) => plugin?.views ?? [];
export const pluginsWithViews = () => usablePlugins().filter((p) => p.hasRead === true && pluginViews(p).length > 0);

export function findPluginView(id, op) {
  const plugin = findPlugin(id);
  const view = pluginViews(plugin).find((v) => v.op === op) ?? null;
  return { plugin, view };
}

// Never throws: a failed call answers {ok: false}.
export async function readPluginValue(id, op) {
  try {
    const reply = await bridgeOf().plugins.read(id, op);
    return reply && typeof reply === 'object' ? reply : { ok: false };
  } catch {
    return { ok: false };
  }
}

const lower = (text) => String(text ?? '').toLowerCase();

export function describePluginStep(step) {
  if (!step) return 'Sin asignar';
  const plugin = findPlugin(step.plugin);
  if (!plugin) return `Complemento «${step.plugin}» (no instalado)`;
  const action = plugin.actions?.find((a) => a.op === step.op);
  if (!action) {
    const view = pluginViews(plugin).find((v) => v.op === step.op);
    return view ? `${plugin.name}: ${lower(view.label)} (pantalla)` : `${plugin.name}: acción desconocida`;
  }
  const value = step.value;
  if (action.value && typeof value === 'number' && Number.isFinite(value)) return `${action.label} (${String(value)})`;
  if (action.targets?.includes('turn') && typeof value === 'number' && !Number.isNaN(value) && value !== 0) {
    return `${action.label} ${value < 0 ? '\u2212' : '+'} ${String(Math.abs(value))}`;
  }
  return `${plugin.name}: ${lower(action.label)}`;
}
