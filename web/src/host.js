// Feature gate: which PC-only features exist in the host the interface runs in.

// Features that only a desktop host offers; off in the browser host ("web").
export const GATED_FEATURES = Object.freeze([
  'openApp',
  'power',
  'recorder',
  'plugins',
  'autoProfile',
  'autostart',
  'appUpdate',
  'firmwareUpdate',
  'windowChrome',
  'pcSequences',
]);

// Until a host module says otherwise the interface runs in a desktop host: every feature is on.
let hostWord = 'desktop';

export function setHost(word) {
  hostWord = String(word);
}

export function getHost() {
  return hostWord;
}

export function hostHasFeature(name) {
  return hostWord !== 'web' || !GATED_FEATURES.includes(name);
}
