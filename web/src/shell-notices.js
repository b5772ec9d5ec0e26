// What the desktop shell says once in the window: that the window had to be loaded again after its web engine
// ended, or a notice the desktop could not show. The shell keeps each text until a page takes it; the page takes
// them only while it is on screen and not covered by the start-up screen, so that what it shows is seen. It asks
// at start, when the shell says something waits, and whenever the page comes back on screen.
//
// `startShellNotices({ bridge, toast, doc, covered })`: bridge is the host's `window.dalu` (a host without
// `avisos` has nothing to say), toast(text, kind, ms) shows a notice (one that filming mode does not mute: a text
// taken is not given again), covered() tells whether the start-up screen still hides the page; setTimeout is the
// timer (a test gives its own).
export const SHELL_NOTICE_MS = 10000;
// While the start-up screen covers the page, it looks again this often.
export const COVERED_RETRY_MS = 300;

export function startShellNotices({
  bridge, toast, doc = () => globalThis.document, covered = () => false, setTimeout = globalThis.setTimeout,
}) {
  const avisos = bridge?.avisos;
  if (typeof avisos?.take !== 'function') return;
  let asking = false;
  let again = false;
  let waiting = null;
  const onScreen = () => doc()?.visibilityState !== 'hidden';

  async function ask() {
    if (!onScreen()) return;
    if (covered()) {
      waiting ??= setTimeout(() => {
        waiting = null;
        ask();
      }, COVERED_RETRY_MS);
      return;
    }
    if (asking) {
      again = true;
      return;
    }
    asking = true;
    try {
      const texts = await avisos.take();
      for (const text of Array.isArray(texts) ? texts : []) {
        if (typeof text === 'string' && text) toast(text, 'info', SHELL_NOTICE_MS);
      }
    } catch {
      // The next occasion asks again.
    } finally {
      asking = false;
      if (again) {
        again = false;
        ask();
      }
    }
  }

  avisos.onAviso?.(() => ask());
  doc()?.addEventListener?.('visibilitychange', () => ask());
  ask();
}
