// The profile archive kept on the device: deactivated profiles.
export async function loadArchive() {
  return [];
}

export const archiveAvailable = () => false;
export const archivedProfiles = () => null;
export async function readArchiveUsage() { return null; }
export async function archiveProfile() {}
export async function restoreProfile() { return null; }
export async function discardArchived() {}
