// The device pane's own cards: menu key and menu knob, turning sense, vibration, sleep time, animation speeds,
// start-up intro, help mode, demonstration mode and the wheel drawing's calibration. Each device card sends one
// command through the request queue and changes the store only when the device confirms it.
import { hasFeature, isWheel, introCount, deviceWords } from '../../features.js';
import { ANIM_SPEED_BASE, ANIM_SPEED_GROUPS } from '../../device-client.js';
import { JOB, UNHELD } from '../../device-jobs.js';
import { sentences } from '../../sentences.js';

export const ANIM_GROUPS = Object.freeze([
  { key: 'menu', label: 'Menú y SUPER' },
  { key: 'carousel', label: 'Carrusel de páginas' },
  { key: 'submenu', label: 'Entrar/salir de submenú' },
  { key: 'profile', label: 'Cambio de perfil' },
  { key: 'fade', label: 'Fundido' },
].map((g) => Object.freeze(g)));

export const SPEED_OPTIONS = Object.freeze([50, 75, 100, 125, 150]);

export const INTROS = Object.freeze([
  { name: 'Aleatoria', text: 'Cada vez que se enciende sale una distinta, al azar.' },
  { name: 'Ventilador', text: 'La O gira como un ventilador y su torbellino se traga las letras en espiral; luego se desintegra ella.' },
  { name: 'Viento', text: 'Cada píxel de «teko» se suelta y se va con el viento en su propio remolino.' },
  { name: 'Lija', text: 'La O se descontrola, crece hasta cruzar el teclado arrasando las letras y se gasta como una lija.' },
]);

export const HELP_EXIT_TEXTS = Object.freeze({
  0: 'Se quita al pulsar cualquier tecla, que hace lo suyo igual.',
  5: 'Se quita sola a los 5 segundos de activarla.',
  10: 'Se quita sola a los 10 segundos de activarla.',
  30: 'Se quita sola a los 30 segundos de activarla.',
  255: 'Se queda hasta que la quites con otro doble toque o desde el menú.',
});

const PAGE_ACTION = 6;
const MENU_ACTION = 7;
const KNOB_SLOTS = { 1: { cw: 0, ccw: 1, click: 2 }, 2: { cw: 3, ccw: 4, click: 5 } };
const WHEEL_RESET_MS = 1200;
const INTRO_NOTE = 'Mientras dura, el teclado no responde: dura unos segundos y no se puede cortar.';

// The intro options of a device: "Aleatoria", then one per intro its firmware has (at least one).
export function introOptions(info) {
  const n = introCount(info);
  const list = [{ value: 0, ...INTROS[0] }];
  for (let i = 1; i <= n; i++) list.push({ value: i, name: INTROS[i]?.name ?? `Intro ${i}`, text: INTROS[i]?.text ?? '' });
  return list;
}

// Whether the device takes scaled animation values (its identification line says "animspeed=1").
const scaled = (info) => String(info?.animspeed ?? '') === '1';

// The device value sent for a per cent figure of a group.
export function animDeviceValue(info, group, percent) {
  if (!scaled(info)) return percent;
  const base = ANIM_SPEED_BASE[ANIM_SPEED_GROUPS[group]] ?? 100;
  return Math.min(255, Math.max(25, Math.round((base * percent) / 100)));
}

// The option shown for a stored value: the nearest of the five, the lower one on a tie.
export function animShownOption(info, group, stored) {
  const value = Number.isFinite(Number(stored)) && stored !== null ? Number(stored) : 100;
  const percent = scaled(info) ? (value * 100) / (ANIM_SPEED_BASE[ANIM_SPEED_GROUPS[group]] ?? 100) : value;
  let best = SPEED_OPTIONS[0];
  for (const option of SPEED_OPTIONS) {
    if (Math.abs(option - percent) < Math.abs(best - percent)) best = option;
  }
  return best;
}

// The knob that holds page change and menu on every page of every profile (1, 2), or 0.
export function detectMenuKnob(profiles, pageCountOf) {
  if (!Array.isArray(profiles) || profiles.length === 0) return 0;
  for (const knob of [1, 2]) {
    const slots = KNOB_SLOTS[knob];
    const everywhere = profiles.every((profile) => {
      const pages = Array.isArray(profile?.pages) ? profile.pages : [];
      const count = Math.min(pageCountOf(profile), pages.length);
      if (count === 0) return false;
      for (let g = 0; g < count; g++) {
        const rotary = pages[g]?.rotary;
        if (rotary?.[slots.cw]?.type !== PAGE_ACTION || rotary?.[slots.click]?.type !== MENU_ACTION) return false;
      }
      return true;
    });
    if (everywhere) return knob;
  }
  return 0;
}

export function menuKnobInUse(store, pageCountOf) {
  if (hasFeature(store.deviceInfo, 'menuEncoder')) return Number(store.menuEncoder) || 0;
  return detectMenuKnob(store.profiles, pageCountOf);
}

// deps: state (store operations), client, doc(), toast(text, kind), confirm(opts), requireConnection(),
// markDirty(), renderSettings(), renderLive(), readDeviceConfig(), withPage(profile, page, fn),
// loadActiveIcons(), config {patch(obj)}, dial (wheel dial), isFocusInside(el), jobs (the page's device jobs).
export function createDeviceCards(deps) {
  const { state, client } = deps;
  const store = state.store;
  const doc = deps.doc;
  const $ = (id) => doc().getElementById(id);
  const info = () => store.deviceInfo;
  const hasF = (key) => hasFeature(info(), key);
  const pageCountOf = state.pageCountOf ?? ((p) => Math.max(1, p?.pageCount || p?.pages?.length || 0));
  let rewriting = false;
  let wheelSum = 0;
  let wheelTimer = null;

  const btn = (attrs, label, on) => `<button type="button" class="${on ? 'active' : ''}" ${attrs}>${label}</button>`;
  const seg = (id, options, current, attr = 'data-value') => `<div ${id ? `id="${id}"` : ''} class="s-seg">${
    options.map((o) => btn(`${attr}="${o.value}"`, o.label, o.value === current)).join('')}</div>`;
  const head = (icon, title) => `<div class="s-card-head"><span class="s-card-icon"><span data-icon="${icon}" data-icon-size="16"></span></span><h3 class="s-card-title">${title}</h3></div>`;
  const p = (text, cls = 's-card-text') => (text ? `<p class="${cls}">${text}</p>` : '');
  const sw = (id, on, title = '') => `<button id="${id}" class="s-switch${on ? ' on' : ''}" type="button" role="switch" aria-checked="${on}"${title ? ` title="${title}"` : ''}><span class="s-switch-knob"></span></button>`;

  // Redraws a card only when its markup changed (the view redraws on every store notification).
  const drawn = new WeakMap();
  function put(el, html) {
    if (drawn.get(el) === html) return false;
    drawn.set(el, html);
    el.innerHTML = html;
    deps.fillIcons?.(el);
    return true;
  }

  function show(el, visible) {
    el?.classList.toggle('hidden', !visible);
    return visible;
  }

  // The common pattern: send, then on confirmation store and mark; on failure the card's error toast.
  async function apply({ send, onOk, errorText, dirty = true }) {
    if (!deps.requireConnection()) return false;
    try {
      await send();
    } catch {
      deps.toast(errorText, 'error');
      deps.renderSettings();
      return false;
    }
    onOk?.();
    if (dirty) deps.markDirty();
    deps.renderSettings();
    return true;
  }

  // --- Tecla 10

  function renderMenuKey() {
    const el = $('settings-menukey');
    if (!show(el, hasF('menuKey'))) return;
    const withEnc = hasF('menuEncoder');
    const knob = menuKnobInUse(store, pageCountOf);
    const mode = Number(store.menuKeyMode) || 0;
    const side = knob === 1 ? 'izquierdo' : 'derecho';
    const modeText = mode === 0
      ? 'Es la tecla de menú: una pulsación corta pasa de página y mantenida abre el selector de perfiles. Como tecla normal hace lo que le asignes en cada página.'
      : knob
        ? `Es una tecla normal. Las páginas y el selector de perfiles van en el mando ${side}; el menú principal, con los dos mandos pulsados 2 s.`
        : 'Es una tecla normal. Ojo: no todos los perfiles tienen un mando para cambiar de página y abrir el selector de perfiles. El menú principal sigue a mano con los dos mandos pulsados 2 s.';
    const knobText = withEnc
      ? 'Girarlo cambia de página. Mantenlo pulsado y gira, sin soltar, hasta el perfil que quieras: al soltar, el teclado cambia a él (con SUPER, el gestor de páginas). Ese mando deja de configurarse por perfil, la tecla 10 queda libre y el otro mando ya no puede abrir menús (las páginas sí puede llevarlas). Con el menú abierto, las teclas siguen haciendo lo que tengan asignado.'
      : 'Girarlo cambia de página y pulsarlo abre el selector de perfiles, en la capa normal de todas las páginas. Se puede cambiar después perfil a perfil, en Rueda y mandos.';
    const knobs = [
      ...(withEnc ? [{ value: 0, label: 'Ninguno' }] : []),
      { value: 1, label: 'Mando izquierdo' },
      { value: 2, label: 'Mando derecho' },
    ];
    put(el, `${head('knob', 'Tecla 10')}
      ${seg('menukey-selector', [{ value: 0, label: 'Menú y páginas' }, { value: 1, label: 'Tecla normal' }], mode)}
      ${p(modeText)}
      <div class="s-sub-label">Mando de menú</div>
      ${seg('menukey-encoder', knobs, knob)}
      ${p(knobText)}`);
    for (const b of el.querySelectorAll('#menukey-encoder button')) b.disabled = rewriting;
  }

  async function chooseMenuKeyMode(mode) {
    if (mode === (Number(store.menuKeyMode) || 0)) return;
    if (!deps.requireConnection()) return;
    if (mode === 1 && menuKnobInUse(store, pageCountOf) === 0) {
      const ok = await deps.confirm({
        titulo: `Dejar libre la tecla 10 ${deviceWords(info()).del}`,
        mensaje: 'Sin ella, cambiar de página y abrir el selector de perfiles solo se puede desde un mando que tenga «Cambiar de página» y «Abrir menú». Puedes ponerlo en todos los perfiles con los botones de abajo. El menú principal se abre siempre con los dos mandos pulsados 2 s.',
        aceptar: 'Dejarla libre',
      });
      if (!ok) return;
    }
    const done = await apply({
      send: () => client.setMenuKey(mode),
      onOk: () => {
        store.menuKeyMode = mode;
        if (mode === 0 && hasF('menuEncoder')) store.menuEncoder = 0;
      },
      errorText: 'El teclado no confirmó el cambio de la tecla 10',
    });
    if (done) deps.renderLive();
  }

  async function chooseMenuKnob(knob) {
    if (hasF('menuEncoder')) {
      if (knob === (Number(store.menuEncoder) || 0)) return;
      const done = await apply({
        send: () => client.setMenuEncoder(knob),
        onOk: () => {
          store.menuEncoder = knob;
          if (knob !== 0) store.menuKeyMode = 1;
        },
        errorText: 'El teclado no confirmó el mando de menú',
      });
      if (done) deps.renderLive();
      return;
    }
    if (knob !== 1 && knob !== 2) return;
    if (!deps.requireConnection() || rewriting) return;
    const side = knob === 1 ? 'izquierdo' : 'derecho';
    const ok = await deps.confirm({
      titulo: `Páginas y menú en el mando ${side} ${deviceWords(info()).del}`,
      mensaje: `Cambia el giro y el clic de ese mando en la capa normal de todas las páginas de los ${store.profiles.length} perfiles. Lo que tuvieran asignado se pierde.`,
      aceptar: 'Cambiar',
    });
    if (!ok) return;
    await rewriteMenuKnob(knob);
  }

  // Puts page change on the knob's turns and the menu on its click, on every page of every profile, as a job
  // holding the device; answers whether it was all written.
  async function rewriteMenuKnob(knob) {
    return (await (deps.jobs ?? UNHELD).run(JOB.menuKnob, () => rewriteAllPages(knob))) === true;
  }

  async function rewriteAllPages(knob) {
    rewriting = true;
    renderMenuKey();
    const slots = KNOB_SLOTS[knob];
    const remembered = store.activeProfileIdx;
    let failure = null;
    try {
      for (let index = 0; index < store.profiles.length; index++) {
        const profile = store.profiles[index];
        if (store.activeProfileIdx !== index) {
          await client.setProfile(index);
          store.activeProfileIdx = index;
          store.pageIdx = 0;
        }
        const count = pageCountOf(profile);
        for (let g = 0; g < count; g++) {
          await deps.withPage(index, g, async () => {
            for (const [slot, type] of [[slots.cw, PAGE_ACTION], [slots.ccw, PAGE_ACTION], [slots.click, MENU_ACTION]]) {
              await client.setRotary(index, slot, type, 0, 0);
              const page = profile.pages?.[g];
              if (page?.rotary) page.rotary[slot] = { type, modifier: 0, keycode: 0 };
            }
          });
        }
      }
    } catch (err) {
      failure = err ?? new Error('');
    }
    try {
      if (store.activeProfileIdx !== remembered) {
        await client.setProfile(remembered);
        store.activeProfileIdx = remembered;
      }
    } catch {
      // reported below with the rest
    }
    store.pageIdx = 0;
    store.notify();
    if (failure) {
      deps.toast(`No se pudo terminar: ${failure.message || 'el teclado no respondió'}`, 'error');
      try {
        await deps.readDeviceConfig();
      } catch {
        // the editor shows what it has
      }
    } else {
      deps.markDirty();
      deps.toast('Mando configurado en todos los perfiles', 'success');
    }
    rewriting = false;
    deps.renderSettings();
    deps.renderLive();
    return !failure;
  }

  // --- Sentido, Vibración, Reposo

  function renderRotInv() {
    const el = $('settings-rotinv');
    if (!show(el, hasF('rotInvert'))) return;
    const wheel = isWheel(info());
    const mask = Number(store.rotInvert) || 0;
    const bits = wheel ? [[4, 'Rueda']] : [[1, 'Mando izquierdo'], [2, 'Mando derecho'], [4, 'Rueda']];
    put(el, `${head('reset', wheel ? 'Sentido de la rueda' : 'Sentido de mandos y rueda')}
      <div class="s-seg multi">${bits.map(([b, label]) => btn(`data-bit="${b}"`, label, (mask & b) !== 0)).join('')}</div>
      ${p(wheel
    ? 'Márcalo si quieres que la rueda gire al revés de como viene de fábrica. Vale para todos los perfiles y es independiente de la inversión de la rueda de cada perfil.'
    : 'Marca lo que quieras que gire al revés de como viene de fábrica. Vale para todos los perfiles y para los menús del teclado, y es independiente de la inversión de la rueda de cada perfil.')}`);

  }

  function renderHaptic() {
    const el = $('settings-haptic');
    if (!show(el, hasF('haptic'))) return;
    const mask = Number(store.haptic) || 0;
    const level = Number(store.hapticLevel) || 0;
    put(el, `${head('wheel', 'Vibración')}
      <div class="s-seg multi" data-haptic>${[[1, 'Al pulsar los botones'], [2, 'Al girar la rueda']].map(([b, label]) => btn(`data-bit="${b}"`, label, (mask & b) !== 0)).join('')}</div>
      ${hasF('hapticLevel') ? seg('haptic-level', [{ value: 0, label: 'Suave' }, { value: 1, label: 'Media' }, { value: 2, label: 'Fuerte' }, { value: 3, label: 'Máxima' }], level) : ''}
      ${p('Un toque del motor al pulsar cada botón y otro por cada «clic» de la rueda (los que tenga la página por vuelta). Vale para todos los perfiles.')}`);

  }

  function renderTimeout() {
    const el = $('settings-timeout');
    if (!el) return;
    put(el, `${head('moon', 'Reposo automático')}
      ${seg('', [{ value: 1, label: '1 min' }, { value: 5, label: '5 min' }, { value: 10, label: '10 min' }, { value: 0, label: 'Nunca' }], Number(store.timeout))}
      ${p('Inactividad antes de apagar las pantallas para proteger los diodos.')}`);

  }

  // --- Animaciones, intro, ayuda, demostración

  function renderAnimSpeed() {
    const el = $('settings-animspeed');
    if (!show(el, hasF('animSpeed'))) return;
    const speeds = store.animSpeed ?? {};
    const rows = ANIM_GROUPS.map((g, group) => {
      const shown = animShownOption(info(), group, speeds[g.key]);
      const options = SPEED_OPTIONS.map((o) => ({ value: o, label: `${o}%` }));
      return `<div class="s-anim-row" data-group="${group}"><span class="s-row-label">${g.label}</span>${seg('', options, shown)}</div>`;
    }).join('');
    put(el, `${head('sparkles', 'Velocidad de las animaciones')}
      ${rows}
      ${p('100% es el ritmo de fábrica. Por encima, la misma animación recorre lo mismo en menos tiempo, sin cambiar de forma.')}`);
  }

  function renderIntro() {
    const el = $('settings-intro');
    if (!show(el, hasF('intro'))) return;
    const options = introOptions(info());
    const current = Number(store.intro) || 0;
    const chosen = options.find((o) => o.value === current);
    const text = sentences(chosen?.text, INTRO_NOTE);
    put(el, `${head('sparkles', 'Intro de arranque')}
      ${seg('intro-selector', options.map((o) => ({ value: o.value, label: o.name })), current)}
      ${p(text)}
      <div class="s-actions"><button type="button" class="s-btn" id="btn-intro-play">Ver en el teclado</button></div>`);

  }

  function renderHelp() {
    const el = $('settings-help');
    if (!show(el, hasF('helpMode'))) return;
    const exit = Number(store.helpExit);
    put(el, `${head('info', 'Modo ayuda')}
      ${p('Cambia cada icono de las teclas por su nombre. Se activa también con un doble toque de la tecla SUPER, o desde Ayuda en el menú del teclado.')}
      <div id="help-on-row" class="s-row${hasF('helpOn') ? '' : ' hidden'}"><span class="s-row-label">Encender o apagar ahora</span>${sw('btn-help-on', !!store.helpActive, 'Encender o apagar ahora')}</div>
      ${seg('help-exit', [{ value: 0, label: 'Al pulsar una tecla' }, { value: 5, label: '5 s' }, { value: 10, label: '10 s' }, { value: 30, label: '30 s' }, { value: 255, label: 'Solo a mano' }], exit)}
      ${p(HELP_EXIT_TEXTS[exit] ?? '')}`);

  }

  function renderDemo() {
    const el = $('settings-demo');
    if (!show(el, hasF('demo') && !isWheel(info()))) return;
    const auto = Number(store.demoAuto) || 0;
    put(el, `${head('sparkles', 'Modo demostración')}
      ${p('El teclado se enseña solo: recorre tus perfiles, páginas y animaciones. Al tocarlo se deja probar: teclas, páginas, perfiles, rueda y mandos responden en las pantallas, se puede jugar, y nada llega al PC. Se sale manteniendo los dos mandos 2 s, o desde aquí.')}
      <div class="s-actions"><button type="button" class="s-btn primary" id="btn-demo-toggle">${store.demoActive ? 'Parar' : 'Empezar la demostración'}</button></div>
      <div class="s-sub-label">Empezar sola</div>
      ${seg('demo-selector', [{ value: 0, label: 'Nunca' }, { value: 30, label: '30 s' }, { value: 60, label: '1 min' }, { value: 300, label: '5 min' }], auto)}
      ${auto !== 0 ? p('Arranca sola tras ese tiempo sin tocarlo (enchufado a un cargador o batería, a los 5 s). Mientras dura no escribe en el PC ni entra en reposo: para volver a usarlo, mantén los dos mandos 2 s.') : ''}
      <div class="s-row"><span class="s-row-label">Jugar partidas solo mientras Teko está abierto</span>${sw('btn-demo-juegos', store.demoJuegos !== false)}</div>
      ${p('Con Teko abierto, la demostración incluye una partida jugada sola en cada vuelta, con un juego distinto cada vez. No guarda puntos ni récords, y si tocas el teclado a mitad, sigues tú.')}`);

  }

  async function toggleDemo() {
    if (!deps.requireConnection()) return;
    const on = !store.demoActive;
    const before = { profile: store.activeProfileIdx, page: store.pageIdx };
    try {
      await client.setDemo(on);
    } catch (err) {
      deps.toast(String(err?.message ?? '').includes('DEMO_BUSY') ? 'Cierra el menú del teclado para empezar' : 'El teclado no respondió', 'error');
      return;
    }
    store.demoActive = on;
    store.notify();
    if (!on) {
      try {
        await deps.refreshContext?.();
        if (store.activeProfileIdx !== before.profile || store.pageIdx !== before.page) await deps.loadActiveIcons?.();
      } catch {
        // the next device event brings it back
      }
    }
  }

  async function toggleDemoGames() {
    const value = store.demoJuegos === false;
    store.demoJuegos = value;
    Promise.resolve().then(() => deps.config.patch({ demoJuegos: value })).catch(() => {});
    deps.renderSettings();
    if (store.connected && hasF('demo')) {
      try {
        await client.setDemoBot(value);
      } catch {
        deps.toast('El teclado no confirmó el ajuste', 'error');
      }
    }
  }

  // --- Calibración de la rueda

  function readoutText() {
    const angle = Math.round((((deps.dial.wheelAngle() % 360) + 360) % 360)) % 360;
    const detents = Number(store.scroll?.detentsPerRev) || 21;
    const clicks = (wheelSum * detents) / 4096;
    return `Rueda en ${angle}°  ·  ${clicks >= 0 ? '+' : ''}${clicks.toFixed(2)} clics en este giro`;
  }

  function renderWheelCalib() {
    const el = $('settings-wheel-calib');
    if (!el || deps.isFocusInside(el)) return;
    const s = deps.dial.wheelDialSettings();
    const offset = Math.round(Number(s.offsetDeg) || 0);
    const chip = (attr, label, on, title = '') => `<button type="button" class="s-chip${on ? ' on' : ''}" ${attr}${title ? ` title="${title}"` : ''}>${label}</button>`;
    put(el, `${head('wheel', 'Calibración de la rueda')}
      ${p('Cómo se dibuja la rueda magnética en pantalla. No afecta al teclado: solo hace que el dibujo coincida con el marcador que lleve pegado la tapa.')}
      <div class="s-dial-face"><div id="settings-wheel-needle" class="dial-marker ${s.marker === 'line' ? 'as-line' : 'as-dot'}"></div></div>
      <p id="wheel-calib-readout" class="s-readout">${wheelSum === 0 && !wheelTimer ? 'Gira la rueda para comprobar el recorrido' : readoutText()}</p>
      <div class="s-sub-label">Marcador en pantalla</div>
      <div class="s-chips">${chip('data-marker="dot"', 'Círculo', s.marker !== 'line')}${chip('data-marker="line"', 'Raya', s.marker === 'line')}${chip('data-invert', 'Invertir giro', !!s.invert, 'Si el dibujo gira al revés que la rueda')}</div>
      <div class="s-offset-row">
        <button type="button" class="s-icon-btn" data-step="-1" title="1° menos"><span data-icon="minus" data-icon-size="14"></span></button>
        <input type="range" class="premium-slider" id="dial-offset" min="0" max="359" step="1" value="${offset}">
        <button type="button" class="s-icon-btn" data-step="1" title="1° más"><span data-icon="plus" data-icon-size="14"></span></button>
        <span id="dial-offset-val" class="s-offset-val">${offset}°</span>
      </div>
      <div class="s-actions"><button type="button" class="s-btn" id="btn-dial-align"><span data-icon="fit" data-icon-size="14"></span><span>El marcador está arriba: alinear aquí</span></button></div>
      ${p('Pon el circulito de la tapa mirando hacia arriba y pulsa el botón: el de la pantalla se coloca en el mismo sitio. Con la barra afinas grado a grado.')}`);

    rotateNeedle(deps.dial.wheelAngle());
  }

  function rotateNeedle(angle) {
    const needle = $('settings-wheel-needle');
    if (needle) needle.style.transform = `rotate(${angle}deg)`;
  }

  function saveDial(changes, redraw = true) {
    deps.dial.setWheelDial(changes);
    if (redraw) {
      renderWheelCalib();
      deps.refreshMarker?.();
    }
  }

  function wheelLine(line) {
    if (typeof line !== 'string' || !line.startsWith('WHEEL:')) return;
    const move = Number.parseInt(line.slice(6).split(':')[0], 10);
    if (!Number.isFinite(move)) return;
    wheelSum += move;
    clearTimeout(wheelTimer);
    wheelTimer = setTimeout(() => {
      wheelSum = 0;
      wheelTimer = null;
    }, WHEEL_RESET_MS);
    const readout = $('wheel-calib-readout');
    if (readout) readout.textContent = readoutText();
  }

  // --- wiring (once)

  const num = (el, name) => Number(el.getAttribute(name));

  function wire() {
    const on = (id, handler) => $(id)?.addEventListener('click', (e) => {
      const b = e.target?.closest?.('button');
      if (b && !b.disabled) handler(b, e);
    });
    on('settings-menukey', (b) => {
      const group = b.closest('.s-seg')?.id;
      if (group === 'menukey-selector') chooseMenuKeyMode(num(b, 'data-value'));
      else if (group === 'menukey-encoder') chooseMenuKnob(num(b, 'data-value'));
    });
    on('settings-rotinv', (b) => {
      if (!b.hasAttribute('data-bit')) return;
      const mask = (Number(store.rotInvert) || 0) ^ num(b, 'data-bit');
      apply({
        send: () => client.setRotInvert(mask),
        onOk: () => { store.rotInvert = mask; },
        errorText: `${deviceWords(info()).El} no confirmó el cambio de sentido`,
      });
    });
    on('settings-haptic', (b) => {
      if (b.hasAttribute('data-bit')) {
        const mask = (Number(store.haptic) || 0) ^ num(b, 'data-bit');
        apply({ send: () => client.setHaptic(mask), onOk: () => { store.haptic = mask; }, errorText: 'La rueda no confirmó el cambio de vibración' });
      } else if (b.closest('#haptic-level')) {
        const level = num(b, 'data-value');
        apply({ send: () => client.setHapticLevel(level), onOk: () => { store.hapticLevel = level; }, errorText: 'La rueda no confirmó el cambio de intensidad' });
      }
    });
    on('settings-timeout', (b) => {
      const minutes = num(b, 'data-value');
      apply({ send: () => client.setScreenTimeout(minutes), onOk: () => { store.timeout = minutes; }, errorText: 'El teclado no confirmó el tiempo de reposo' });
    });
    on('settings-animspeed', (b) => {
      const row = b.closest('.s-anim-row');
      if (!row) return;
      const group = num(row, 'data-group');
      const value = animDeviceValue(info(), group, num(b, 'data-value'));
      apply({
        send: () => client.setAnimSpeed(group, value),
        onOk: () => { store.animSpeed = { ...(store.animSpeed ?? {}), [ANIM_GROUPS[group].key]: value }; },
        errorText: 'El teclado no confirmó la velocidad de la animación',
      });
    });
    on('settings-intro', (b) => {
      if (b.id === 'btn-intro-play') {
        if (!deps.requireConnection()) return;
        client.playIntro().catch(() => deps.toast('El teclado no respondió', 'error'));
        return;
      }
      const n = num(b, 'data-value');
      if (n === (Number(store.intro) || 0)) return;
      apply({ send: () => client.setIntro(n), onOk: () => { store.intro = n; }, errorText: 'El teclado no confirmó la intro' });
    });
    on('settings-help', (b) => {
      if (b.id === 'btn-help-on') {
        const want = !store.helpActive;
        apply({ send: () => client.setHelpOn(want), onOk: () => { store.helpActive = want; }, errorText: 'El teclado no confirmó el modo ayuda', dirty: false });
        return;
      }
      if (!b.closest('#help-exit')) return;
      const seconds = num(b, 'data-value');
      if (seconds === Number(store.helpExit)) return;
      apply({ send: () => client.setHelpExit(seconds), onOk: () => { store.helpExit = seconds; }, errorText: 'El teclado no confirmó el modo ayuda' });
    });
    on('settings-demo', (b) => {
      if (b.id === 'btn-demo-toggle') toggleDemo();
      else if (b.id === 'btn-demo-juegos') toggleDemoGames();
      else if (b.closest('#demo-selector')) {
        const seconds = num(b, 'data-value');
        if (seconds === (Number(store.demoAuto) || 0)) return;
        apply({ send: () => client.setDemoAuto(seconds), onOk: () => { store.demoAuto = seconds; }, errorText: 'El teclado no confirmó el ajuste' });
      }
    });
    on('settings-wheel-calib', (b) => {
      const s = deps.dial.wheelDialSettings();
      if (b.hasAttribute('data-marker')) saveDial({ marker: b.getAttribute('data-marker') });
      else if (b.hasAttribute('data-invert')) saveDial({ invert: !s.invert });
      else if (b.hasAttribute('data-step')) saveDial({ offsetDeg: ((Math.round(Number(s.offsetDeg) || 0) + num(b, 'data-step')) % 360 + 360) % 360 });
      else if (b.id === 'btn-dial-align') {
        deps.dial.calibrateWheelZero();
        renderWheelCalib();
        deps.refreshMarker?.();
      }
    });
    $('settings-wheel-calib')?.addEventListener('input', (e) => {
      if (e.target?.id !== 'dial-offset') return;
      const value = Number(e.target.value) || 0;
      saveDial({ offsetDeg: value }, false);
      const label = $('dial-offset-val');
      if (label) label.textContent = `${value}°`;
    });
    client.onDeviceEvent('telemetry', (line) => {
      if (typeof line !== 'string') return;
      if (line.startsWith('EV:HELP:')) {
        store.helpActive = line.endsWith('1');
        renderHelp();
      } else {
        wheelLine(line);
      }
    });
    deps.dial.onWheelAngle?.(rotateNeedle);
  }

  function render() {
    renderMenuKey();
    renderRotInv();
    renderHaptic();
    renderTimeout();
    renderAnimSpeed();
    renderIntro();
    renderHelp();
    renderDemo();
    renderWheelCalib();
  }

  return { wire, render, rewriteMenuKnob, chooseMenuKeyMode, chooseMenuKnob, isRewriting: () => rewriting };
}
