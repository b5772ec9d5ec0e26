// A desktop of the test's own, for the tests and benchmarks that need a window manager (the window in front,
// key grabs): an Xvfb display (the server picks a free number and tells it through -displayfd), openbox on it
// in its default configuration (its key bindings grab keys on the root window, as a user's window manager
// does; started at once, or later when a test wants the window manager to come after the program), and small
// GTK windows whose program has a chosen name (a copy of the interpreter under that name, so /proc/<pid>/exe
// ends in it).
//
// The keyboard is settled before anyone is on the display. The first key typed through XTEST (xdotool) makes
// the server's keyboard take the key map of the XTEST device, and every client then hears that the map changed.
// openbox answers by reloading its key map (a few milliseconds, the compose tables among it) and then dropping
// all its key grabs and taking them again, one binding after the other. A key press that reaches the server
// while its binding's grab is away goes to the window in front instead: the F4 of the first Alt+F4 a test types
// (which xdotool sends about 6 ms after the Alt) could land there, and the window manager's close was lost.
// So one key (Shift) goes in right after the server is up, when no client is there to hear of it, and the
// server runs with -noreset so that it keeps that keyboard when its last client leaves.
import { spawn } from 'node:child_process';
import { copyFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { run, waitFor, startXvfb } from './teko.js';

// One GTK window per title given as an argument.
const WINDOWS = `
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
for t in sys.argv[1:]:
    w = Gtk.Window(title=t); w.set_default_size(300, 200); w.show_all()
Gtk.main()
`;

export async function startDesktop({ wm = true, screen = '1600x1000x24' } = {}) {
  const { x, display } = await startXvfb({ screen, args: ['-noreset'] });
  // `base` (the test's own environment by default) on this display, without Wayland.
  const env = (base = process.env) => {
    const out = { ...base, DISPLAY: display };
    delete out.WAYLAND_DISPLAY;
    return out;
  };
  const children = [];
  const ended = (child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
  const xdo = (...args) => run('xdotool', args, env());
  // xdotool answers once the server has taken the key: the keyboard has its final map before any client.
  const settled = await xdo('key', 'shift');
  if (settled.code !== 0) {
    x.kill();
    await ended(x);
    throw new Error(`the desktop's keyboard was not settled: ${settled.stderr}`);
  }

  const desktop = {
    display,
    env,
    xdo,
    // Starts openbox and waits until it announces the active window.
    async startWm() {
      children.push(spawn('openbox', ['--sm-disable'], { env: env(), stdio: 'ignore' }));
      await waitFor(async () => (await run('xprop', ['-root', '_NET_SUPPORTED'], env())).stdout.includes('_NET_ACTIVE_WINDOW'), { what: 'openbox' });
    },
    // The first window id whose title is exactly `title`, once it is mapped.
    windowId: (title) => waitFor(async () => (await xdo('search', '--name', `^${title}$`)).stdout.split('\n').filter(Boolean)[0], { what: title }),
    // Programs named as given, in `dir`, each showing its windows: { program: [titles] }. Answers { title: id }.
    async windows(dir, programs) {
      writeFileSync(join(dir, 'ventanas.py'), WINDOWS);
      const python = realpathSync('/usr/bin/python3');
      for (const [program, titles] of Object.entries(programs)) {
        const path = join(dir, program);
        copyFileSync(python, path);
        children.push(spawn(path, [join(dir, 'ventanas.py'), ...titles], { env: env(), stdio: 'ignore' }));
      }
      const ids = {};
      for (const title of Object.values(programs).flat()) ids[title] = await desktop.windowId(title);
      return ids;
    },
    // Brings a window to the front and waits until the window manager has made it the active one.
    activate: (id) => xdo('windowactivate', '--sync', id),
    // The window manager's own close of the active window: openbox's Alt+F4 binding, which sends the window
    // WM_DELETE_WINDOW.
    async closeActive() {
      const typed = await xdo('key', '--clearmodifiers', 'alt+F4');
      if (typed.code !== 0) throw new Error(`xdotool key alt+F4 ended with ${typed.code}: ${typed.stderr}`);
    },
    // The same for a given window: brought to the front first, as the user would.
    async close(id) {
      const front = await desktop.activate(id);
      if (front.code !== 0) throw new Error(`xdotool windowactivate ${id} ended with ${front.code}: ${front.stderr}`);
      await desktop.closeActive();
    },
    // Brings windows to the front one after the other, each `gapMs` after the one before: [{ id, gapMs }].
    // One xdotool for all of them, so the gaps are the planned ones; no time limit (a long schedule).
    switches: (steps) => new Promise((resolve, reject) => {
      const args = steps.flatMap((step, i) => [...(i ? ['sleep', String(steps[i - 1].gapMs / 1000)] : []), 'windowactivate', step.id]);
      const child = spawn('xdotool', args, { env: env(), stdio: 'ignore' });
      child.on('error', reject);
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ended with ${code}`))));
    }),
    // Ends what it started, the display last; answers once all of it has ended.
    async stop() {
      const all = [...children.reverse(), x];
      for (const c of all) c.kill();
      await Promise.all(all.map(ended));
    },
  };
  if (wm) {
    try {
      await desktop.startWm();
    } catch (e) {
      await desktop.stop();
      throw e;
    }
  }
  return desktop;
}
