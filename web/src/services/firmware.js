// Device firmware: the automatic update service, the check after a connection and one update step.
export function startFirmwareAutoUpdate() {}

export async function checkFirmware() {
  return null;
}

export async function firmwareAutoUpdateStep() {}
