// The profile archive kept on the device: deactivated profiles.
export async function loadArchive() {
  return [];
}
