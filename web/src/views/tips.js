// The tips view "Consejos": a fixed catalogue of tips grouped by category, each with a looping video when the
// program has one, a "Nuevo" mark until seen and a button to the place where the feature is set; and the tip
// notices, at most one a day and never while the user is busy.
//
// `createTipsView(deps)` answers { init, render, openTarget, startTipNotices, checkTipNotice, readTipsConfig,
// markTipSeen, markTipNoticed }. deps: doc(), store, config (the page's configuration:
// load, patch), bridge() (window.dalu: tips.videoSrc), navigate(viewId, target), currentView(), toastVisible(), showTipToast({titulo, onAbrir}),
// icon(name, size), now() → ms.
import { FeatureTable, hasFeature } from '../features.js';
import { escapeHtml } from '../kit.js';

export const TIP_CHECK_MS = 60000;
export const TIP_QUIET_START_MS = 120000;
export const TIP_GAP_MS = 86400000;
// The most video players alive at once. One: every player more is more state changes, and the web engine's
// page thread can be held for good by several players changing state together.
export const PLAYERS = 1;
// The longest a video player is given to answer a request (its first frame, a start, a pause, letting go).
export const VIDEO_STEP_MS = 10000;
// How long the tip most in view must stay so before its video is loaded.
export const SETTLE_MS = 300;
// The widest still kept of a tip's video.
const STILL_WIDTH = 640;

export const CATEGORIES = Object.freeze(['Teclas y menús', 'Rueda y mandos', 'Macros', 'Perfiles', 'Pantallas', 'App y teclado']);

const settings = (card) => ({ vista: 'view-settings', params: { card } });

export const TIPS = Object.freeze([
  { id: 'modo-ayuda', categoria: 'Teclas y menús', titulo: 'Cada tecla puede decirte qué hace', requiere: 'helpMode',
    texto: 'Pulsa SUPER dos veces seguidas, rápido, y las pantallas cambian el icono por el nombre de la acción. Es la forma de repasar un perfil que no recuerdas. Se sale con otro doble toque, o solo al cabo del tiempo que elijas.',
    accion: { etiqueta: 'Elegir cuánto dura', ...settings('settings-help') } },
  { id: 'super-menu', categoria: 'Teclas y menús', titulo: 'SUPER cambia lo que hace la tecla de menú',
    texto: 'Con SUPER sujeta, una pulsación corta de la tecla de menú retrocede de página (sin SUPER avanza) y una larga abre el menú principal con los ajustes del teclado, en lugar del selector de perfiles.' },
  { id: 'mando-menu', categoria: 'Rueda y mandos', titulo: 'Un mando puede ser tu menú', requiere: 'menuEncoder',
    texto: 'Deja la tecla de menú libre y dedica un mando a ello: mantenlo pulsado, gíralo hasta el perfil que quieres y suéltalo para elegir. Girado sin mantener, cambia de página.',
    accion: { etiqueta: 'Configurar el mando de menú', ...settings('settings-menukey') } },
  { id: 'zoom-touchpad', categoria: 'Rueda y mandos', titulo: 'El zoom de la rueda es un pellizco de touchpad',
    texto: 'Un giro de rueda o de mando con la acción Zoom hace el mismo gesto que dos dedos en un touchpad: funciona en más programas que Ctrl + rueda y va suave, sin tirones. Si el equipo no admite touchpad, vuelve a Ctrl + rueda.',
    accion: { etiqueta: 'Poner Zoom en la rueda', vista: 'view-dashboard', params: { zoom: 'wheel' } } },
  { id: 'rueda-calibrar', categoria: 'Rueda y mandos', titulo: 'Haz que la rueda de la pantalla gire como la tuya',
    texto: 'La réplica del Inicio se alinea con la rueda real: gírala hasta tu marca de referencia, fíjala y elige hacia dónde cuenta. Así lo que ves en la app coincide con lo que tienes entre los dedos.',
    accion: { etiqueta: 'Calibrar la rueda', ...settings('settings-wheel-calib') } },
  { id: 'invertir-giro', categoria: 'Rueda y mandos', titulo: 'Si un mando gira al revés, dale la vuelta', requiere: 'rotInvert',
    texto: 'Puedes invertir el sentido de cada mando y de la rueda para todo a la vez: acciones, menús y páginas. No toca lo que ya tengas configurado en cada perfil.',
    accion: { etiqueta: 'Invertir el giro', ...settings('settings-rotinv') } },
  { id: 'paginas', categoria: 'Perfiles', titulo: 'Un perfil puede tener varias páginas', requiere: 'pages',
    texto: 'Si diez teclas se te quedan cortas, añade páginas a un perfil y pasa de una a otra con la tecla de menú o con un mando. En la barra de arriba, los puntos del perfil activo son sus páginas.',
    accion: { etiqueta: 'Gestionar las páginas', vista: 'view-profiles', params: { section: 'pages' } } },
  { id: 'biblioteca', categoria: 'Perfiles', titulo: 'Perfiles ya hechos para tus programas',
    texto: 'La biblioteca trae perfiles listos para Altium, KiCad, VS Code, Photoshop u Office, con sus iconos. Instala uno y cámbialo a tu gusto.',
    accion: { etiqueta: 'Abrir la biblioteca', vista: 'view-profiles', params: { section: 'library' } } },
  { id: 'cambio-automatico', categoria: 'Perfiles', titulo: 'El teclado cambia de perfil solo',
    texto: 'Dile qué programa va con qué perfil y, al ponerlo delante, el teclado cambia al perfil que toca. Necesita la app abierta.',
    accion: { etiqueta: 'Crear una regla', vista: 'view-auto' } },
  { id: 'perfiles-desactivados', categoria: 'Perfiles', titulo: 'Más de nueve perfiles, sin perder ninguno', requiere: 'profileArchive',
    texto: 'El teclado tiene nueve perfiles activos a la vez. Los demás se desactivan y se guardan, comprimidos, dentro del propio teclado, para volver a activarlos cuando los necesites.',
    accion: { etiqueta: 'Ver mis perfiles', vista: 'view-profiles' } },
  { id: 'macros-viajan', categoria: 'Macros', titulo: 'Tus macros viajan con el teclado', requiere: 'macroStore',
    texto: 'Lo que hace cada tecla de macro se guarda también en el teclado. Si lo enchufas en otro ordenador con Teko, sabe qué hace cada una sin que tengas que rehacerlo.' },
  { id: 'texto-largo', categoria: 'Macros', titulo: 'Una tecla que escribe un texto entero', requiere: 'macros',
    texto: 'Una tecla puede escribir una dirección, una firma o un párrafo. Si cabe, lo teclea el propio teclado; si no, lo pega Teko de golpe.',
    accion: { etiqueta: 'Configurar una tecla', vista: 'view-dashboard', params: { zoom: 'keys' } } },
  { id: 'grabadora', categoria: 'Macros', titulo: 'Grábate haciéndolo una vez', requiere: 'macros',
    texto: 'En vez de montar una secuencia paso a paso, grábala: Teko captura tu ratón y tu teclado y los repite al pulsar la tecla.',
    accion: { etiqueta: 'Configurar una tecla', vista: 'view-dashboard', params: { zoom: 'keys' } } },
  { id: 'iconos-propios', categoria: 'Pantallas', titulo: 'Pon tu propio icono en cada tecla',
    texto: 'Cada tecla tiene su pantalla. Elige un icono del catálogo, dibuja el tuyo o sube una imagen, y Teko la deja en blanco y negro para que se vea bien.',
    accion: { etiqueta: 'Elegir un icono', vista: 'view-dashboard', params: { zoom: 'keys' } } },
  { id: 'intro', categoria: 'Pantallas', titulo: 'Elige cómo arranca el teclado', requiere: 'intro',
    texto: 'Al enchufarlo, las pantallas hacen una pequeña intro. Puedes quedarte con una, dejar que salga una al azar cada vez o verlas todas desde la app.',
    accion: { etiqueta: 'Elegir la intro', ...settings('settings-intro') } },
  { id: 'anim-velocidad', categoria: 'Pantallas', titulo: 'Las animaciones, a tu ritmo', requiere: 'animSpeed',
    texto: 'Abrir menús, pasar de página o cambiar de perfil se anima. Si te parece lento o rápido, ajusta la velocidad de cada grupo.',
    accion: { etiqueta: 'Ajustar la velocidad', ...settings('settings-animspeed') } },
  { id: 'firmware-sin-boton', categoria: 'App y teclado', titulo: 'Actualiza el teclado sin tocar ningún botón', requiere: 'bootsel',
    texto: 'Teko puede poner el teclado en modo de carga y copiarle el firmware nuevo por sí sola. Ya no hace falta pulsar BOOTSEL ni desenchufar nada.',
    accion: { etiqueta: 'Buscar actualizaciones', ...settings('settings-firmware') } },
  { id: 'copias', categoria: 'App y teclado', titulo: 'Haz una copia de seguridad',
    texto: 'Guarda toda tu configuración en un archivo: perfiles, teclas y secuencias. Con él restauras el teclado, o lo llevas a otro ordenador.',
    accion: { etiqueta: 'Abrir las copias', ...settings('pane-datos') } },
  { id: 'complementos', categoria: 'App y teclado', titulo: 'Conecta Teko con otros aparatos',
    texto: 'Los complementos añaden acciones nuevas a las teclas, como encender una lámpara o llamar a un servicio de tu casa u oficina.',
    accion: { etiqueta: 'Ver los complementos', ...settings('settings-plugins') } },
].map((t) => Object.freeze(t)));

// A tip is available without a requirement, without a device, or when the connected device has the feature.
export function tipAvailable(tip, store) {
  if (!tip.requiere || !store?.connected || !store.deviceInfo) return true;
  return hasFeature(store.deviceInfo, tip.requiere);
}

const sinceOf = (feature) => FeatureTable.find((row) => row.key === feature)?.since ?? '?';

export function createTipsView(deps) {
  const doc = deps.doc ?? (() => globalThis.document);
  const store = deps.store;
  const bridge = deps.bridge ?? (() => globalThis.window?.dalu);
  const catalogue = deps.tips ?? TIPS;
  const now = deps.now ?? (() => Date.now());
  const videoAnswers = new Map();
  const knownSrc = new Map();
  // Tells which tip boxes are on screen, and how far.
  let onScreen = null;
  let startedAt = null;
  let timer = null;

  async function readTipsConfig() {
    let config = {};
    try {
      config = (await deps.config.load()) ?? {};
    } catch {
      config = {};
    }
    const last = config.consejoUltimoAviso;
    return {
      activo: config.consejos !== false,
      vistos: Array.isArray(config.consejosVistos) ? config.consejosVistos : [],
      ultimoAviso: typeof last === 'number' && Number.isFinite(last) ? last : null,
    };
  }

  async function setConfig(patch) {
    try {
      await deps.config.patch(patch);
    } catch {
      // not reported
    }
  }

  async function markTipSeen(id) {
    const { vistos } = await readTipsConfig();
    if (!vistos.includes(id)) await setConfig({ consejosVistos: [...vistos, id] });
  }

  async function markTipNoticed(id, time) {
    const { vistos } = await readTipsConfig();
    await setConfig({ consejosVistos: vistos.includes(id) ? vistos : [...vistos, id], consejoUltimoAviso: time });
  }

  // The program answers a data URL. A looping video played straight from a data URL holds the web engine's
  // thread when it seeks back to its start, so its bytes are played from an object URL instead; a plain URL
  // (the browser edition's) is used as it is.
  function playableUrl(src) {
    const head = /^data:([^;,]+);base64,/.exec(src);
    const urls = doc().defaultView?.URL ?? globalThis.URL;
    if (!head || typeof urls?.createObjectURL !== 'function') return src;
    const text = atob(src.slice(head[0].length));
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return urls.createObjectURL(new Blob([bytes], { type: head[1] }));
  }

  // A tip's playable URL, or null; asked of the program once per tip.
  function videoSrc(id) {
    if (!videoAnswers.has(id)) {
      videoAnswers.set(id, Promise.resolve()
        .then(() => bridge()?.tips?.videoSrc?.(id))
        .then((src) => (typeof src === 'string' && src ? playableUrl(src) : null))
        .catch(() => null)
        .then((src) => {
          knownSrc.set(id, src);
          return src;
        }));
    }
    return videoAnswers.get(id);
  }

  // The videos. The web engine runs each player's demuxer and state changes partly on the page's thread: many
  // players starting, pausing or going at once, or a player stopped before it has answered its last request,
  // can hold that thread for good. So the view keeps at most PLAYERS players (the elements live as long as the
  // view and move from box to box, never leaving the page), only the player of the tip most in view plays, and
  // every request to a player waits for the answer to the one before, on any player. A box whose player has
  // moved on keeps a still of its video, drawn from the player before it left.
  const players = [];
  const stills = new Map();
  const broken = new Set();
  const ratios = new Map();
  let viewRoot = null;
  let drawn = null;
  let parking = null;
  let uses = 0;
  let dirty = false;
  let running = null;

  // Resolves with the first of `events` that `video` fires, or 'timeout' once VIDEO_STEP_MS have gone by.
  function answerOf(video, events) {
    return new Promise((resolve) => {
      const on = {};
      const done = (what) => {
        clearTimeout(timer);
        for (const e of events) video.removeEventListener(e, on[e]);
        resolve(what);
      };
      for (const e of events) {
        on[e] = () => done(e);
        video.addEventListener(e, on[e]);
      }
      const timer = setTimeout(() => done('timeout'), VIDEO_STEP_MS);
    });
  }

  const boxOf = (id) => [...(viewRoot?.querySelectorAll('.tip-media') ?? [])].find((b) => b.getAttribute('data-tip-id') === id) ?? null;

  function newPlayer() {
    const video = doc().createElement('video');
    video.muted = true;
    video.loop = true;
    video.playsInline = true;
    video.setAttribute('playsinline', '');
    video.preload = 'auto';
    const player = { video, id: null, box: null, playing: false, started: null, used: 0 };
    players.push(player);
    return player;
  }

  function place(player, box) {
    if (player.video.parentNode !== box) box.insertBefore(player.video, box.firstChild);
    player.box = box;
  }

  // A player without a tip waits, stopped and empty, out of sight.
  function park(player) {
    const d = doc();
    if (!parking?.isConnected) {
      parking = d.createElement('div');
      parking.hidden = true;
      parking.className = 'tip-players';
      d.body.append(parking);
    }
    parking.append(player.video);
    player.box = null;
  }

  // A play() not yet answered is waited for, never cut short by a pause.
  async function stop(player) {
    if (player.started) await player.started;
    player.started = null;
    player.playing = false;
    if (player.video.paused) return;
    const paused = answerOf(player.video, ['pause']);
    player.video.pause();
    await paused;
  }

  // The start is answered by 'playing' (or a failure); a start that is never answered (the engine may hold a
  // video it thinks out of sight) stops holding the other requests after VIDEO_STEP_MS.
  async function start(player) {
    player.used = ++uses;
    if (player.video.paused) {
      const answered = answerOf(player.video, ['playing', 'error']);
      const started = Promise.resolve().then(() => player.video.play()).catch(() => {});
      player.started = answered.then((what) => (what === 'timeout' ? what : started.then(() => what)));
      await player.started;
      player.started = null;
    }
    player.playing = !player.video.paused;
  }

  // Keeps a still of the frame on screen for the player's tip.
  function keepStill(player) {
    const { video, box, id } = player;
    if (!box || !id || video.readyState < 2 || !video.videoWidth || !video.videoHeight) return;
    const scale = Math.min(1, STILL_WIDTH / video.videoWidth);
    const canvas = stills.get(id) ?? doc().createElement('canvas');
    canvas.className = 'tip-still';
    canvas.width = Math.round(video.videoWidth * scale);
    canvas.height = Math.round(video.videoHeight * scale);
    try {
      const g = canvas.getContext('2d');
      if (!g) return;
      g.drawImage(video, 0, 0, canvas.width, canvas.height);
    } catch {
      return;
    }
    stills.set(id, canvas);
    if (canvas.parentNode !== box) box.insertBefore(canvas, box.firstChild);
  }

  // Stops the player and lets its media go; the element stays for the next tip.
  async function release(player) {
    await stop(player);
    if (player.box && !stills.has(player.id)) player.box.classList.remove('has-video');
    player.id = null;
    if (!player.video.hasAttribute('src')) return;
    const emptied = player.video.networkState === 0 ? null : answerOf(player.video, ['emptied']);
    player.video.removeAttribute('src');
    player.video.load();
    await emptied;
  }

  // Gives `player` the video of tip `id` in `box`; answers whether its first frame came.
  async function load(player, id, src, box) {
    if (player.id) {
      await stop(player);
      keepStill(player);
      await release(player);
    }
    place(player, box);
    player.used = ++uses;
    // Ready to play, not only a first frame: the player has finished setting itself up.
    const first = answerOf(player.video, ['canplay', 'error']);
    player.id = id;
    player.video.src = src;
    if ((await first) === 'canplay') {
      player.box?.classList.add('has-video');
      return true;
    }
    broken.add(id);
    await release(player);
    park(player);
    return false;
  }

  // A player for a new tip: an empty one, a new one while there are fewer than PLAYERS, else the one used
  // longest ago; never `keep`.
  function spare(keep) {
    const free = players.find((p) => p !== keep && !p.id);
    if (free) return free;
    if (players.length < PLAYERS) return newPlayer();
    return players.filter((p) => p !== keep).sort((a, b) => a.used - b.used)[0] ?? null;
  }

  // The boxes on screen whose tip has a video, the most in view first (the nearest the middle of the screen
  // among equals); none while the view is not the one shown.
  function boxesInView() {
    if (deps.currentView && deps.currentView() !== 'view-tips') return [];
    const win = doc().defaultView ?? globalThis;
    const cx = (win.innerWidth ?? 0) / 2;
    const cy = (win.innerHeight ?? 0) / 2;
    const off = (box) => {
      const r = box.getBoundingClientRect();
      return Math.hypot(r.left + r.width / 2 - cx, r.top + r.height / 2 - cy);
    };
    return [...ratios].filter(([box, ratio]) => {
      const id = box.getAttribute('data-tip-id');
      return ratio > 0 && box.isConnected && knownSrc.get(id) && !broken.has(id);
    }).map(([box, ratio]) => ({ box, ratio, off: off(box) }))
      .sort((a, b) => b.ratio - a.ratio || a.off - b.off)
      .map((e) => e.box);
  }

  // One step towards the wanted state: the tip most in view playing, every other tip on screen with a frame.
  // Answers whether there is more to do.
  async function step() {
    const [target] = boxesInView();
    const playing = players.find((p) => p.playing);
    if (playing && (playing.box !== target || !target)) {
      await stop(playing);
      return true;
    }
    if (!target) return false;
    const id = target.getAttribute('data-tip-id');
    let player = players.find((p) => p.id === id);
    if (!player?.playing) {
      if (player) place(player, target);
      else {
        // A tip only scrolled past, or a view left at once, costs no player a load: the tip must still be the
        // one most in view a moment later.
        await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
        if (boxesInView()[0] !== target) return true;
        player = spare(null);
        if (!player) return false;
        if (!(await load(player, id, knownSrc.get(id), target))) return true;
        if (boxesInView()[0] !== target) return true;
      }
      await start(player);
      return boxesInView()[0] !== target;
    }
    // The tip most in view plays: another tip on screen without a frame gets one from a spare player, if there
    // is more than one.
    const bare = boxesInView().find((box) => {
      const other = box.getAttribute('data-tip-id');
      return !stills.has(other) && !players.some((p) => p.id === other);
    });
    if (!bare) return false;
    const helper = spare(player);
    if (!helper) return false;
    await load(helper, bare.getAttribute('data-tip-id'), knownSrc.get(bare.getAttribute('data-tip-id')), bare);
    return true;
  }

  // Runs steps one after another until the view is as wanted; a change meanwhile asks for another round.
  function reconsider() {
    dirty = true;
    if (!running) {
      running = (async () => {
        while (dirty) {
          dirty = false;
          try {
            if (await step()) dirty = true;
          } catch {
            // the next change tries again
          }
        }
        running = null;
      })();
    }
    return running;
  }

  function watchVideos(root) {
    onScreen?.disconnect();
    ratios.clear();
    viewRoot = root;
    const Observer = doc().defaultView?.IntersectionObserver ?? globalThis.IntersectionObserver;
    if (!Observer) return;
    // A box's video is asked for once the box is on screen, not before.
    onScreen = new Observer((entries) => {
      for (const entry of entries) {
        const ratio = entry.isIntersecting ? Math.max(entry.intersectionRatio, 0.001) : 0;
        ratios.set(entry.target, ratio);
        if (ratio > 0) videoSrc(entry.target.getAttribute('data-tip-id')).then(reconsider);
      }
      reconsider();
    }, { threshold: [0, 0.25, 0.5, 0.75, 1] });
    for (const box of root.querySelectorAll('.tip-media')) onScreen.observe(box);
  }

  // The markup is drawn again: the players and stills move to their tips' new boxes at once, in the same turn,
  // so no player is taken out of the page.
  function rehome() {
    for (const player of players) {
      const box = player.id ? boxOf(player.id) : null;
      if (box) {
        place(player, box);
        box.classList.add('has-video');
      } else if (player.box) {
        park(player);
      }
    }
    for (const [id, canvas] of stills) {
      const box = boxOf(id);
      if (!box) continue;
      box.insertBefore(canvas, box.firstChild);
      box.classList.add('has-video');
    }
  }

  function card(tip, seen) {
    const available = tipAvailable(tip, store);
    const icon = deps.icon ?? (() => '');
    const parts = [
      `<article class="tip-card${available ? '' : ' is-off'}" id="tip-${escapeHtml(tip.id)}">`,
      `<div class="tip-media" data-tip-id="${escapeHtml(tip.id)}"><div class="tip-media-empty">${icon('record', 22)}<span>Vídeo próximamente</span></div></div>`,
      '<div class="tip-body">',
      `<h3 class="tip-title">${escapeHtml(tip.titulo)}${seen.includes(tip.id) ? '' : ' <span class="tip-new">Nuevo</span>'}</h3>`,
      `<p class="tip-text">${escapeHtml(tip.texto)}</p>`,
    ];
    if (available && tip.accion) {
      parts.push(`<button type="button" class="tip-go" data-tip="${escapeHtml(tip.id)}"><span>${escapeHtml(tip.accion.etiqueta)}</span>${icon('chevron', 14)}</button>`);
    } else if (!available) {
      parts.push(`<p class="tip-need">Necesita el firmware ${escapeHtml(sinceOf(tip.requiere))} o posterior.</p>`);
    }
    parts.push('</div></article>');
    return parts.join('');
  }

  async function render() {
    const root = doc().getElementById('view-tips');
    if (!root) return;
    const { vistos } = await readTipsConfig();
    const groups = CATEGORIES.map((cat) => {
      const list = catalogue.filter((t) => t.categoria === cat);
      if (!list.length) return '';
      return `<section class="tips-group"><h2 class="tips-cat">${escapeHtml(cat)}</h2><div class="tips-grid">${list.map((t) => card(t, vistos)).join('')}</div></section>`;
    }).join('');
    const html = `<div class="tips-layout"><header class="tips-head"><h1>Consejos</h1><p>Lo que puede hacer el teclado y la app, y que no se descubre solo.</p></header>${groups}</div>`;
    // The same cards are left as they are, with their players where they were: a video element taken out of
    // the page and put back has its player's picture torn down and set up again.
    // The engine may not report boxes that went out of sight and came back between two of its frames, so the
    // players are looked at again whenever the view is shown.
    if (root === viewRoot && html === drawn && root.querySelector('.tips-layout')) {
      reconsider();
      return;
    }
    viewRoot = root;
    drawn = html;
    root.innerHTML = html;
    rehome();
    watchVideos(root);
  }

  function init() {
    doc().getElementById('view-tips')?.addEventListener('click', (e) => {
      const b = e.target?.closest?.('.tip-go');
      if (!b) return;
      const tip = catalogue.find((t) => t.id === b.getAttribute('data-tip'));
      if (tip?.accion) deps.navigate?.(tip.accion.vista, tip.accion.params);
    });
  }

  async function openTarget(target = {}) {
    const id = target?.id;
    if (id) {
      try {
        await markTipSeen(id);
      } catch {
        // the mark stays
      }
    }
    await render();
    if (!id) return;
    const el = doc().getElementById(`tip-${id}`);
    if (!el) return;
    el.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
    el.classList.remove('tip-flash');
    void el.offsetWidth;
    el.classList.add('tip-flash');
  }

  // The notice check; answers the tip shown, or null.
  async function checkTipNotice({ time = now(), started = startedAt ?? time } = {}) {
    const config = await readTipsConfig();
    if (store.rodajeActivo || !config.activo) return null;
    const view = deps.currentView?.();
    if (doc().visibilityState === 'hidden' || view === 'view-tips' || view === 'view-oled') return null;
    if (!store.connected || store.dirty || deps.toastVisible?.()) return null;
    if (time - started < TIP_QUIET_START_MS) return null;
    const last = config.ultimoAviso;
    if (!(last === null || last > time || time - last >= TIP_GAP_MS)) return null;
    const tip = catalogue.find((t) => !config.vistos.includes(t.id) && (!t.requiere || hasFeature(store.deviceInfo, t.requiere)));
    if (!tip) return null;
    await markTipNoticed(tip.id, time);
    deps.showTipToast?.({ titulo: tip.titulo, onAbrir: () => deps.navigate?.('view-tips', { id: tip.id }) });
    return tip;
  }

  function startTipNotices() {
    if (timer) return;
    startedAt = now();
    timer = setInterval(() => {
      checkTipNotice().catch(() => {});
    }, TIP_CHECK_MS);
  }

  return { init, render, openTarget, startTipNotices, checkTipNotice, readTipsConfig, markTipSeen, markTipNoticed };
}
