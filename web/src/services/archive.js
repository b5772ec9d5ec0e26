// The profile archive kept on the device (web/src/archive.js), as the connection start-up and the profiles
// view reach it. `createArchiveService(archive)` answers the names they use; with no archive (a page without
// a host) the list is empty, the cached list unknown and every change refused.
const refuse = () => Promise.reject(new Error('El archivo de perfiles no está disponible'));

export function createArchiveService(archive = null) {
  const call = (name, fallback) => (...args) => (archive && typeof archive[name] === 'function' ? archive[name](...args) : fallback(...args));
  const service = {
    loadArchive: call('loadArchive', async () => []),
    cachedArchive: call('cachedArchive', () => null),
    setCachedArchive: call('setCachedArchive', () => {}),
    archiveAvailable: call('archiveAvailable', () => false),
    archiveUsage: call('archiveUsage', refuse),
    archiveProfile: call('archiveProfile', refuse),
    activateArchivedProfile: call('activateArchivedProfile', refuse),
    discardArchivedProfile: call('discardArchivedProfile', refuse),
  };
  // The names the profiles view uses.
  service.archivedProfiles = service.cachedArchive;
  service.readArchiveUsage = service.archiveUsage;
  service.restoreProfile = service.activateArchivedProfile;
  service.discardArchived = service.discardArchivedProfile;
  return service;
}
