// The PC copy of each device (profiles and icons kept in the configuration so the editor works while the
// device is away): what the start-up, the connection and the closing of the window call.
export async function loadMirror() {
  return { shown: false };
}

export function startMirrorSaving() {}

export function setMirrorKey() {}

export async function applyMirrorOf() {
  return false;
}

export async function saveMirror() {}
