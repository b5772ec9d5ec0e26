// The games as the page composes them (createPage) over the in-memory virtual keyboard, with the loop's clock
// and beat driven by the test: a stored history with damaged entries, the finished game's last picture kept on
// the keys before the final screen, and closing the games while that picture shows.
import assert from 'node:assert/strict';
import { describe, it, before } from 'node:test';

import { installPage, settle } from './support/dom.js';
import { DeviceBridge, manualBeat } from './support/game-rig.js';
import { VirtualDevice } from '../virtual-device/device.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { drawValue } from '../../web/src/games/kit.js';
import { END_PICTURE_MS } from '../../web/src/games/loop.js';
import { TOPOS_MS } from '../../web/src/games/topos.js';

let win;
let createPage;
let createGamesView;
let mergeConfig;
before(async () => {
  win = installPage();
  ({ createPage } = await import('../../web/src/index.js'));
  ({ createGamesView } = await import('../../web/src/views/games.js'));
  ({ mergeConfig } = await import('../../web/src/page-config.js'));
});

const DAMAGED = {
  topos: { mejor: 12, partidas: 2, historial: [null, { t: Date.UTC(2026, 2, 5), p: 12 }, 'roto', { t: 3, p: 'x' }, { t: Date.UTC(2026, 2, 6), p: 7 }] },
  simon: { mejor: 3, partidas: 1, historial: [null] },
  reflejos: { mejor: 250, partidas: 1, historial: [7, { t: 1, p: 250, d: [240, null, 260] }], mejorDetalle: [240, null, 260] },
};

async function pageRig({ juegos = {} } = {}) {
  let t = 1000;
  const now = () => t;
  const model = new KeyboardModel({ clockUs: () => Math.floor(t * 1000) >>> 0 });
  const device = VirtualDevice.withModel(model, { now });
  const bridge = new DeviceBridge(device, model);
  let stored = { juegos: structuredClone(juegos) };
  const writes = [];
  bridge.getConfig = async () => structuredClone(stored);
  bridge.setConfig = async (patch) => {
    writes.push(structuredClone(patch));
    stored = mergeConfig(stored, patch);
    return structuredClone(stored);
  };
  const beat = manualBeat();
  const page = createPage({ bridge, doc: () => win.document, now, metronome: beat.start });
  page.client.startConnectionRouting();
  const info = bridge.attach(device.identLine());
  await bridge.settle();
  page.store.connected = true;
  page.store.deviceInfo = info;
  // A fresh section: the views of earlier tests keep their listeners on the old one.
  const old = win.document.getElementById('view-games');
  const section = old.cloneNode(false);
  old.replaceWith(section);
  section.classList.add('active');
  const toasts = [];
  const view = createGamesView({ games: page.games, store: page.store, toast: (...a) => toasts.push(a) });
  view.init();
  await view.render();
  const rig = {
    page, model, device, bridge, beat, view, section, toasts, writes,
    stored: () => stored,
    now,
    async beats(n, ms) {
      for (let i = 0; i < n; i++) {
        t += ms;
        beat.callback?.();
        await bridge.settle();
      }
    },
    async until(cond, what, ms = 100, max = 1000) {
      for (let i = 0; i < max && !cond(); i++) await rig.beats(1, ms);
      assert.ok(cond(), `waited for ${what}`);
    },
    gameModeLines: () => device.received.filter((l) => /^GAME:[01]/.test(l)),
  };
  return rig;
}

// Starts Topos from the view and lets it run out with no press (30 s of beats): answers the rig at the beat
// the game said it was over.
async function toposToItsEnd(rig) {
  rig.section.querySelector('.game-item[data-id="topos"]').click();
  await settle();
  rig.section.querySelector('.game-play').click();
  await rig.until(() => rig.page.games.gamesState().partida?.estado?.startsWith('0 puntos'), 'Topos running');
  const games = rig.page.games;
  await rig.until(() => games.gamesState().partida?.terminado === true || games.gamesState().titulo !== 'Topos',
    'the end of Topos', 100, TOPOS_MS / 100 + 50);
}

const finPicture = () => {
  const s = new Uint8Array(360);
  drawValue(s, 'FIN');
  return s;
};

describe('games in the page', () => {
  it('a history with damaged entries: every game is shown, and a new game stores only well-formed entries', async () => {
    const rig = await pageRig({ juegos: DAMAGED });
    const { section } = rig;
    const items = [...section.querySelectorAll('.game-item')];
    assert.equal(items.length, 6);
    assert.deepEqual(items.slice(0, 4).map((b) => b.querySelector('.game-item-meta').textContent),
      ['Récord 12 · 2 partidas', 'Récord 3 · 1 partida', 'Sin partidas', 'Récord 250 ms · 1 partida']);
    for (const [id, last, poly] of [['topos', '7', true], ['simon', '—', false], ['reflejos', '250 ms', false]]) {
      section.querySelector(`.game-item[data-id="${id}"]`).click();
      await settle();
      const tiles = [...section.querySelectorAll('.game-tiles-main dd')].map((d) => d.textContent);
      assert.equal(tiles[1], last, `${id}: the last well-formed game`);
      assert.equal(!!section.querySelector('.game-chart polyline'), poly, `${id}: chart`);
    }
    assert.deepEqual([...section.querySelectorAll('.game-detail tbody tr')].map((r) => r.querySelector('td').textContent),
      ['240 ms', '—', '260 ms', '250 ms'], 'Reflejos per level, from its well-formed entry');

    await toposToItsEnd(rig);
    await rig.until(() => rig.writes.some((w) => w.juegos?.topos), 'the score stored');
    const written = rig.writes.find((w) => w.juegos?.topos).juegos.topos;
    assert.deepEqual(written.historial.map((e) => e.p), [12, 7, 0]);
    assert.equal(written.partidas, 3);
    await rig.until(() => rig.toasts.length > 0, 'the toast of the game');
    assert.deepEqual(rig.toasts[0], ['Topos: 0', 'success', 3600]);
    rig.page.games.closeGames();
    await rig.until(() => !rig.page.games.gamesActive(), 'the session closed');
  });

  it('a finished game keeps its last picture on the keys before the final screen', async () => {
    const rig = await pageRig();
    await toposToItsEnd(rig);
    const endedAt = rig.now();
    const starts = rig.gameModeLines().length;
    // The picture stays: no new screen asked of the keyboard, the "FIN" shown under key 5.
    await rig.until(() => rig.now() - endedAt >= END_PICTURE_MS - 100, 'most of the pause');
    assert.equal(rig.gameModeLines().length, starts, 'no final screen yet');
    assert.equal(rig.page.games.gamesState().titulo, 'Topos');
    assert.deepEqual(rig.device.screens[4], finPicture());
    // Then the final screen takes the keys.
    await rig.until(() => rig.page.games.gamesState().titulo === 'Fin de partida', 'the final screen');
    assert.equal(rig.gameModeLines().at(-1), 'GAME:1');
    assert.ok(rig.now() - endedAt >= END_PICTURE_MS);
    rig.page.games.closeGames();
    await rig.until(() => !rig.page.games.gamesActive(), 'the session closed');
  });

  it('closing the games while the last picture shows keeps the score and tells the keyboard', async () => {
    const rig = await pageRig();
    await toposToItsEnd(rig);
    const starts = rig.gameModeLines().length;
    await rig.beats(3, 100);
    const closed = rig.page.games.closeGames();
    await rig.until(() => !rig.page.games.gamesActive(), 'the session closed');
    await closed;
    await rig.bridge.settle();
    assert.deepEqual(rig.gameModeLines().slice(starts), ['GAME:0'], 'no final screen, the game mode left');
    assert.equal(rig.stored().juegos.topos.partidas, 1, 'the finished game is recorded');
  });
});
