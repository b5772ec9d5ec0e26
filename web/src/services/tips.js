// Tips: the list shown by the tips view and the notices, and the settings of the notices.
export const TIPS = [];

const bridge = () => globalThis.window?.dalu;

export async function readTipSettings() {
  let config = {};
  try {
    config = (await bridge()?.getConfig?.()) ?? {};
  } catch {
    config = {};
  }
  const last = Number(config.consejoUltimoAviso);
  return {
    activo: config.consejos !== false,
    vistos: Array.isArray(config.consejosVistos) ? config.consejosVistos : [],
    ultimoAviso: config.consejoUltimoAviso != null && Number.isFinite(last) ? last : null,
  };
}

export async function markTipShown(id, time) {
  const { vistos } = await readTipSettings();
  const seen = vistos.includes(id) ? vistos : [...vistos, id];
  await bridge()?.setConfig?.({ consejosVistos: seen, consejoUltimoAviso: time });
}
