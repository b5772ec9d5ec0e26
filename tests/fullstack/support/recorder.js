// Drives key_recorder.py: a GTK window with a text entry under the test's X display that reports, line by line,
// the key presses and the text it receives. Without a window manager the test gives the window the keyboard
// focus itself (XSetInputFocus through xdotool); with one (`activate`), it asks the window manager to
// activate the window, as a click on it would.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { endProcesses, run, waitFor } from './teko.js';

const script = join(dirname(fileURLToPath(import.meta.url)), 'key_recorder.py');
// Debian's interpreter: the GTK bindings are installed for it, not for another python3 earlier on PATH.
const python = '/usr/bin/python3';

export async function startKeyRecorder(env, { activate = false } = {}) {
  const child = spawn(python, [script], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const records = [];
  let stderr = '';
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const l of lines) if (l.trim()) records.push(JSON.parse(l));
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  child.stdin.on('error', () => {});
  let exited = false;
  child.once('exit', () => (exited = true));

  const describe = () => `records ${JSON.stringify(records)}${stderr ? `; stderr ${stderr.trim()}` : ''}`;
  // The first record at or after `since` that satisfies `pred`, with its index.
  const wait = async (pred, { since = 0, what = 'record', timeout = 60000 } = {}) => {
    try {
      return await waitFor(() => {
        if (exited) throw new Error('the key recorder ended');
        const i = records.slice(since).findIndex(pred);
        return i < 0 ? null : { ...records[since + i], index: since + i };
      }, { what, timeout, every: 50 });
    } catch (e) {
      e.message += ` (${describe()})`;
      throw e;
    }
  };

  // Whether the window has the focus (no focus-out after the last focus-in).
  const focused = () => records.filter((r) => 'focus' in r).at(-1)?.focus === true;

  let window;
  try {
    ({ window } = await wait((r) => 'window' in r, { what: 'the recorder window' }));
  } catch (e) {
    await endProcesses([child.pid]);
    throw e;
  }
  return {
    window,
    records,
    wait,
    mark: () => records.length,
    describe,
    // Gives the window the keyboard focus and waits until GTK says it has it.
    async focus() {
      const verb = activate ? 'windowactivate' : 'windowfocus';
      const r = await run('xdotool', [verb, '--sync', String(window)], env);
      if (r.code !== 0) throw new Error(`xdotool ${verb}: ${r.stderr}`);
      // GTK reports a focus-in only when the window had no focus at all (the pointer may have given it some).
      await waitFor(() => focused(), { what: `focus (${describe()})` });
    },
    focused,
    async clear() {
      const since = records.length;
      child.stdin.write('clear\n');
      await wait((r) => r.cleared === true, { since, what: 'cleared' });
    },
    async stop() {
      child.stdin.end();
      await endProcesses([child.pid]);
    },
  };
}
