// The icon editor's canvas on the built page in Chromium, with the virtual keyboard behind the test bridge: zoom,
// the drawing tools and their undo steps, and the editor in both themes. Screenshots are written for a person to
// look at.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  editorFile, shotsDir, zoomOf, clickAct, shownPixels, litCount, clickPixel, dragPixels,
} from './support/editor-page.js';

const editor = editorFile();

describe('canvas', () => {
  test('zoom: buttons and Ctrl keys step 3…8, 10…16, 20, 24, 28 and back; fit fills the stage; Ctrl+wheel keeps the point', async () => {
    const { page, context, errors } = await editor();
    await page.waitForFunction(() => document.getElementById('oled-zoom-level').textContent !== '9×');
    const fitted = await zoomOf(page);
    const expectedFit = await page.evaluate(() => {
      const w = document.getElementById('oled-canvas-wrap');
      const cs = getComputedStyle(w);
      const width = w.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 28;
      const height = w.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom) - 28;
      return Math.min(28, Math.max(3, Math.floor(Math.min(width / 72, height / 40))));
    });
    assert.equal(fitted, expectedFit);
    await page.mouse.move(10, 10);
    for (let i = 0; i < 12; i++) await page.keyboard.press('Control+Minus');
    assert.equal(await zoomOf(page), 3);
    assert.equal(await page.$eval('[data-act="zoom-out"]', (b) => b.disabled), true);
    const up = [];
    for (let i = 0; i < 12; i++) {
      await clickAct(page, 'zoom-in').catch(() => {});
      up.push(await zoomOf(page));
    }
    assert.deepEqual(up, [4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28]);
    assert.equal(await page.$eval('[data-act="zoom-in"]', (b) => b.disabled), true);
    const down = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Control+Minus');
      down.push(await zoomOf(page));
    }
    assert.deepEqual(down, [24, 20, 16]);
    assert.equal(await page.$eval('#oled-canvas', (c) => c.width), 16 * 72);
    await page.keyboard.press('Control+0');
    assert.equal(await zoomOf(page), fitted);
    await clickAct(page, 'zoom-out');
    assert.equal(await zoomOf(page), fitted - (fitted - 1 < 8 ? 1 : fitted - 1 < 16 ? 2 : 4));
    // Ctrl+wheel with the canvas larger than its stage: the bitmap point under the pointer stays there
    for (let i = 0; i < 3; i++) await page.keyboard.press('Control+Equal');
    const under = (cx, cy) => page.evaluate(([x, y]) => {
      const r = document.getElementById('oled-canvas').getBoundingClientRect();
      return [((x - r.left) / r.width) * 72, ((y - r.top) / r.height) * 40];
    }, [cx, cy]);
    const wrapBox = await page.$eval('#oled-canvas-wrap', (w) => { const r = w.getBoundingClientRect(); return [r.left + r.width * 0.6, r.top + r.height * 0.6]; });
    const pointBefore = await under(...wrapBox);
    const zoomBefore = await zoomOf(page);
    await page.mouse.move(...wrapBox);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await page.waitForFunction((z) => document.getElementById('oled-zoom-level').textContent !== `${z}×`, zoomBefore);
    const pointAfter = await under(...wrapBox);
    assert.ok(Math.abs(pointAfter[0] - pointBefore[0]) < 0.1 && Math.abs(pointAfter[1] - pointBefore[1]) < 0.1, JSON.stringify({ pointBefore, pointAfter }));
    assert.equal(await page.evaluate(() => document.getElementById('view-oled').scrollTop), 0, 'the page does not scroll');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('pencil, right button and eraser; a fill that changes nothing still adds an undo step', async () => {
    const { page, context, errors } = await editor();
    await clickPixel(page, 5, 5);
    await dragPixels(page, [10, 10], [20, 10]);
    let rows = await shownPixels(page);
    assert.equal(rows[5][5], 1);
    assert.deepEqual(rows[10].slice(10, 21), Array(11).fill(1));
    assert.equal(litCount(rows), 12);
    await clickPixel(page, 5, 5, 'right');
    await page.keyboard.press('e');
    await clickPixel(page, 15, 10);
    rows = await shownPixels(page);
    assert.equal(rows[5][5], 0);
    assert.equal(rows[10][15], 0);
    assert.equal(litCount(rows), 10);
    assert.equal(await page.$eval('[data-tool="eraser"]', (b) => b.classList.contains('on')), true);
    assert.match(await page.$eval('#ie-caption', (c) => c.textContent), /Arrastra para apagar píxeles/);
    // four undo steps so far; a right-button fill on a dark pixel changes nothing but is a fifth
    await page.keyboard.press('g');
    await clickPixel(page, 40, 30, 'right');
    assert.equal(litCount(await shownPixels(page)), 10);
    for (let i = 0; i < 5; i++) await page.keyboard.press('Control+z');
    assert.equal(litCount(await shownPixels(page)), 0);
    assert.equal(await page.$eval('#ie-palette [data-act="undo"]', (b) => b.disabled), true);
    await page.keyboard.press('Control+y');
    assert.equal(litCount(await shownPixels(page)), 1);
    await clickPixel(page, 0, 0);
    assert.equal(litCount(await shownPixels(page)), 2880, 'the fill tool is still chosen');
    assert.equal(await page.$eval('#ie-palette [data-act="redo"]', (b) => b.disabled), true, 'a new snapshot empties redo');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('undo keeps 50 snapshots: the 51st drops the oldest', async () => {
    const { page, context } = await editor();
    for (let i = 0; i < 51; i++) await clickPixel(page, i, 20);
    for (let i = 0; i < 60; i++) await page.keyboard.press('Control+z');
    const rows = await shownPixels(page);
    assert.deepEqual(rows[20].slice(0, 3), [1, 0, 0]);
    assert.equal(litCount(rows), 1);
    await context.close();
  });
});

test('both themes: the same rocket on key 3 SUPER, the chrome in each theme\'s colours', async () => {
  const seen = {};
  for (const theme of ['dark', 'light']) {
    const { page, context, errors } = await editor({ profile: 0, key: 2, layer: 'super' }, { theme });
    await page.click('[data-act="lib-pick"][data-id="rocket"]');
    await page.waitForSelector('.ie-layer');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.ie-layer', { state: 'detached' });
    await page.screenshot({ path: join(shotsDir, `icon-editor-${theme}.png`) });
    seen[theme] = {
      pixels: await shownPixels(page),
      head: await page.$eval('#ie-head', (h) => [h.querySelector('.ie-title').textContent, h.querySelector('.ie-pill')?.textContent]),
      colours: await page.evaluate(() => {
        const colour = (el, prop) => getComputedStyle(el)[prop];
        return [colour(document.body, 'backgroundColor'), colour(document.querySelector('.ie-title'), 'color')];
      }),
    };
    assert.deepEqual(errors, []);
    await context.close();
  }
  assert.deepEqual(seen.dark.head, ['Tecla 3', 'SUPER']);
  assert.deepEqual(seen.light.head, seen.dark.head);
  assert.ok(litCount(seen.dark.pixels) > 100, 'the rocket is drawn');
  assert.deepEqual(seen.light.pixels, seen.dark.pixels, 'the drawing does not depend on the theme');
  assert.notEqual(seen.light.colours[0], seen.dark.colours[0], 'background');
  assert.notEqual(seen.light.colours[1], seen.dark.colours[1], 'title text');
});
