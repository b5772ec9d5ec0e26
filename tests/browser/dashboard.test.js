// The built interface in Chromium with the test bridge: the live view shows the virtual keyboard's key screens
// as the renderer draws them, lights pressed keys, mirrors a streaming device, shows a second device on the
// table, zooms onto a zone, and looks right in both themes (screenshots are written for a person to look at).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';
import { PAGE_WAIT_MS } from './support/page-rig.js';
import { drawKeyLabel } from '../../web/src/key-screen.js';

const LABELS = ['Copiar', 'Pegar', 'Cortar', 'Deshacer', 'Rehacer', 'Guardar', 'Buscar', 'Zoom', 'Play', 'Mute'];
const COMMANDS = ['ADD_PROFILE', 'SET_NAME:1:Fotos', ...LABELS.map((l, i) => `SET_LABEL:0:${i}:${l}`)];
const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: COMMANDS };

const rig = pageFile();

// The ten key screens as 72 × 40 pictures read back from the canvases of a drawing (a pixel is lit when the
// centre of its cell is painted).
function readScreens(page, selector = '.mesa-slot .rig-teclado:not(.mesa-copia)') {
  return page.evaluate((sel) => {
    const rig = document.querySelector(sel);
    const canvases = [...rig.querySelectorAll('canvas')];
    return canvases.map((c) => {
      const ctx = c.getContext('2d');
      const data = ctx.getImageData(0, 0, c.width, c.height).data;
      const pic = new Array(360).fill(0);
      for (let y = 0; y < 40; y++) {
        for (let x = 0; x < 72; x++) {
          const px = Math.floor(((x + 0.5) * c.width) / 72);
          const py = Math.floor(((y + 0.5) * c.height) / 40);
          if (data[(py * c.width + px) * 4 + 3] > 127) pic[(y >> 3) * 72 + x] |= 1 << (y & 7);
        }
      }
      return pic;
    });
  }, selector);
}

// The drawing's screens are about 70 px wide at its largest size; for an exact read-back of 72 × 40 pictures
// the tests draw the keyboard larger than the page allows, so each key-screen pixel covers whole canvas pixels.
async function bigBoards(page) {
  await page.addStyleTag({ content: '.rig-teclado .dalu-board { width: 1500px !important; }' });
  await page.waitForTimeout(300);
}

// The key screens read back once they meet `ready`, or as they are when the drawing has not got there in time:
// the screens change through animations whose frames come as the machine's load allows.
async function screensWhen(page, ready, selector, timeoutMs = PAGE_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const screens = await readScreens(page, selector);
    if (ready(screens) || Date.now() > deadline) return screens;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }
}

const screenWhen = async (page, index, ready) => (await screensWhen(page, (all) => ready(all[index])))[index];

const expected = LABELS.map((label) => Array.from(drawKeyLabel('Perfil1', label, true)));
const mismatches = (a, b) => a.reduce((n, v, i) => n + (v === b[i] ? 0 : 1), 0);

describe('live view', () => {
  for (const [what, fields] of [['streamed by the keyboard', {}], ['drawn by the interface (no stream)', { mirror: '0' }]]) {
    test(`the ten key screens are the renderer's pictures, ${what}`, async () => {
      const { page, context, errors } = await rig.open({ devices: [{ ...KEYBOARD, options: { fields } }], width: 1700, height: 1100 });
      await pageConnected(page);
      await bigBoards(page);
      const screens = await screensWhen(page, (all) => all.length === 10 && all.every((pic, i) => mismatches(pic, expected[i]) === 0));
      assert.equal(screens.length, 10);
      screens.forEach((pic, i) => assert.equal(mismatches(pic, expected[i]), 0, `screen ${i} (${LABELS[i]})`));
      const live = await page.evaluate(() => document.getElementById('connection-status-badge').getAttribute('data-tip'));
      assert.match(live, fields.mirror === '0' ? /aproximadas/ : /en directo/);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('a key press on the keyboard lights the key and inverts its screen', async () => {
    const { page, context } = await rig.open({ devices: [KEYBOARD], width: 1700, height: 1100 });
    await pageConnected(page);
    await bigBoards(page);
    const litPixels = (pic) => pic.reduce((n, b) => n + b.toString(2).split('1').length - 1, 0);
    await page.evaluate(() => window.__vk.press(5, true));
    await page.waitForFunction(() => document.getElementById('hw-key-5').classList.contains('active'));
    // The screen inverts through an animation whose frames come as the page's load allows.
    const pressed = await screenWhen(page, 4, (pic) => litPixels(pic) > 2000);
    assert.ok(litPixels(pressed) > 2000, `an inverted screen is mostly lit (${litPixels(pressed)})`);
    await page.evaluate(() => window.__vk.press(5, false));
    await page.waitForFunction(() => !document.getElementById('hw-key-5').classList.contains('active'));
    const released = await screenWhen(page, 4, (pic) => mismatches(pic, expected[4]) === 0);
    assert.equal(mismatches(released, expected[4]), 0);
    await context.close();
  });

  test('pictures a device streams are shown when its "go" line arrives', async () => {
    const { page, context } = await rig.open({ devices: [KEYBOARD], width: 1700, height: 1100 });
    await pageConnected(page);
    await bigBoards(page);
    // A checkerboard of 8 × 8 blocks on every screen.
    const pic = new Array(360).fill(0).map((_, i) => (((i % 72) >> 3) + Math.floor(i / 72)) % 2 ? 0xff : 0);
    const hex = pic.map((b) => b.toString(16).padStart(2, '0')).join('');
    const shows = (want) => (all) => all.length === 10 && all.every((screen, i) => mismatches(screen, want(i)) === 0);
    await screensWhen(page, shows((i) => expected[i]));
    await page.evaluate((h) => window.__vk.send([...Array.from({ length: 10 }, (_, i) => `EV:SCR:${i}:${h}`)]), hex);
    await page.waitForTimeout(200);
    assert.equal(mismatches((await readScreens(page))[0], expected[0]), 0, 'nothing changes before the go line');
    await page.evaluate(() => window.__vk.send(['EV:SCR:GO:0:1000:4']));
    for (const screen of await screensWhen(page, shows(() => pic))) assert.equal(mismatches(screen, pic), 0);
    await context.close();
  });

  test('a second keyboard appears on the table and its copy mirrors its own screens', async () => {
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD], width: 1700, height: 1100 });
    await pageConnected(page);
    await page.evaluate(() => window.__vk.plug({ port: '/dev/ttyV1', serial: 'KB2', commands: ['SET_NAME:0:Dos', 'SET_LABEL:0:0:Otro'] }));
    await page.waitForFunction(() => document.querySelectorAll('.mesa-slot').length === 2);
    await page.waitForTimeout(1200);
    await page.screenshot({ path: join(shotsDir, 'dashboard-two-devices.png') });
    await bigBoards(page);
    const ports = await page.evaluate(() => [...document.querySelectorAll('.mesa-slot')].map((s) => [s.dataset.port, !!s.querySelector('.mesa-copia')]));
    assert.deepEqual(ports, [['/dev/ttyV0', false], ['/dev/ttyV1', true]]);
    const other = Array.from(drawKeyLabel('Dos', 'Otro', true));
    const copy = await screensWhen(page, (all) => !!all[0] && mismatches(all[0], other) === 0, '.mesa-slot[data-port="/dev/ttyV1"] .mesa-copia');
    assert.equal(mismatches(copy[0], other), 0);
    await page.evaluate(() => window.__vk.press(3, true, '/dev/ttyV1'));
    await page.waitForFunction(() => document.querySelector('.mesa-slot[data-port="/dev/ttyV1"] .hw-key:nth-of-type(3)')?.classList.contains('active')
      || [...document.querySelectorAll('.mesa-slot[data-port="/dev/ttyV1"] .hw-key')][2].classList.contains('active'));
    assert.deepEqual(errors, []);
    await context.close();
  });

  // The camera springs onto the keys; it has arrived when its transform stops changing.
  const cameraAtRest = (page) => page.waitForFunction(() => {
    const now = document.getElementById('mesa-camara').style.transform;
    const still = now !== '' && now === window.cameraBefore;
    window.cameraBefore = now;
    return still;
  }, null, { polling: 250 });

  // A click whose release reaches the page after the key's hold (a busy machine, a slow hand) lifts the key for a
  // drag; released where it was pressed, nothing moved, it is still a click on that key.
  test('a key held until it lifts and released where it was pressed opens its panel, as a click', async () => {
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD] });
    try {
      await pageConnected(page);
      // The panel may change a frame or more after the release that opened it: each wait is for the key it should show.
      const panelShows = (key) => page.waitForFunction((k) => document.querySelector('#zoom-panel .kp-name')?.textContent.match(/(\d+)$/)?.[1] === k, key);
      await page.click('#hw-key-1');
      await panelShows('1');
      // Key 3 is pressed where it rests: a camera still springing would carry it away from under the pointer.
      await cameraAtRest(page);
      const box = await (await page.$('#hw-key-3')).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.waitForSelector('#hw-key-3 .key-cap.is-dragging');
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector('.is-sorting'));
      await panelShows('3');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a key click zooms the camera onto the keys beside the side panel', async () => {
    const { page, context } = await rig.open({ devices: [KEYBOARD] });
    await pageConnected(page);
    await page.click('#hw-key-2');
    await page.waitForFunction(() => document.getElementById('dash').classList.contains('editing'));
    await cameraAtRest(page);
    const fit = await page.evaluate(() => {
      const frameOf = (el) => el.getBoundingClientRect();
      const key1 = frameOf(document.getElementById('hw-key-1'));
      const key12 = frameOf(document.getElementById('hw-key-12'));
      const panel = frameOf(document.getElementById('zoom-panel'));
      const camera = document.getElementById('mesa-camara').style.transform;
      return { key1, key12, panel, camera };
    });
    assert.match(fit.camera, /scale\((\d+\.\d+)\)/);
    const scale = Number(/scale\(([\d.]+)\)/.exec(fit.camera)[1]);
    assert.ok(scale > 1 && scale <= 3, fit.camera);
    assert.ok(fit.key1.left >= 0 && fit.key12.right <= fit.panel.left, 'the keys sit left of the panel');
    assert.ok(fit.key1.top >= 56 && fit.key12.bottom <= 800);
    await page.keyboard.press('Escape');
    // Back at rest the camera's spring lets go of its transform.
    await page.waitForFunction(() => document.getElementById('mesa-camara').style.transform === '')
      .catch(() => {});
    const rest = await page.evaluate(() => document.getElementById('mesa-camara').style.transform);
    assert.equal(rest, '');
    await context.close();
  });
});

describe('looks', () => {
  for (const theme of ['dark', 'light']) {
    test(`the dashboard in the ${theme} theme`, async () => {
      const { page, context, errors } = await rig.open({ theme, devices: [KEYBOARD] });
      await pageConnected(page);
      const want = theme === 'dark'
        ? { body: 'rgb(5, 6, 7)', text: 'rgb(245, 247, 248)', theme }
        : { body: 'rgb(245, 246, 248)', text: 'rgb(29, 29, 31)', theme };
      // The theme's colours may fade in; the test waits for them (and reports what it found if they never come).
      await page.waitForFunction((w) => getComputedStyle(document.body).backgroundColor === w.body
        && getComputedStyle(document.body).color === w.text, want).catch(() => {});
      const colours = await page.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
        theme: document.documentElement.getAttribute('data-theme'),
      }));
      assert.equal(colours.theme, theme, JSON.stringify(colours));
      assert.deepEqual(colours, want);
      await page.screenshot({ path: join(shotsDir, `dashboard-${theme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
