// The tips view "Consejos": a fixed catalogue of tips grouped by category, each with a looping video when the
// program has one, a "Nuevo" mark until seen and a button to the place where the feature is set; and the tip
// notices, at most one a day and never while the user is busy.
//
// `createTipsView(deps)` answers { init, render, openTarget, left, startTipNotices, checkTipNotice,
// readTipsConfig, markTipSeen, markTipNoticed }; the page shell calls `left` when another view takes this one's
// place. deps: doc(), store, config (the page's configuration: load, patch), bridge() (window.dalu:
// tips.videoSrc), navigate(viewId, target), currentView(), toastVisible(), showTipToast({titulo, onAbrir}),
// icon(name, size), now() → ms.
import { FeatureTable, hasFeature } from '../features.js';
import { escapeHtml } from '../kit.js';
import { readVideoTrack } from '../mp4-track.js';
import { canvasSize, clipSupported, createClip } from '../tip-clip.js';
import { elapsedSince } from '../wall-clock.js';

export const TIP_CHECK_MS = 60000;
export const TIP_QUIET_START_MS = 120000;
export const TIP_GAP_MS = 86400000;
// The longest the decoder is given to draw a clip's first frame.
export const VIDEO_STEP_MS = 10000;
// How long the tip most in view must stay so before its clip plays.
export const SETTLE_MS = 300;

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
  const videos = new Map();
  const win = () => doc().defaultView ?? globalThis;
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

  // A tip's video, read for playing: { track, bytes } of its MP4 file, or null when there is none or the page
  // cannot play it. The program answers a data URL; the browser edition a plain URL, fetched.
  async function readVideo(src) {
    let bytes;
    const head = /^data:[^;,]*;base64,/.exec(src);
    if (head) {
      const text = atob(src.slice(head[0].length));
      bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    } else {
      const reply = await (win().fetch ?? globalThis.fetch)(src);
      if (!reply.ok) return null;
      bytes = new Uint8Array(await reply.arrayBuffer());
    }
    const track = readVideoTrack(bytes);
    if (!track || !(await clipSupported(win(), track))) return null;
    return { track, bytes };
  }

  // A tip's video, asked of the program once per tip.
  function videoOf(id) {
    if (!videoAnswers.has(id)) {
      videoAnswers.set(id, Promise.resolve()
        .then(() => bridge()?.tips?.videoSrc?.(id))
        .then((src) => (typeof src === 'string' && src ? readVideo(src) : null))
        .catch(() => null)
        .then((video) => {
          videos.set(id, video);
          return video;
        }));
    }
    return videoAnswers.get(id);
  }

  // The videos. Each tip with a video gets a canvas (kept for the life of the page and moved to the tip's box
  // whenever the view is drawn again) on which its clip is decoded and drawn, frame by frame, by the page
  // itself: the web engine's media players are not used, as without a graphics card their state changes can
  // hold the page's thread for good. Only the clip of the tip most in view plays; every other tip on screen
  // shows its first frame, or the frame where its clip stopped. The clips run one step at a time.
  const screens = new Map();
  const broken = new Set();
  const ratios = new Map();
  let viewRoot = null;
  let drawn = null;
  let playing = null;
  let running = null;
  let dirty = false;

  const boxOf = (id) => [...(viewRoot?.querySelectorAll('.tip-media') ?? [])].find((b) => b.getAttribute('data-tip-id') === id) ?? null;

  // Puts the tip's canvas in its box; the box shows it once a frame is drawn.
  function show(id) {
    const screen = screens.get(id);
    const box = boxOf(id);
    if (!screen || !box) return;
    if (screen.canvas.parentNode !== box) box.insertBefore(screen.canvas, box.firstChild);
    box.classList.toggle('has-video', screen.drawn);
  }

  // A video the decoder refuses goes for good: the placeholder comes back.
  function drop(id) {
    broken.add(id);
    const screen = screens.get(id);
    screens.delete(id);
    if (playing === id) playing = null;
    screen?.clip.stop();
    screen?.canvas.remove();
    boxOf(id)?.classList.remove('has-video');
    reconsider();
  }

  function screenOf(id) {
    let screen = screens.get(id);
    if (screen) return screen;
    const { track, bytes } = videos.get(id);
    const canvas = doc().createElement('canvas');
    canvas.className = 'tip-video';
    Object.assign(canvas, canvasSize(track));
    screen = { canvas, drawn: false };
    screen.clip = createClip({
      win: win(), track, bytes, canvas, stepMs: VIDEO_STEP_MS,
      onFrame: () => {
        if (screen.drawn) return;
        screen.drawn = true;
        show(id);
      },
      onError: () => drop(id),
    });
    screens.set(id, screen);
    show(id);
    return screen;
  }

  // Whether the view is on screen: it is the view shown and the page is visible (not a minimised window). A
  // view left is only made invisible, so its boxes still count as on screen for the intersection observer.
  const viewOnScreen = () => doc().visibilityState !== 'hidden' && (!deps.currentView || deps.currentView() === 'view-tips');

  // The boxes on screen whose tip has a video, the most in view first (the nearest the middle of the screen
  // among equals); none while the view is not on screen.
  function boxesInView() {
    if (!viewOnScreen()) return [];
    const cx = (win().innerWidth ?? 0) / 2;
    const cy = (win().innerHeight ?? 0) / 2;
    const off = (box) => {
      const r = box.getBoundingClientRect();
      return Math.hypot(r.left + r.width / 2 - cx, r.top + r.height / 2 - cy);
    };
    return [...ratios].filter(([box, ratio]) => {
      const id = box.getAttribute('data-tip-id');
      return ratio > 0 && box.isConnected && videos.get(id) && !broken.has(id);
    }).map(([box, ratio]) => ({ box, ratio, off: off(box) }))
      .sort((a, b) => b.ratio - a.ratio || a.off - b.off)
      .map((e) => e.box);
  }

  // One step towards the wanted state: the clip of the tip most in view playing, every other tip on screen
  // with a frame. Answers whether there is more to do.
  async function step() {
    const inView = boxesInView();
    const target = inView[0] ?? null;
    const id = target?.getAttribute('data-tip-id') ?? null;
    if (playing && playing !== id) {
      screens.get(playing)?.clip.stop();
      playing = null;
      return true;
    }
    if (!target) return false;
    if (!playing) {
      // A tip only scrolled past, or a view left at once, starts no clip: the tip must still be the one most in
      // view a moment later.
      await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
      if (boxesInView()[0] !== target) return true;
      playing = id;
      screenOf(id).clip.play();
      return true;
    }
    const bare = inView.find((box) => {
      const other = box.getAttribute('data-tip-id');
      return other !== playing && !screens.get(other)?.drawn;
    });
    if (!bare) return false;
    await screenOf(bare.getAttribute('data-tip-id')).clip.firstFrame();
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
    const Observer = win().IntersectionObserver;
    if (!Observer) return;
    // A box's video is asked for once the box is on screen, not before.
    onScreen = new Observer((entries) => {
      for (const entry of entries) {
        const ratio = entry.isIntersecting ? Math.max(entry.intersectionRatio, 0.001) : 0;
        ratios.set(entry.target, ratio);
        if (ratio > 0) videoOf(entry.target.getAttribute('data-tip-id')).then(reconsider);
      }
      reconsider();
    }, { threshold: [0, 0.25, 0.5, 0.75, 1] });
    for (const box of root.querySelectorAll('.tip-media')) onScreen.observe(box);
  }

  // The markup is drawn again: the canvases move to their tips' new boxes.
  function rehome() {
    for (const id of screens.keys()) show(id);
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

  // The view off screen: the clip playing stops at once and a still being drawn is given up, each letting its
  // decoder go; nothing plays again until the view is on screen again.
  function pause() {
    playing = null;
    for (const screen of screens.values()) screen.clip.stop();
    reconsider();
  }

  function init() {
    doc().getElementById('view-tips')?.addEventListener('click', (e) => {
      const b = e.target?.closest?.('.tip-go');
      if (!b) return;
      const tip = catalogue.find((t) => t.id === b.getAttribute('data-tip'));
      if (tip?.accion) deps.navigate?.(tip.accion.vista, tip.accion.params);
    });
    // A window hidden or minimised plays nothing; shown again, the view plays its tip again when it is in front.
    doc().addEventListener('visibilitychange', () => {
      if (doc().visibilityState === 'hidden') pause();
      else reconsider();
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
    if (elapsedSince(started, time) < TIP_QUIET_START_MS) return null;
    const last = config.ultimoAviso;
    if (last !== null && elapsedSince(last, time) < TIP_GAP_MS) return null;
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

  return { init, render, openTarget, left: pause, startTipNotices, checkTipNotice, readTipsConfig, markTipSeen, markTipNoticed };
}
