// Tips: the list shown by the tips view and the notices, and the settings of the notices.
export const TIPS = [];

// config: the page's configuration.
export function createTips(config) {
  async function readTipSettings() {
    let stored = {};
    try {
      stored = (await config.load()) ?? {};
    } catch {
      stored = {};
    }
    const last = Number(stored.consejoUltimoAviso);
    return {
      activo: stored.consejos !== false,
      vistos: Array.isArray(stored.consejosVistos) ? stored.consejosVistos : [],
      ultimoAviso: stored.consejoUltimoAviso != null && Number.isFinite(last) ? last : null,
    };
  }

  async function markTipShown(id, time) {
    const { vistos } = await readTipSettings();
    const seen = vistos.includes(id) ? vistos : [...vistos, id];
    await config.patch({ consejosVistos: seen, consejoUltimoAviso: time });
  }

  return { TIPS, readTipSettings, markTipShown };
}
