// The five profiles the filming mode installs into the keyboard (profiles 1 to 5, in this order), in the
// template format of the template library, with their pictures: each profile's icon and some key screens.
import { drawLabel } from './key-screen.js';
import { bytesToHex } from './hex.js';

const MEDIA = { playPause: 3, stop: 4, next: 5, prev: 6, volUp: 7, volDown: 8, mute: 9 };
const T = { none: 0, media: 1, key: 2, scrollV: 3, scrollH: 4, zoom: 5 };
const none = { type: T.none, modifier: 0, keycode: 0 };
const media = (code) => ({ type: T.media, modifier: 0, keycode: code });
const shortcut = (modifier, keycode) => ({ type: T.key, modifier, keycode });
const plain = (type) => ({ type, modifier: 0, keycode: 0 });

// A 72 × 40 picture: the word drawn as the keyboard draws labels, inside a frame with rounded corners.
export function framedPicture(word) {
  const out = drawLabel(word);
  const set = (x, y) => { out[(y >> 3) * 72 + x] |= 1 << (y & 7); };
  for (let x = 2; x < 70; x++) { set(x, 0); set(x, 39); }
  for (let y = 2; y < 38; y++) { set(0, y); set(71, y); }
  set(1, 1); set(70, 1); set(1, 38); set(70, 38);
  return out;
}

const picture = (word) => bytesToHex(framedPicture(word));

// keys: [label, modifier, keycode] for keys 1-9 and 11 (key 10 and key 12 stay empty).
// knobs: left cw, left ccw, left press, right cw, right ccw, right press, wheel down, wheel up.
function template({ id, name, app, description, processes, title, keys, knobs, icons = {} }) {
  const labels = Array.from({ length: 20 }, () => '');
  const keyActions = Array.from({ length: 24 }, () => ({ modifier: 0, keycode: 0 }));
  const keyIndexes = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10];
  keys.forEach(([label, modifier, keycode], i) => {
    const k = keyIndexes[i];
    labels[k === 10 ? 9 : k] = label;
    keyActions[k] = { modifier, keycode };
  });
  const rotary = Array.from({ length: 16 }, (_, slot) => ({ ...(slot < 8 ? knobs[slot] : knobs[slot - 8]) }));
  const pageIcons = Object.fromEntries(Object.entries(icons).map(([slot, word]) => [slot, picture(word)]));
  return Object.freeze({
    id,
    name,
    app,
    group: 'Rodaje',
    description,
    processes,
    pages: [{
      title,
      labels,
      keys: keyActions,
      rotary,
      scroll: [{ detentsPerRev: 21, invert: false }, { detentsPerRev: 21, invert: false }],
      ...(Object.keys(pageIcons).length ? { icons: pageIcons } : {}),
    }],
    profileIcon: picture(name),
    ...(Object.keys(pageIcons).length ? { icons: pageIcons } : {}),
  });
}

const volumeKnobs = (leftPress) => [media(MEDIA.volUp), media(MEDIA.volDown), leftPress];

export const filmingTemplates = Object.freeze([
  template({
    id: 'rod-powerpoint', name: 'PPoint', app: 'PowerPoint', title: 'PowerPoint', processes: ['POWERPNT.EXE'],
    description: 'Presentar: diapositivas, puntero láser, pantalla en negro y edición rápida.',
    keys: [['PREVSLD', 0, 75], ['FROMBEG', 0, 62], ['NEXTSLD', 0, 78], ['BLACK', 0, 55], ['LASER', 1, 15],
      ['NEWSLD', 1, 16], ['DUPL', 1, 7], ['UNDO', 1, 29], ['REDO', 1, 28], ['SAVE', 1, 10]],
    knobs: [...volumeKnobs(media(MEDIA.mute)), shortcut(0, 78), shortcut(0, 75), shortcut(0, 55), shortcut(0, 78), shortcut(0, 75)],
  }),
  template({
    id: 'rod-excel', name: 'Excel', app: 'Excel', title: 'Excel', processes: ['EXCEL.EXE'],
    description: 'Hojas de cálculo: autosuma, filtros, gráficos, filas y formato.',
    keys: [['AUTOSUM', 6, 39], ['FILTER', 3, 15], ['ORDENAR', 4, 81], ['CHART', 4, 58], ['INSROW', 1, 87],
      ['MONEDA', 3, 33], ['SAVE', 1, 10], ['UNDO', 1, 29], ['REDO', 1, 28], ['FIND', 1, 5]],
    knobs: [...volumeKnobs(media(MEDIA.mute)), plain(T.zoom), plain(T.zoom), none, plain(T.scrollV), plain(T.scrollV)],
    icons: { 2: 'AZ', 5: 'EUR' },
  }),
  template({
    id: 'rod-videollamada', name: 'Llamada', app: 'Videollamada (Teams / Zoom)', title: 'Videollamada',
    processes: ['ms-teams.exe', 'Teams.exe', 'Zoom.exe'],
    description: 'Reuniones: micro, cámara, mano, compartir, chat y colgar (atajos de Teams).',
    keys: [['MICMUTE', 3, 16], ['CAMARA', 3, 18], ['HAND', 3, 14], ['COMPART', 3, 8], ['CHAT', 1, 31],
      ['FULLSCR', 3, 9], ['ACEPTAR', 3, 4], ['RECHAZ', 3, 7], ['CALEND', 1, 33], ['COLGAR', 3, 11]],
    knobs: [...volumeKnobs(shortcut(3, 16)), none, none, shortcut(3, 18), media(MEDIA.volUp), media(MEDIA.volDown)],
    icons: { 1: 'CAM', 3: 'SHARE', 4: 'CHAT', 6: 'SI', 7: 'NO', 8: 'CAL', 9: 'FIN' },
  }),
  template({
    id: 'rod-windows', name: 'Windows', app: 'Windows', title: 'Windows', processes: ['explorer.exe'],
    description: 'Portapapeles, capturas, escritorio y búsqueda.',
    keys: [['COPY', 1, 6], ['PAST', 1, 25], ['CUT', 1, 27], ['UNDO', 1, 29], ['REDO', 1, 28],
      ['SNAP', 10, 22], ['DESK', 8, 7], ['TASKV', 8, 43], ['SEARCH', 8, 22], ['FILES', 8, 8]],
    knobs: [...volumeKnobs(media(MEDIA.mute)), plain(T.scrollH), plain(T.scrollH), none, plain(T.scrollV), plain(T.scrollV)],
  }),
  template({
    id: 'rod-musica', name: 'Música', app: 'Spotify', title: 'Música', processes: ['Spotify.exe'],
    description: 'Música: reproducir, pasar, silencio y me gusta (atajos de Spotify).',
    keys: [['REPEAT', 1, 21], ['SHUFFLE', 1, 22], ['FIND', 1, 15], ['PREV', 254, 6], ['PLAY', 254, 3],
      ['NEXT', 254, 5], ['MUTE', 254, 9], ['LIKE', 6, 5], ['FULLSCR', 0, 68], ['STOP', 254, 4]],
    knobs: [...volumeKnobs(media(MEDIA.mute)), media(MEDIA.next), media(MEDIA.prev), media(MEDIA.playPause), media(MEDIA.volUp), media(MEDIA.volDown)],
    icons: { 1: 'MIX', 7: 'LIKE' },
  }),
]);
