// The profile archive kept in the keyboard's flash: deactivated profiles with every page and icon, as one
// blob "DPB" (magic, version 1, flags; bit 0 = the body is raw DEFLATE) whose body is the JSON text of
// {"profiles": [entries]} with sorted keys. The interface reads the whole blob, changes the list and writes the
// whole blob back.
//
// `createArchive(deps)` answers the operations; deps: client (device client), state (store operations),
// readDeviceConfig(), withPage(profile, page, fn), writeProfilePages(profile, pages, progress),
// clearIconCache(), withoutVariant(fn), dropVariantsOfProfile(p), shiftProfiles(p), restoreRetiredMacros(),
// random(bytes) → Uint8Array, now() → Date.
import { hasFeature } from './features.js';
import { bytesToHex, hexToBytes } from './hex.js';
import { crc32 } from './backup-blob.js';

export const ARCHIVE_MAGIC = 'DPB';
export const ARCHIVE_VERSION = 1;
export const ARCHIVE_CHUNK = 192;
const PROFILE_ICON_SLOT = 20;
const SCREEN_SLOTS = 20;

export const FIRMWARE_TEXT = 'El teclado necesita el firmware 4.27 o posterior';

const text = new TextEncoder();
const untext = new TextDecoder('utf-8', { fatal: true });

const hasStreams = () => typeof globalThis.CompressionStream === 'function' && typeof globalThis.DecompressionStream === 'function';

async function throughStream(bytes, Stream) {
  const stream = new Blob([bytes]).stream().pipeThrough(new Stream('deflate-raw'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// JSON text without blanks whose object keys come in ascending order at every level, compared as text: the
// icon slots "1", "10", "2"… JSON.stringify alone cannot do it, since an object lists keys that look like
// integers in numeric order whatever order they were added in.
export function sortedJson(value) {
  if (value && typeof value.toJSON === 'function') return sortedJson(value.toJSON());
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined || typeof v === 'function' ? 'null' : sortedJson(v))).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined && typeof value[k] !== 'function').sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

// The blob of a list of entries: compressed when the engine offers raw DEFLATE streams.
export async function encodeArchive(entries, { compress = hasStreams() } = {}) {
  const body = text.encode(sortedJson({ profiles: Array.isArray(entries) ? entries : [] }));
  const packed = compress ? await throughStream(body, globalThis.CompressionStream) : body;
  const out = new Uint8Array(5 + packed.length);
  out.set(text.encode(ARCHIVE_MAGIC), 0);
  out[3] = ARCHIVE_VERSION;
  out[4] = compress ? 1 : 0;
  out.set(packed, 5);
  return out;
}

export async function decodeArchive(bytes, { decompress = hasStreams() } = {}) {
  const b = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []);
  if (b.length < 5 || b[0] !== 0x44 || b[1] !== 0x50 || b[2] !== 0x42) {
    throw new Error('El teclado no tiene un archivo de perfiles reconocible');
  }
  if (b[3] > ARCHIVE_VERSION) throw new Error('Los perfiles archivados los guardó una versión más nueva de la app');
  let body = b.subarray(5);
  if (b[4] & 1) {
    if (!decompress) throw new Error('Este entorno no sabe descomprimir el archivo de perfiles');
    body = await throughStream(body, globalThis.DecompressionStream);
  }
  const doc = JSON.parse(untext.decode(body));
  if (!Array.isArray(doc?.profiles)) throw new Error('Archivo de perfiles sin lista');
  return doc.profiles.filter((e) => e && typeof e === 'object' && typeof e.uid === 'string' && e.data != null);
}

export function createArchive(deps = {}) {
  const client = deps.client;
  const state = deps.state;
  const store = state.store;
  const random = deps.random ?? ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
  const now = deps.now ?? (() => new Date());
  const need = (name) => {
    const fn = deps[name];
    if (typeof fn !== 'function') throw new Error(`falta ${name}`);
    return fn;
  };
  const optional = async (name, ...args) => (typeof deps[name] === 'function' ? deps[name](...args) : undefined);
  let cached = null;

  client.onDeviceEvent?.('disconnected', () => {
    cached = null;
  });

  const archiveAvailable = () => !!store.connected && hasFeature(store.deviceInfo, 'profileArchive');

  function newArchiveEntry(data) {
    return {
      uid: bytesToHex(random(6)),
      rev: 1,
      savedAt: now().toISOString(),
      name: String(data?.name ?? ''),
      data,
    };
  }

  async function readBlob() {
    const info = await client.profileStoreInfo();
    if (!info.len) return { info, bytes: new Uint8Array(0) };
    const bytes = new Uint8Array(info.len);
    for (let offset = 0; offset < info.len; offset += ARCHIVE_CHUNK) {
      const part = await client.profileStoreRead(offset, Math.min(ARCHIVE_CHUNK, info.len - offset));
      bytes.set(part.subarray(0, info.len - offset), offset);
    }
    if (crc32(bytes) !== info.crc) throw new Error('el archivo de perfiles llegó dañado del teclado');
    return { info, bytes };
  }

  async function loadArchive() {
    cached = null;
    if (!archiveAvailable()) return [];
    const { bytes } = await readBlob();
    const list = bytes.length ? await decodeArchive(bytes) : [];
    cached = list;
    return list;
  }

  async function archiveUsage() {
    const info = await client.profileStoreInfo();
    return { used: info.len, max: info.max };
  }

  async function writeArchive(entries) {
    const blob = await encodeArchive(entries);
    const crc = crc32(blob);
    const info = await client.profileStoreInfo();
    if (blob.length > info.max) {
      throw new Error(`los perfiles archivados ocuparían ${Math.ceil(blob.length / 1024)} KB y en el teclado caben ${Math.floor(info.max / 1024)} KB`);
    }
    if (info.len !== blob.length || info.crc !== crc) {
      await client.profileStoreBegin(blob.length, crc);
      for (let offset = 0; offset < blob.length; offset += ARCHIVE_CHUNK) {
        await client.profileStoreWrite(offset, bytesToHex(blob.subarray(offset, offset + ARCHIVE_CHUNK)));
      }
      await client.profileStoreEnd();
    }
    const after = await client.profileStoreInfo();
    if (after.len !== blob.length || after.crc !== crc) throw new Error('el teclado no ha guardado el archivo de perfiles');
    cached = entries;
  }

  async function readProfileForArchive(p, progress) {
    const read = async () => {
      const profile = await client.readProfile(p);
      const count = Math.max(1, Number(profile.pageCount) || profile.pages.length);
      const pages = [];
      for (let r = 0; r < Math.min(count, profile.pages.length); r++) {
        const page = profile.pages[r];
        const icons = {};
        for (let s = 0; s < SCREEN_SLOTS; s++) {
          if (!(Number(page.oledMask) & (1 << s))) continue;
          progress?.(`Página ${r + 1}: icono ${s + 1} de 20…`);
          const icon = await client.readPageIcon(p, r, s);
          if (icon) icons[s] = bytesToHex(icon);
        }
        pages.push({
          labels: [...page.labels],
          keys: page.keys.map((k) => ({ modifier: k.modifier, keycode: k.keycode })),
          rotary: page.rotary.map((k) => ({ type: k.type, modifier: k.modifier, keycode: k.keycode })),
          scroll: page.scroll.map((s) => ({ detentsPerRev: s.detentsPerRev, invert: !!s.invert })),
          oledMask: Number(page.oledMask) >>> 0,
          icons,
        });
      }
      let profileIcon = null;
      if (Number(profile.pages[0]?.oledMask) & (1 << PROFILE_ICON_SLOT)) {
        const icon = await client.readPageIcon(p, 0, PROFILE_ICON_SLOT);
        profileIcon = icon ? bytesToHex(icon) : null;
      }
      return { name: String(profile.name ?? ''), pageCount: pages.length, pages, profileIcon };
    };
    return typeof deps.withoutVariant === 'function' ? deps.withoutVariant(read) : read();
  }

  async function archiveProfile(p, progress) {
    if (!archiveAvailable()) throw new Error(FIRMWARE_TEXT);
    if (!store.profilesComplete) throw new Error('Espera a que se lean todos los perfiles');
    if (store.profiles.length < 2) throw new Error('El teclado tiene que quedarse con un perfil como mínimo');
    const list = await loadArchive();
    progress?.('Leyendo el perfil…');
    const entry = newArchiveEntry(await readProfileForArchive(p, progress));
    progress?.('Guardándolo comprimido en el teclado…');
    await writeArchive([...list, entry]);
    progress?.('Quitándolo de los perfiles activos…');
    await client.deleteProfile(p);
    await optional('dropVariantsOfProfile', p);
    await optional('shiftProfiles', p);
    await optional('clearIconCache');
    await need('readDeviceConfig')();
    state.markEdited();
    return entry;
  }

  async function activateArchivedProfile(uid, progress) {
    if (!archiveAvailable()) throw new Error(FIRMWARE_TEXT);
    if (store.profiles.length >= store.maxProfiles) {
      throw new Error(`El teclado ya tiene ${store.maxProfiles} perfiles activos: desactiva alguno antes`);
    }
    const list = await loadArchive();
    const entry = list.find((e) => e.uid === uid);
    if (!entry) throw new Error('Ese perfil ya no está en el archivo del teclado');
    progress?.('Creando el perfil…');
    const reported = await client.addProfile();
    await optional('clearIconCache');
    await need('readDeviceConfig')();
    const p = Number.isInteger(reported) && reported < store.profiles.length ? reported : store.profiles.length - 1;
    const data = entry.data ?? {};
    if (data.name) await client.setProfileName(p, data.name);
    const pages = Array.isArray(data.pages) ? data.pages : [];
    await need('writeProfilePages')(p, pages, progress);
    const limit = Math.min(pages.length, Math.max(1, Number(store.maxPages) || 1));
    for (let s = 0; s < limit; s++) {
      const icons = Object.entries(pages[s]?.icons ?? {})
        .map(([slot, hex]) => [Number(slot), hex])
        .filter(([slot, hex]) => Number.isInteger(slot) && slot >= 0 && slot < SCREEN_SLOTS && typeof hex === 'string' && hex)
        .sort((a, b) => a[0] - b[0]);
      if (!icons.length) continue;
      await need('withPage')(p, s, async () => {
        for (let u = 0; u < icons.length; u++) {
          progress?.(`Página ${s + 1}: icono ${u + 1} de ${icons.length}…`);
          await client.uploadIcon(p, icons[u][0], hexToBytes(icons[u][1]));
        }
      });
    }
    if (typeof data.profileIcon === 'string' && data.profileIcon) {
      await client.uploadIcon(p, PROFILE_ICON_SLOT, hexToBytes(data.profileIcon));
    }
    await client.setPage(0);
    await optional('clearIconCache');
    state.markEdited();
    await need('readDeviceConfig')();
    await writeArchive(list.filter((e) => e.uid !== uid));
    try {
      await optional('restoreRetiredMacros');
    } catch {
      // the macros can be brought back later
    }
    return p;
  }

  async function discardArchivedProfile(uid) {
    const list = await loadArchive();
    await writeArchive(list.filter((e) => e.uid !== uid));
  }

  return {
    archiveAvailable,
    newArchiveEntry,
    loadArchive,
    archiveUsage,
    writeArchive,
    readProfileForArchive,
    archiveProfile,
    activateArchivedProfile,
    discardArchivedProfile,
    cachedArchive: () => cached,
    setCachedArchive: (list) => {
      cached = Array.isArray(list) ? list : null;
    },
  };
}
