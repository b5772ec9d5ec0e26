// Picks the host the interface runs in and loads it, then the main module.

// 'desktop' when the desktop shell injected its bridge object, 'embedded' when the page's host installed
// `window.dalu` itself, else 'browser'.
export function pickHost(win) {
  if (win.__TEKO_IPC__) return 'desktop';
  if (win.dalu) return 'embedded';
  return 'browser';
}

// loaders: { desktop(win), browser(win, loadMain), main(win) }, each answering a promise. The browser host
// loads the main module itself (loadMain), since its own start-up goes on after it. A host that fails to
// load leaves the page without its main module; no other host is tried.
export async function bootHost(win, loaders) {
  const host = pickHost(win);
  const loadMain = () => loaders.main(win);
  if (host === 'desktop') {
    await loaders.desktop(win);
    await loadMain();
  } else if (host === 'browser') {
    await loaders.browser(win, loadMain);
  } else {
    await loadMain();
  }
  return host;
}
