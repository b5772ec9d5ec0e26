import assert from 'node:assert/strict';
import { describe, it, before } from 'node:test';

import { availability, chartPoints, createGamesView, pageScore, SELECTION_KEY } from '../../web/src/views/games.js';
import { GAMES } from '../../web/src/games/catalog.js';
import { createGamesSession } from '../../web/src/games/session.js';
import { createStore } from '../../web/src/store.js';
import { installPage, settle } from './support/dom.js';
import { FakeClock } from './support/fake-clock.js';
import { gameRig } from './support/game-rig.js';

const keyboard = (fw, extra = {}) => ({ device: 'DALU_V4', fw, ...extra });

describe('games view: pure pieces', () => {
  it('availability names what is missing', () => {
    const cases = [
      [{ connected: false }, /^Conecta el teclado para jugar/],
      [{ connected: true, deviceInfo: { device: 'DALU_WHEEL', fw: '1.2' } }, /^Los juegos son del teclado/],
      [{ connected: true, deviceInfo: keyboard('4.28') }, /^Tu firmware \(4\.28\) no trae el modo juego\. Actualízalo a la 4\.29 o posterior desde Ajustes\.$/],
      [{ connected: true, deviceInfo: keyboard('4.29') }, null],
    ];
    for (const [store, expected] of cases) {
      if (expected) assert.match(availability(store), expected);
      else assert.equal(availability(store), null);
    }
  });

  it('chart points: better scores higher, one point in the middle', () => {
    const h = (...ps) => ps.map((p) => ({ p }));
    assert.deepEqual(chartPoints(h(5), false), [[300, 60]]);
    assert.deepEqual(chartPoints(h(10, 20, 15), false), [[8, 112], [300, 8], [592, 60]]);
    assert.deepEqual(chartPoints(h(10, 20, 15), true), [[8, 8], [300, 112], [592, 60]]);
    assert.deepEqual(chartPoints(h(1, 2, 3, 4), false).map(([x]) => x), [8, 202.7, 397.3, 592]);
  });

  it('page scores use Spanish number forms', () => {
    assert.equal(pageScore('ms', 12345), '12,3 s');
    assert.equal(pageScore('puntos', 12345.4), '12.345');
    assert.equal(pageScore('reaccion', 251.5), '252 ms');
    assert.equal(pageScore('puntos', null), '—');
  });
});

describe('games view in the page', () => {
  let win;
  before(() => {
    win = installPage();
  });

  async function viewRig({ juegos = {}, info = keyboard('4.36') } = {}) {
    const rig = await gameRig();
    const store = createStore();
    store.connected = !!info;
    store.deviceInfo = info;
    const toasts = [];
    const stored = { juegos };
    const session = createGamesSession({
      games: GAMES,
      loop: rig.loop,
      client: rig.client,
      config: { load: async () => structuredClone(stored), patch: async () => true },
      timers: new FakeClock(),
      now: rig.now,
    });
    const section = win.document.getElementById('view-games');
    section.innerHTML = '';
    section.classList.add('active');
    const intervals = new Map();
    const timers = {
      setInterval: (fn, ms) => {
        intervals.set(intervals.size + 1, { fn, ms });
        return intervals.size;
      },
      clearInterval: (id) => intervals.delete(id),
    };
    const view = createGamesView({ games: session, store, toast: (...a) => toasts.push(a), timers });
    view.init();
    await view.render();
    return { ...rig, store, toasts, view, session, section, intervals };
  }

  it('lists the games, remembers the selection and shows its records, chart and recent games', async () => {
    localStorage.removeItem(SELECTION_KEY);
    const juegos = {
      sintoniza: { mejor: 9000, partidas: 3, historial: [{ t: Date.UTC(2026, 2, 5), p: 12000 }, { t: Date.UTC(2026, 2, 6), p: 9000 }, { t: Date.UTC(2026, 2, 7), p: 15000 }] },
      topos: { mejor: 12, partidas: 1, historial: [{ t: 1, p: 12 }] },
    };
    const { section, view } = await viewRig({ juegos });
    const items = [...section.querySelectorAll('.game-item')];
    assert.deepEqual(items.map((b) => b.querySelector('.game-item-name').textContent), ['Topos', 'Simon', 'Sintoniza', 'Reflejos', 'Air Strike', 'Blackjack']);
    assert.equal(items[0].classList.contains('is-selected'), true);
    assert.equal(items[0].querySelector('.game-item-meta').textContent, 'Récord 12 · 1 partida');
    assert.equal(items[1].querySelector('.game-item-meta').textContent, 'Sin partidas');
    assert.equal(section.querySelector('.game-empty').textContent, 'La gráfica aparece a partir de la segunda partida.');
    const tiles = [...section.querySelectorAll('.game-tiles-main dd')].map((d) => d.textContent);
    assert.deepEqual(tiles, ['12', '12', '1']);

    items[2].click();
    await settle();
    assert.equal(localStorage.getItem(SELECTION_KEY), 'sintoniza');
    assert.equal(view.selected(), 'sintoniza');
    const poly = section.querySelector('.game-chart polyline').getAttribute('points');
    assert.equal(poly, '8,60 300,8 592,112', 'the lowest time is drawn highest');
    assert.deepEqual([...section.querySelectorAll('.game-chart-axis span')].map((s) => s.textContent), ['9,0 s', '15,0 s']);
    assert.deepEqual([...section.querySelectorAll('.game-recent li span')].map((s) => s.textContent), ['7 mar', '6 mar', '5 mar']);

    const again = await viewRig({ juegos });
    assert.equal(again.view.selected(), 'sintoniza', 'the selection survives a restart');
  });

  it('with no device the play button is disabled and the notice says why', async () => {
    const { section } = await viewRig({ info: null });
    assert.match(section.querySelector('.games-need').textContent, /^Conecta el teclado para jugar/);
    assert.equal(section.querySelector('.game-play').disabled, true);
  });

  it('playing while the keyboard shows its own menu toasts the reason', async () => {
    const { section, model, toasts } = await viewRig();
    model.userMenu(true);
    section.querySelector('.game-play').click();
    await settle(10);
    assert.deepEqual(toasts, [['Cierra el menú del teclado antes de jugar', 'error']]);
  });

  it('device and configuration texts enter the page as text', async () => {
    const { section } = await viewRig({ info: keyboard('<img src=x onerror=1>', { games: '0' }) });
    const need = section.querySelector('.games-need');
    assert.equal(need.querySelector('img'), null);
    assert.match(need.textContent, /<img src=x onerror=1>/);
  });

  it('shows the live panel while a session runs and stops the session from it', async () => {
    const { section, session, settle: s, beats, intervals } = await viewRig();
    const done = session.openGames({});
    await s();
    await beats(2);
    await settle();
    assert.equal(section.querySelector('#game-live .game-live-tag').textContent, 'Menú de juegos');
    assert.equal(section.querySelector('.game-play').disabled, true);
    const [refresher] = [...intervals.values()];
    assert.equal(refresher.ms, 250);
    section.querySelector('#game-live-estado').textContent = '';
    refresher.fn();
    assert.equal(section.querySelector('#game-live-estado').textContent, 'Elige un juego en el teclado');
    section.querySelector('[data-act="parar"]').click();
    await done;
    await settle();
    assert.equal(section.querySelector('#game-live'), null);
    assert.equal(intervals.size, 0, 'the refresher stops with the session');
  });
});
