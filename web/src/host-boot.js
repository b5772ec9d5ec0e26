// Picks the host the interface runs in and loads it, then the main module.

// 'desktop' when the desktop shell injected its bridge object, 'embedded' when the page's host installed
// `window.dalu` itself, else 'browser'.
export function pickHost(win) {
  if (win.__TEKO_IPC__) return 'desktop';
  if (win.dalu) return 'embedded';
  return 'browser';
}

// loaders: { desktop(win), browser(win), main(win) }, each answering a promise. A host that fails to load
// leaves the page without its main module; no other host is tried.
export async function bootHost(win, loaders) {
  const host = pickHost(win);
  if (host === 'desktop') await loaders.desktop(win);
  else if (host === 'browser') await loaders.browser(win);
  await loaders.main(win);
  return host;
}
