// The games view: the list of games, the chosen game's description and play button, the live panel while a
// session runs, and the player's records, recent games, per-level results, statistics and score chart.
// Every text from the configuration or the device is escaped before it becomes markup.
import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { desktopAppBadge } from '../tooltips.js';
import { firmwareOf, hasFeature, isWheel } from '../features.js';
import { formatScore, wellFormedHistory } from '../games/session.js';
import { numero } from '../games/texts.js';

export const SELECTION_KEY = 'dalu.juegos.seleccion';
export const LIVE_REFRESH_MS = 250;
export const GAMES_FEATURE_SINCE = '4.29';
const RECENT = 8;
const CHART = { w: 600, h: 120, m: 8 };

// Why the games cannot be played now, or null.
export function availability(store) {
  if (!store.connected) return 'Conecta el teclado para jugar: los juegos usan sus pantallas y sus mandos.';
  const info = store.deviceInfo;
  if (isWheel(info)) return 'Los juegos son del teclado: usan sus pantallas, y la rueda no tiene. Conecta el teclado para jugar.';
  if (!hasFeature(info, 'games')) {
    return `Tu firmware (${firmwareOf(info)}) no trae el modo juego. Actualízalo a la ${GAMES_FEATURE_SINCE} o posterior desde Ajustes.`;
  }
  return null;
}

// The points of the score chart, history in stored order; better scores always higher.
export function chartPoints(historial, mejorSiMenor) {
  const scores = wellFormedHistory(historial).map((e) => e.p);
  const lo = Math.min(...scores);
  const hi = Math.max(...scores);
  const round1 = (v) => Math.round(v * 10) / 10;
  return scores.map((p, i) => {
    const x = scores.length === 1 ? CHART.w / 2 : CHART.m + (i * (CHART.w - 2 * CHART.m)) / (scores.length - 1);
    const q = hi === lo ? 0.5 : (p - lo) / (hi - lo);
    const y = CHART.m + (mejorSiMenor ? q : 1 - q) * (CHART.h - 2 * CHART.m);
    return [round1(x), round1(y)];
  });
}

// The summary the view shows of a game's stored record.
export function scoreSummary(record) {
  const historial = wellFormedHistory(record?.historial);
  const newest = historial.at(-1) ?? null;
  const withLevels = [...historial].reverse().find((e) => Array.isArray(e.d)) ?? null;
  const levels = Math.max(0, ...historial.map((e) => (Array.isArray(e.d) ? e.d.length : 0)));
  return {
    mejor: record?.mejor ?? null,
    partidas: Number(record?.partidas) || 0,
    ultima: newest ? newest.p : null,
    recientes: historial.slice(-RECENT).reverse(),
    detalle: Array.from({ length: levels }, (_, i) => ({
      ultima: withLevels?.d?.[i] ?? null,
      mejor: Array.isArray(record?.mejorDetalle) ? record.mejorDetalle[i] ?? null : null,
    })),
    totales: record?.totales ?? null,
    ultimaStats: newest?.s ?? null,
  };
}

const dateFormat = new Intl.DateTimeFormat('es-ES', { day: 'numeric', month: 'short' });

// A score in the page's long form, its numbers written the Spanish way (as the toasts and the live panel).
export const pageScore = (unit, value) => formatScore(unit, value);

const num = numero;
const esc = escapeHtml;

// deps: games (the page's games: session operations and `games` list), store, toast(text, kind, ms),
// storage (local storage), doc (), timers.
export function createGamesView(deps) {
  const { games, store } = deps;
  const toast = deps.toast ?? (() => {});
  const doc = deps.doc ?? (() => globalThis.document);
  const timers = deps.timers ?? globalThis;
  const storage = deps.storage ?? (() => globalThis.localStorage);
  let section = null;
  let selected = null;
  let refresher = null;

  const list = () => games.games;
  const find = (id) => list().find((g) => g.id === id) ?? null;
  const isActive = () => !!section?.classList.contains('active');

  function readSelection() {
    let id = null;
    try {
      id = storage()?.getItem(SELECTION_KEY) ?? null;
    } catch {
      id = null;
    }
    selected = find(id)?.id ?? list()[0]?.id ?? null;
  }

  function storeSelection(id) {
    try {
      storage()?.setItem(SELECTION_KEY, id);
    } catch {
      // storage refused: the choice lasts until the page goes
    }
  }

  async function play(id) {
    if (games.gamesActive() || availability(store)) return;
    try {
      await games.openGames({ juegoId: id });
    } catch (err) {
      const text = String(err?.message ?? err);
      toast(text.includes('GAME_BUSY') ? 'Cierra el menú del teclado antes de jugar' : text, 'error');
    }
  }

  function onClick(e) {
    const el = e.target?.closest?.('[data-act]');
    if (!el || !section.contains(el)) return;
    const act = el.getAttribute('data-act');
    const id = el.getAttribute('data-id');
    if (act === 'jugar') play(id);
    else if (act === 'parar') games.closeGames();
    else if (act === 'elegir' && find(id)) {
      selected = id;
      storeSelection(id);
      render();
    }
  }

  function refreshLive() {
    const el = doc().getElementById('game-live-estado');
    const partida = games.gamesState().partida;
    if (el && partida) el.textContent = String(partida.estado ?? '');
  }

  function onEvent(name, payload) {
    if (name === 'error') toast(String(payload ?? ''), 'error');
    else if (name === 'partida') {
      const def = payload.juego;
      const score = formatScore(def.unidad, payload.puntos);
      toast(payload.record ? `¡Récord! ${score}` : `${def.nombre}: ${score}`, 'success', 3600);
      if (isActive()) render();
    } else if (name === 'estado') {
      const st = games.gamesState();
      if (st.activo && refresher === null) refresher = timers.setInterval(refreshLive, LIVE_REFRESH_MS);
      if (!st.activo && refresher !== null) {
        timers.clearInterval(refresher);
        refresher = null;
      }
      if (st.juego && st.juego !== selected && find(st.juego)) selected = st.juego;
      if (isActive()) render();
    }
  }

  function init() {
    section = doc().getElementById('view-games');
    if (!section) return;
    readSelection();
    section.addEventListener('click', onClick);
    store.subscribe?.(() => {
      if (isActive() && !games.gamesActive()) render();
    });
    games.onGamesEvent(onEvent);
    games.wireGameAutoStart();
  }

  // --- markup

  function tile(term, value, note) {
    return `<div class="game-tile"><dt>${esc(term)}</dt><dd>${esc(value)}</dd>${note ? `<small>${esc(note)}</small>` : ''}</div>`;
  }

  function itemHtml(def, playing) {
    const rec = games.scoreOf(def.id);
    const sum = scoreSummary(rec);
    const line = sum.partidas
      ? `Récord ${pageScore(def.unidad, sum.mejor)} · ${sum.partidas} ${sum.partidas === 1 ? 'partida' : 'partidas'}`
      : 'Sin partidas';
    const cls = ['game-item', def.id === selected ? 'is-selected' : '', playing === def.id ? 'is-playing' : ''].filter(Boolean).join(' ');
    return `<button type="button" class="${cls}" data-act="elegir" data-id="${esc(def.id)}">`
      + `<span class="game-item-name">${esc(def.nombre)}${playing === def.id ? ' <em>jugando</em>' : ''}</span>`
      + `<span class="game-item-meta">${esc(line)}</span></button>`;
  }

  function levelsHtml(def, sum) {
    if (!Array.isArray(def.detalle) || !sum.detalle.some((l) => l.ultima != null || l.mejor != null)) return '';
    const rows = def.detalle.map((name, i) => {
      const l = sum.detalle[i] ?? { ultima: null, mejor: null };
      return `<tr><th scope="row">${esc(name)}</th><td>${esc(pageScore(def.unidad, l.ultima))}</td><td>${esc(pageScore(def.unidad, l.mejor))}</td></tr>`;
    }).join('');
    return `<section class="game-block"><h3>Por nivel</h3><table class="game-detail"><thead><tr><th></th><th>Última partida</th><th>Mejor</th></tr></thead>`
      + `<tbody>${rows}<tr class="game-total"><th scope="row">Media de la partida</th><td>${esc(pageScore(def.unidad, sum.ultima))}</td>`
      + `<td>${esc(pageScore(def.unidad, sum.mejor))}</td></tr></tbody></table></section>`;
  }

  function statsHtml(def, sum) {
    const e = def.estadisticas;
    if (!e || !sum.totales) return '';
    const totals = sum.totales;
    const last = sum.ultimaStats;
    const totalRow = (e.suma ?? []).find(([k]) => k === 'total');
    let tiles = '';
    if (totalRow) tiles += tile(totalRow[1], num(totals.suma?.total), last ? `Última partida: ${num(last.suma?.total)}` : null);
    for (const [k, label] of e.max ?? []) tiles += tile(label, num(totals.max?.[k]), last ? `Última partida: ${num(last.max?.[k])}` : null);
    const kinds = (e.suma ?? []).filter(([k]) => k !== 'total');
    const top = Math.max(1, ...kinds.map(([k]) => Number(totals.suma?.[k]) || 0));
    const bars = kinds.map(([k, label]) => {
      const v = Number(totals.suma?.[k]) || 0;
      const lastCount = Number(last?.suma?.[k]) || 0;
      return `<li><span class="game-bar-name">${esc(label)}</span><span class="game-bar"><span style="width:${Math.round((v / top) * 100)}%"></span></span>`
        + `<span class="game-bar-num">${esc(num(v))}</span>${lastCount ? `<span class="game-bar-last" title="En la última partida">+${esc(num(lastCount))}</span>` : ''}</li>`;
    }).join('');
    return `<section class="game-block"><h3>Objetivos · totales de todas las partidas</h3><dl class="game-tiles">${tiles}</dl>`
      + `<ul class="game-bars" aria-label="Objetivos destruidos por tipo">${bars}</ul></section>`;
  }

  function chartHtml(def, rec) {
    const historial = wellFormedHistory(rec?.historial);
    if (historial.length < 2) return '<section class="game-block"><h3>Evolución</h3><p class="game-empty">La gráfica aparece a partir de la segunda partida.</p></section>';
    const pts = chartPoints(historial, !!def.mejorSiMenor);
    const scores = historial.map((e) => e.p);
    const best = def.mejorSiMenor ? Math.min(...scores) : Math.max(...scores);
    const worst = def.mejorSiMenor ? Math.max(...scores) : Math.min(...scores);
    const [lx, ly] = pts.at(-1);
    return `<section class="game-block"><h3>Evolución</h3><div class="game-chart-wrap">`
      + `<svg class="game-chart" viewBox="0 0 ${CHART.w} ${CHART.h}" preserveAspectRatio="none" aria-hidden="true">`
      + `<polyline points="${pts.map((p) => p.join(',')).join(' ')}" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round" stroke-linecap="round" vector-effect="non-scaling-stroke"/>`
      + `<circle cx="${lx}" cy="${ly}" r="3.2" fill="currentColor"/></svg>`
      + `<div class="game-chart-axis"><span>${esc(pageScore(def.unidad, best))}</span><span>${esc(pageScore(def.unidad, worst))}</span></div></div></section>`;
  }

  function recentHtml(def, sum) {
    const withStats = !!def.estadisticas;
    const title = `<h3>Últimas partidas${withStats ? ' · pulsa una para ver su desglose' : ''}</h3>`;
    if (!sum.partidas || !sum.recientes.length) return `<section class="game-block">${title}<p class="game-empty">Sin partidas todavía.</p></section>`;
    const when = (e) => {
      const d = new Date(Number(e.t));
      return Number.isNaN(d.getTime()) ? '' : dateFormat.format(d);
    };
    if (!withStats) {
      const items = sum.recientes.map((e) => `<li><span>${esc(when(e))}</span><strong>${esc(pageScore(def.unidad, e.p))}</strong></li>`).join('');
      return `<section class="game-block">${title}<ol class="game-recent" aria-label="Últimas ${sum.recientes.length} partidas">${items}</ol></section>`;
    }
    const e = def.estadisticas;
    const runs = sum.recientes.map((entry) => {
      const s = entry.s;
      let detail;
      if (!s) detail = '<li>Sin desglose: es anterior a las estadísticas.</li>';
      else {
        const kinds = (e.suma ?? []).filter(([k]) => k !== 'total' && Number(s.suma?.[k]));
        detail = (kinds.length ? kinds.map(([k, label]) => `<li><span>${esc(label)}</span><b>${esc(num(s.suma[k]))}</b></li>`).join('') : '<li><span>Ningún objetivo</span><b>0</b></li>')
          + (e.max ?? []).map(([k, label]) => `<li><span>${esc(label)}</span><b>${esc(num(s.max?.[k]))}</b></li>`).join('');
      }
      return `<details class="game-run"><summary><span>${esc(when(entry))}</span><span>${esc(num(s?.suma?.total))} objetivos</span>`
        + `<strong>${esc(pageScore(def.unidad, entry.p))}</strong></summary><ul class="game-run-detail">${detail}</ul></details>`;
    }).join('');
    return `<section class="game-block">${title}<div class="game-runs" aria-label="Últimas ${sum.recientes.length} partidas">${runs}</div></section>`;
  }

  async function render() {
    if (!section) return;
    await games.loadScores();
    const st = games.gamesState();
    const playing = st.activo ? st.juego : null;
    const unavailable = availability(store);
    const def = find(selected) ?? list()[0];
    if (!def) return;
    const rec = games.scoreOf(def.id);
    const sum = scoreSummary(rec);
    const playingThis = st.activo && st.juego === def.id;
    const disabled = !!unavailable || st.activo;
    let live = '';
    if (st.activo) {
      live = `<section class="game-live" id="game-live"><span class="game-live-tag">${esc(st.titulo || 'Juegos')}</span>`
        + `<p id="game-live-estado">${esc(st.partida ? st.partida.estado ?? '' : 'Preparando…')}</p>`
        + '<p class="game-live-note">Se juega en el teclado. La tecla 10 (la de menú) vuelve atrás o sale.</p>'
        + `<button type="button" class="secondary-btn danger" data-act="parar">${icon('close', 15)}<span>Cerrar juegos</span></button></section>`;
    }
    section.innerHTML = '<div class="games-layout">'
      + `<header class="pane-head"><h2>Juegos ${desktopAppBadge('Los juegos corren en la app Teko: tiene que estar abierta en el PC, aunque se jueguen en el teclado.')}</h2>`
      + '<p>Corren en el PC y se juegan en el teclado: sus pantallas son el tablero y los botones y la rueda, los mandos. '
      + 'Para jugar sin la app delante, elige «Juegos» en el selector de perfiles del teclado.</p></header>'
      + (unavailable && !st.activo ? `<p class="games-need glass-panel">${icon('info', 16)}<span>${esc(unavailable)}</span></p>` : '')
      + '<div class="games-split">'
      + `<nav class="games-list" aria-label="Juegos">${list().map((g) => itemHtml(g, playing)).join('')}</nav>`
      + `<article class="game-pane glass-panel" data-juego="${esc(def.id)}">`
      + `<header><h3>${esc(def.nombre)}</h3><p>${esc(def.descripcion)}</p>`
      + `<button type="button" class="primary-btn game-play" data-act="jugar" data-id="${esc(def.id)}"${disabled ? ' disabled' : ''}>`
      + `${icon('gamepad', 16)}<span>${playingThis ? 'Jugando…' : 'Jugar'}</span></button></header>`
      + live
      + `<dl class="game-tiles game-tiles-main">${tile('Récord', pageScore(def.unidad, sum.mejor))}${tile('Última', pageScore(def.unidad, sum.ultima))}${tile('Partidas', num(sum.partidas))}</dl>`
      + levelsHtml(def, sum)
      + statsHtml(def, sum)
      + chartHtml(def, rec)
      + recentHtml(def, sum)
      + '</article></div></div>';
  }

  return { init, render, shown: () => {}, selected: () => selected };
}
