// The desktop host: names itself to the feature gate and builds `window.dalu` over the shell's injected
// command bridge.
import { createDesktopBridge } from './bridge.js';
import { setHost } from './host.js';

export const DESKTOP_HOST_WORD = 'linux';

export function installDesktopHost(win) {
  setHost(DESKTOP_HOST_WORD);
  win.dalu = createDesktopBridge(win.__TEKO_IPC__, DESKTOP_HOST_WORD);
  return win.dalu;
}
