// The page's first script: theme first (before anything is drawn), then the host, then the application.
import { setAppearance } from './theme.js';
import { hostHasFeature } from './host.js';
import { bootHost } from './host-boot.js';
import { VERSION } from './version.js';

export { VERSION };
document.documentElement.dataset.version = VERSION;

// The start-up screen is in the page itself: it is painted before the interface is built, so that work comes
// after one display frame (or a moment later when the page is not drawn, e.g. its window is not shown yet).
function afterFirstPaint(win) {
  return new Promise((resolve) => {
    const timer = win.setTimeout(resolve, 250);
    win.requestAnimationFrame?.(() => win.setTimeout(() => {
      win.clearTimeout(timer);
      resolve();
    }, 0));
  });
}

afterFirstPaint(window).then(() => bootHost(window, {
  desktop: (win) => import('./host-desktop.js').then((m) => m.installDesktopHost(win)),
  browser: (win, loadMain) => import('./host-browser.js').then((m) => m.startBrowserHost(win, {
    loadMain,
    redraw: () => import('./index.js').then((i) => i.renderCurrentView()),
  })),
  main: (win) => import('./app.js').then((m) => m.startApp(win))
    .then(() => import('./index.js')).then((m) => m.startApplication({ bridge: win.dalu, hostHasFeature, setAppearance })),
})).catch((err) => console.error('[web] arranque:', err));
