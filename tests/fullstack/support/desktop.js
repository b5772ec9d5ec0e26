// A desktop of the test's own: a private Xvfb with openbox in its default configuration (its key bindings
// grab keys on the root window, as a user's window manager does), for tests that need a window manager.
import { spawn } from 'node:child_process';

import { run, waitFor } from './teko.js';

// Answers { display, env(base) (base with DISPLAY set and no Wayland), stop() }.
export async function startDesktop({ width = 1600, height = 1000 } = {}) {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    x.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    x.once('exit', () => reject(new Error('Xvfb ended')));
  });
  const env = (base = process.env) => {
    const out = { ...base, DISPLAY: display };
    delete out.WAYLAND_DISPLAY;
    return out;
  };
  const wm = spawn('openbox', ['--sm-disable'], { env: env(), stdio: 'ignore' });
  const ended = (child) => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', resolve);
  });
  const stop = async () => {
    wm.kill();
    await ended(wm);
    x.kill();
    await ended(x);
  };
  try {
    await waitFor(async () => (await run('xprop', ['-root', '_NET_SUPPORTED'], env())).stdout.includes('_NET_ACTIVE_WINDOW'),
      { what: 'openbox' });
  } catch (e) {
    await stop();
    throw e;
  }
  return { display, env, stop };
}
