// Answers the program's GTK file chooser on the test's X display by typing a path into it with xdotool.
import { run, waitFor } from './teko.js';

const chooserWindow = async (title, env) =>
  (await run('xdotool', ['search', '--name', `^${title}$`], env)).stdout.trim().split('\n').filter(Boolean)[0] ?? '';

/**
 * Waits for the chooser titled `title`, types `path` and presses Return, until `done()` answers something truthy
 * (which it answers). In an open chooser Ctrl+L opens the location entry; in a save chooser the name entry has
 * the focus already. Ctrl+A replaces what the entry held. Keys typed before the chooser has finished mapping can
 * be lost, so a try that leaves the chooser open is made again.
 */
export async function answerChooser({ title, path, env, done, save = false, tries = 4 }) {
  const dialog = await waitFor(() => chooserWindow(title, env), { what: `the chooser "${title}"`, timeout: 60000 });
  for (let attempt = 0; attempt < tries; attempt++) {
    if (attempt > 0 && !(await chooserWindow(title, env))) break;
    await run('xdotool', ['windowfocus', '--sync', dialog], env);
    if (!save) await run('xdotool', ['key', 'ctrl+l'], env);
    await run('xdotool', ['key', 'ctrl+a'], env);
    await run('xdotool', ['type', '--delay', '30', path], env);
    await run('xdotool', ['key', 'Return'], env);
    try {
      return await waitFor(done, { what: `the answer of "${title}"`, timeout: attempt === tries - 1 ? 120000 : 8000 });
    } catch (e) {
      if (attempt === tries - 1) throw e;
    }
  }
  // The chooser took the path: only the answer is still on its way (what `done` waits for may be a whole
  // backup read from the keyboard, slow on a busy machine).
  return waitFor(done, { what: `the answer of "${title}"`, timeout: 120000 });
}
