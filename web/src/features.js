// What the connected device is and what its firmware can do, read from its information object
// (the identification line's fields, keys lower-cased, values as the device sent them).
// Every operation accepts a missing information object.

export const WHEEL_MODEL = 'DALU_WHEEL';

// One row per feature, in the order every feature list follows.
export const FeatureTable = Object.freeze([
  { key: 'read', since: '2.0', flag: null, label: 'leer la configuración del teclado' },
  { key: 'profiles', since: '3.0', flag: null, label: 'crear y borrar perfiles' },
  { key: 'superDial', since: '3.0', flag: null, label: 'mandos en la capa SUPER' },
  { key: 'perProfileWheel', since: '3.0', flag: null, label: 'rueda ajustable por perfil' },
  { key: 'pages', since: '4.0', flag: 'maxpages', label: 'páginas dentro de un perfil' },
  { key: 'macros', since: '4.0', flag: 'macros', label: 'secuencias reproducidas por el teclado' },
  { key: 'hash', since: '4.1', flag: 'hash', label: 'sincronización por huella y precarga de iconos' },
  { key: 'bootsel', since: '4.2', flag: 'bootsel', label: 'actualizar el firmware desde la app sin tocar el botón' },
  { key: 'profileIcon', since: '4.4', flag: 'picon', label: 'icono propio para cada perfil' },
  { key: 'hostApp', since: '4.5', flag: 'hostapp', label: 'tachar en las pantallas las teclas que necesitan la app' },
  { key: 'macroStore', since: '4.7', flag: 'mstore', label: 'llevar en el teclado lo que hace cada macro, para usarlo en otro PC' },
  { key: 'profileArchive', since: '4.27', flag: 'pstore', label: 'guardar en el teclado, comprimidos, los perfiles desactivados' },
  { key: 'animSpeed', since: '4.8', flag: 'animspeed', label: 'ajustar la velocidad de las animaciones de las pantallas' },
  { key: 'mirror', since: '4.12', flag: 'mirror', label: 'ver en el dashboard las animaciones de las pantallas' },
  { key: 'menuKey', since: '4.15', flag: 'menukey', label: 'cambiar de página y abrir menús con los mandos, y dejar libre la tecla de menú' },
  { key: 'rotInvert', since: '4.16', flag: 'rotinv', label: 'invertir el sentido de cada mando y de la rueda' },
  { key: 'menuEncoder', since: '4.16', flag: 'menuenc', label: 'un mando de menú: mantenerlo, girar y soltar para elegir perfil' },
  { key: 'macroText', since: '4.20', flag: 'macrotext', label: 'escribir un texto desde el teclado, sin la app' },
  { key: 'intro', since: '4.25', flag: 'intro', label: 'elegir la intro de arranque (o que salga una al azar) y verla desde la app' },
  { key: 'games', since: '4.29', flag: 'games', label: 'jugar desde la app, con el teclado de pantalla y mandos' },
  { key: 'helpOn', since: '4.36', flag: 'helpon', label: 'encender y apagar el modo ayuda desde la app' },
  { key: 'helpMode', since: '4.28', flag: 'help', label: 'iconos grandes en las teclas y modo ayuda con sus nombres' },
  { key: 'pageStep', since: null, flag: 'pagestep', label: 'una tecla que pasa a la página siguiente o a la anterior' },
  { key: 'haptic', since: null, flag: 'haptic', label: 'vibrar al pulsar los botones y al girar la rueda' },
  { key: 'hapticLevel', since: null, flag: 'haplevel', label: 'elegir la intensidad de la vibración de la rueda' },
  { key: 'macroGc', since: null, flag: 'macrogc', label: 'que la rueda vacíe sola las secuencias que ya no usa ninguna tecla' },
  { key: 'demo', since: '4.35', flag: 'demo', label: 'modo demostración: el teclado se enseña solo, y puede arrancar al dejarlo quieto' },
  { key: 'macroFlow', since: '4.36', flag: 'macroflow', label: 'macros con pulsar y soltar, repeticiones y llamadas a otras macros, sin la app; memoria de macros compartida' },
  { key: 'oledReinit', since: '4.32', flag: 'oledreinit', label: 'reiniciar una pantalla que se ha quedado apagada sin reiniciar el teclado' },
].map((row) => Object.freeze(row)));

const rowsByKey = new Map(FeatureTable.map((row) => [row.key, row]));

// Features a wheel has when its identification line does not announce them.
export const WHEEL_BASE_FEATURES = Object.freeze(['read', 'profiles', 'perProfileWheel']);

const hasField = (info, name) => info != null && typeof info === 'object' && Object.hasOwn(info, name);

// A field read as a whole number above 0, or null.
function positiveWhole(info, name) {
  if (!hasField(info, name)) return null;
  const text = String(info[name]).trim();
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n > 0 ? n : null;
}

export function isWheel(info) {
  return hasField(info, 'device') && info.device === WHEEL_MODEL;
}

export function hasScreens(info) {
  if (isWheel(info)) return false;
  if (!hasField(info, 'oleds') || info.oleds == null) return true;
  const text = String(info.oleds).trim();
  return text === '' || Number(text) !== 0;
}

export function keyCount(info) {
  return positiveWhole(info, 'keys') ?? (isWheel(info) ? 2 : 12);
}

export function nameLength(info) {
  return positiveWhole(info, 'namelen') ?? 7;
}

export function labelLength(info) {
  return positiveWhole(info, 'labellen') ?? 7;
}

// Device macro slots ("maxmacros", 64 when the line does not say).
export function macroSlotCount(info) {
  return positiveWhole(info, 'maxmacros') ?? 64;
}

// Start-up animations the device has (at least one is assumed).
export function introCount(info) {
  return positiveWhole(info, 'intro') ?? 1;
}

export function deviceWords(info) {
  return isWheel(info)
    ? { el: 'la rueda', El: 'La rueda', del: 'de la rueda', en: 'en la rueda', gone: 'La rueda ya no está conectada' }
    : { el: 'el teclado', El: 'El teclado', del: 'del teclado', en: 'en el teclado', gone: 'El teclado ya no está conectado' };
}

export function keyName(info, index) {
  if (isWheel(info)) return index === 0 ? 'Botón derecho' : 'Botón izquierdo';
  return `Tecla ${index + 1}`;
}

export function firmwareOf(info) {
  if (!hasField(info, 'fw') || info.fw == null) return '0.0';
  const fw = String(info.fw);
  return fw === '' ? '0.0' : fw;
}

// Version texts compared piece by piece (split at "."): each piece read as a base-10 integer from its
// start (white space, a sign, then digits; none counts 0), a missing piece counting 0. "4.37rc1" is 4.37.
export function compareVersionText(a, b) {
  const pa = String(a ?? '').split('.');
  const pb = String(b ?? '').split('.');
  const piece = (p) => {
    const n = Number.parseInt(p, 10);
    return Number.isNaN(n) ? 0 : n;
  };
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = i < pa.length ? piece(pa[i]) : 0;
    const y = i < pb.length ? piece(pb[i]) : 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export function hasFeature(info, key) {
  const row = rowsByKey.get(key);
  if (!row) return false;
  if (row.flag && hasField(info, row.flag)) {
    const value = info[row.flag];
    return value != null && String(value) !== '' && String(value) !== '0';
  }
  if (isWheel(info)) return WHEEL_BASE_FEATURES.includes(key);
  return row.since != null && compareVersionText(firmwareOf(info), row.since) >= 0;
}

export function missingFeatures(info) {
  return FeatureTable.filter((row) => row.since != null && !hasFeature(info, row.key)).map((row) => row.label);
}
