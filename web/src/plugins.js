// The plugin catalog: one copy of the installed plugins' summaries for the whole page, the lookups the
// editor, the plugins pane and the live key screens use, and the text that describes a plugin step.

export const isUsablePlugin = (p) => !!p && p.enabled === true && p.error == null;

export function pluginActionsFor(plugin, target) {
  if (!plugin) return [];
  return (plugin.actions ?? []).filter((a) => Array.isArray(a.targets) && a.targets.includes(target));
}

export const pluginViews = (plugin) => plugin?.views ?? [];

const lower = (text) => String(text ?? '').toLowerCase();

// The text of a plugin step; findPlugin(id) looks the step's plugin up (none: "no instalado").
export function describePluginStep(step, findPlugin = () => null) {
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

// The catalog over the host's bridge (the bridge itself or a function answering it).
export function createPluginCatalog(bridge) {
  const bridgeOf = typeof bridge === 'function' ? bridge : () => bridge;
  let catalog = [];
  let loaded = false;
  const subscribers = new Set();

  // Asks the backend for the list (a failure gives an empty list), keeps it and tells every subscriber.
  async function refreshPluginCatalog() {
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
  function onPluginCatalogChange(fn) {
    subscribers.add(fn);
    if (loaded) fn();
  }

  const usablePlugins = () => catalog.filter(isUsablePlugin);
  const findPlugin = (id) => catalog.find((p) => p.id === id) ?? null;

  function findPluginAction(id, op) {
    const plugin = findPlugin(id);
    const action = plugin?.actions?.find((a) => a.op === op) ?? null;
    return { plugin, action };
  }

  function findPluginView(id, op) {
    const plugin = findPlugin(id);
    const view = pluginViews(plugin).find((v) => v.op === op) ?? null;
    return { plugin, view };
  }

  // Never throws: a failed call answers {ok: false}. A read given a ticket can be withdrawn with
  // cancelPluginReads.
  async function readPluginValue(id, op, ticket) {
    try {
      const reply = await bridgeOf().plugins.read(id, op, ticket);
      return reply && typeof reply === 'object' ? reply : { ok: false };
    } catch {
      return { ok: false };
    }
  }

  // Withdraws the reads of those tickets: nobody waits for them any more. Never throws.
  async function cancelPluginReads(tickets) {
    try {
      await bridgeOf().plugins.cancelReads?.(tickets);
    } catch {
      // A read that still answers is simply not looked at.
    }
  }

  return {
    refreshPluginCatalog,
    onPluginCatalogChange,
    pluginCatalogLoaded: () => loaded,
    allPlugins: () => catalog,
    isUsablePlugin,
    usablePlugins,
    findPlugin,
    pluginActionsFor,
    pluginsForTarget: (target) => usablePlugins().filter((p) => pluginActionsFor(p, target).length > 0),
    findPluginAction,
    pluginViews,
    pluginsWithViews: () => usablePlugins().filter((p) => p.hasRead === true && pluginViews(p).length > 0),
    findPluginView,
    readPluginValue,
    cancelPluginReads,
    describePluginStep: (step) => describePluginStep(step, findPlugin),
  };
}
