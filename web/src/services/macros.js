// Macros kept on the device and on the PC: what the connection start-up, the device switch and the start-up
// of the views call.
export async function syncMacroStore() {
  return 0;
}

export async function pruneUnusedMacros() {}

export async function syncAllMacrosToDevice() {}

export async function flushMacroStore() {}

export function initRecorderPill() {}
