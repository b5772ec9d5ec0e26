// The browser host: the interface outside the desktop shell. It names itself "web" (every PC-only feature
// off) and answers the desktop-only members with fixed values; the device link over the browser's serial
// interface and the configuration in browser storage are added to the same object by the browser
// transport when it is present.
import { createBrowserStubs } from './bridge.js';
import { setHost } from './host.js';

export function installBrowserHost(win) {
  setHost('web');
  win.dalu = { platform: 'web', ...createBrowserStubs() };
  return win.dalu;
}
