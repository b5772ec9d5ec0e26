// Application start after the host is in place. For now it only marks the page as started; the page shell
// and its views start from here.
import { getHost } from './host.js';

export function startApp(win) {
  const root = win.document.documentElement;
  root.dataset.host = getHost();
  root.dataset.started = 'true';
}
