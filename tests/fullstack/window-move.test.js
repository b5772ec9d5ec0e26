// The real program's window on a desktop with a window manager (openbox). The window has no frame of the window
// manager's: pressing the empty part of its own title bar and dragging is how the user moves it. It opens
// maximized; the title bar's maximize button gives it back its own size first.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sandbox, openSession, waitFor, windowGeometry, windowPosition, WINDOW_TITLE } from './support/teko.js';
import { startDesktop } from './support/desktop.js';

// A point of the title bar, in page coordinates, where a press lands on the bar itself (not on a button, the
// profile strip or any other control on it).
const FREE_POINT = `
  const bar = document.querySelector('.topbar').getBoundingClientRect();
  const y = Math.round(bar.top + bar.height / 2);
  for (let x = Math.round(bar.right) - 1; x > bar.left; x -= 4) {
    const el = document.elementFromPoint(x, y);
    if (el && el.matches('[data-drag-region]')) return { x, y };
  }
  return null;`;

const SCREEN_WIDTH = 1600;

test('dragging the empty part of the title bar moves the window with the pointer', async () => {
  const desktop = await startDesktop({ screen: `${SCREEN_WIDTH}x1000x24` });
  const box = sandbox();
  let session = null;
  try {
    session = await openSession(desktop.env(box.env));
    const id = await desktop.windowId(WINDOW_TITLE);
    const env = desktop.env();
    const position = () => windowPosition(id, env);
    const width = async () => (await windowGeometry(id, env)).width;
    await desktop.activate(id);
    await waitFor(async () => (await width()) === SCREEN_WIDTH, { what: 'the window maximized' });
    await session.exec('document.getElementById("btn-maximize").click(); return true;');
    await waitFor(async () => (await width()) < SCREEN_WIDTH, { what: 'the window at its own size' });
    const point = await waitFor(() => session.exec(FREE_POINT), { what: 'a free point of the title bar' });
    const start = await position();
    const from = { x: start.x + point.x, y: start.y + point.y };
    // Short of the screen edges, where the window manager holds windows back.
    const by = { x: 60, y: 40 };

    await desktop.xdo('mousemove', '--sync', from.x, from.y);
    await desktop.xdo('mousedown', '1');
    // The press reaches the window manager through the page and the program: the pointer is nudged until the
    // window starts following it.
    let at = from;
    let was = start;
    const following = await waitFor(async () => {
      at = { x: at.x + 2, y: at.y + 1 };
      await desktop.xdo('mousemove', '--sync', at.x, at.y);
      const now = await position();
      const follows = now.x === was.x + 2 && now.y === was.y + 1;
      was = now;
      return follows ? now : null;
    }, { what: 'the window following the pointer' });
    // From there it moves by what the pointer moves, while the button is held.
    for (let step = 1; step <= 4; step++) {
      await desktop.xdo('mousemove', '--sync', at.x + (by.x * step) / 4, at.y + (by.y * step) / 4);
    }
    const moved = { x: following.x + by.x, y: following.y + by.y };
    await waitFor(async () => {
      const now = await position();
      return now.x === moved.x && now.y === moved.y;
    }, { what: 'the window moved with the pointer' });
    await desktop.xdo('mouseup', '1');

    // Released, it stays where it was dropped.
    await desktop.xdo('mousemove', '--sync', from.x, from.y);
    assert.deepEqual(await position(), moved);
  } finally {
    await session?.close();
    box.cleanup();
    await desktop.stop();
  }
});
