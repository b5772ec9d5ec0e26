// The real program on a desktop with a window manager (its own Xvfb with openbox) and the virtual keyboard:
// with automatic switching on, bringing a program named by a rule to the front switches the keyboard, the
// program's own window changes nothing, and an unmatched window applies the default profile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor, run, buildDir, WINDOW_TITLE } from './support/teko.js';
import { startWithKeyboard, waitUntilReady } from './support/keyboard.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

// Two GTK windows titled by the arguments.
const WINDOWS = `
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
for t in sys.argv[1:]:
    w = Gtk.Window(title=t); w.set_default_size(300, 200); w.show_all()
Gtk.main()
`;

let program;
let session;
let model;
let xvfb;
let wm;
let windows;
let display;

async function startDisplay() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
  return { x, display: `:${number}` };
}

const xenv = () => ({ ...process.env, DISPLAY: display });
const xdo = (...args) => run('xdotool', args, xenv());

async function windowId(title) {
  return waitFor(async () => (await xdo('search', '--name', `^${title}$`)).stdout.split('\n').filter(Boolean)[0], { what: title });
}

const profileLines = () => model.log.filter((l) => l.startsWith('SET_PROFILE'));

before(async () => {
  ({ x: xvfb, display } = await startDisplay());
  wm = spawn('openbox', ['--sm-disable'], { env: xenv(), stdio: 'ignore' });
  await waitFor(async () => (await run('xprop', ['-root', '_NET_SUPPORTED'], xenv())).stdout.includes('_NET_ACTIVE_WINDOW'), { what: 'openbox' });

  model = new KeyboardModel({ profiles: 3 });
  program = await startWithKeyboard({
    model,
    env: { DISPLAY: display },
    prepare: async (box) => {
      delete box.env.WAYLAND_DISPLAY;
      mkdirSync(box.dataDir, { recursive: true });
      writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify({
        autoProfile: { enabled: true, rules: [{ id: 'r1', match: 'ventana-rara', profile: 2, field: 'process' }], fallback: 0 },
      }), { mode: 0o600 });

      // The other programs: copies of the interpreter under distinctive names.
      const prog = join(box.root, 'ventana-rara');
      copyFileSync(realpathSync('/usr/bin/python3'), prog);
      const other = join(box.root, 'otra-cosa');
      copyFileSync(realpathSync('/usr/bin/python3'), other);
      writeFileSync(join(box.root, 'ventanas.py'), WINDOWS);
      windows = [
        spawn(prog, [join(box.root, 'ventanas.py'), 'Ventana rara'], { env: xenv(), stdio: 'ignore' }),
        spawn(other, [join(box.root, 'ventanas.py'), 'Otra cosa'], { env: xenv(), stdio: 'ignore' }),
      ];
      await windowId('Ventana rara');
      await windowId('Otra cosa');
    },
  });
  session = program.session;
  await waitUntilReady(session);
});

after(async () => {
  await program?.close();
  for (const w of windows ?? []) w.kill();
  wm?.kill();
  xvfb?.kill();
});

test('a program named by a rule switches the keyboard; the panel itself changes nothing; others get the default', async () => {
  assert.equal(await session.evalAsync('return window.dalu.foreground.available();').then((r) => r.ok), true);
  await xdo('windowactivate', '--sync', await windowId('Ventana rara'));
  await waitFor(() => profileLines().includes('SET_PROFILE:2'), { what: 'SET_PROFILE:2' });
  const current = (await session.evalAsync('return window.dalu.foreground.current();')).ok;
  assert.equal(current.process, 'ventana-rara');
  assert.equal(current.title, 'Ventana rara');
  assert.equal(current.path, join(realpathSync(program.box.root), 'ventana-rara'));

  // The panel's own window in front, then the same program again: had the panel been announced, the
  // default profile would have come and gone (SET_PROFILE:0, SET_PROFILE:2); passed over, nothing is sent.
  await session.exec('document.querySelector("[data-goto=\\"view-auto\\"]").click(); return true;');
  const before = profileLines().length;
  const panel = await windowId(WINDOW_TITLE);
  await xdo('windowactivate', '--sync', panel);
  await xdo('windowactivate', '--sync', await windowId('Ventana rara'));
  await xdo('windowactivate', '--sync', await windowId('Otra cosa'));
  await waitFor(async () => (await session.exec('return document.querySelector("#view-auto .auto-process")?.textContent')) === 'otra-cosa', { what: 'the status block' });
  await waitFor(() => profileLines().at(-1) === 'SET_PROFILE:0', { what: 'the default profile' });
  assert.deepEqual(profileLines().slice(before), ['SET_PROFILE:0']);
  assert.equal((await session.evalAsync('return window.dalu.foreground.current();')).ok.process, 'otra-cosa');
  // The view's picture: WebKit paints no frame for a window others cover, so the panel comes to the front.
  await xdo('windowactivate', '--sync', panel);
  const shots = join(buildDir, 'screenshots');
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, 'fullstack-auto.png'), Buffer.from(await session.screenshot(), 'base64'));
});
