// The built interface in Chromium with the test bridge: the games view lists the games, plays one on the
// virtual keyboard's screens (the live view shows the frames it receives), and stops it; screenshots are
// written for a person to look at.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';

const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1' };
const SCORES = {
  juegos: {
    topos: {
      mejor: 31, partidas: 4,
      historial: [{ t: Date.UTC(2026, 10, 2), p: 18 }, { t: Date.UTC(2026, 10, 9), p: 25 }, { t: Date.UTC(2026, 11, 1), p: 31 }, { t: Date.UTC(2026, 11, 12), p: 27 }],
    },
  },
};

const rig = pageFile();

describe('games', () => {
  test('the view plays Topos on the keyboard, the live view shows its frames, and it stops', async () => {
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: SCORES, width: 1400, height: 900 });
    await pageConnected(page);
    await page.click('#btn-games');
    await page.waitForSelector('#view-games.active .game-item.is-selected');
    assert.deepEqual(await page.$$eval('.game-item-name', (els) => els.map((e) => e.textContent)), ['Topos', 'Simon', 'Sintoniza', 'Reflejos', 'Air Strike', 'Blackjack']);
    assert.equal(await page.$eval('.game-tiles-main dd', (el) => el.textContent), '31');
    assert.equal(await page.$$eval('.game-chart polyline', (els) => els.length), 1);
    await page.screenshot({ path: join(shotsDir, 'games-view.png') });

    await page.click('.game-play');
    await page.waitForFunction(() => /puntos · \d+ s$/.test(document.getElementById('game-live-estado')?.textContent ?? ''));
    assert.equal(await page.$eval('.game-play', (b) => b.disabled), true);
    await page.screenshot({ path: join(shotsDir, 'games-live.png') });
    await page.waitForFunction(() => window.__vk.frames() > 3);

    await page.click('#btn-back');
    await page.waitForTimeout(1200);
    await page.screenshot({ path: join(shotsDir, 'games-keyscreens.png') });

    await page.click('#btn-games');
    await page.click('[data-act="parar"]');
    await page.waitForFunction(() => !document.getElementById('game-live'));
    const sent = await page.evaluate(() => window.__vk.sent());
    assert.ok(sent.includes('GAME:1'));
    assert.equal(sent.at(-1), 'GAME:0');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Air Strike: the knobs aim, a missile falls on the key screens, and the live view mirrors it', async () => {
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD], width: 1400, height: 900 });
    await pageConnected(page);
    await page.click('#btn-games');
    await page.click('[data-act="elegir"][data-id="misil"]');
    await page.waitForSelector('.game-item.is-selected[data-id="misil"]');
    await page.click('.game-play');
    await page.waitForFunction(() => document.getElementById('game-live-estado')?.textContent === '0 objetivos · 3 misiles de margen');
    // both knob buttons held: the missile falls in about 1.6 s, a miss or a hit shows
    await page.evaluate(() => window.__vk.send(['ENC:1:-3', 'ENC:2:2', 'ENC_SW:1:1', 'ENC_SW:2:1']));
    await page.waitForFunction(() => /objetivos? · [0-3] misil(es)? de margen$/.test(document.getElementById('game-live-estado')?.textContent ?? '')
      && document.getElementById('game-live-estado').textContent !== '0 objetivos · 3 misiles de margen');
    await page.screenshot({ path: join(shotsDir, 'games-misil-live.png') });
    await page.evaluate(() => window.__vk.send(['ENC_SW:1:0', 'ENC_SW:2:0']));
    await page.click('#btn-back');
    await page.waitForFunction(() => window.__vk.frames() > 20);
    await page.screenshot({ path: join(shotsDir, 'games-misil-keyscreens.png') });
    await page.click('#btn-games');
    await page.click('[data-act="parar"]');
    await page.waitForFunction(() => !document.getElementById('game-live'));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
