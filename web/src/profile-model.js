// The interface's model of what the keyboard stores: profiles with pages, each page with 20 screen
// labels, 24 key slots and 16 knob slots (both layers), 2 scroll settings and the mask of uploaded
// icons; the slot arithmetic of the two layers; and the reader that fills a profile from a GET_PROFILE
// reply.
//
// Layers: the normal layer and the SUPER layer (while key 12 is held). Labels and screen icons of the
// SUPER layer sit at +10, keys at +12, knob slots at +8. Slot 20 of page 0 holds the profile's icon.

import { bytesToHex, hexToBytes } from './hex.js';
import { SCREEN_BYTES } from './key-screen-size.js';

export const LABEL_SLOTS = 20;
export const KEY_SLOTS = 24;
export const ROTARY_SLOTS = 16;
export const SCROLL_SLOTS = 2;
export const SCREEN_SLOTS = 20;
export const DEFAULT_DETENTS = 21;
export const PROFILE_ICON_SLOT = 20;

export const SUPER_LABEL_OFFSET = 10;
export const SUPER_KEY_OFFSET = 12;
export const SUPER_ROTARY_OFFSET = 8;

// Page numbers a profile may use. The device addresses pages from a key as 1-253 (254 and 255 mean
// previous and next), so no device has more; a reply naming a page beyond the device's own maximum, or
// beyond this, is not allowed to make the model grow.
export const MAX_DEVICE_PAGES = 253;

// Screen number 1-10 of each key index 0-11; 0: the key has no screen (key 10 and key 12).
export const LabelSlotOfKey = Object.freeze([1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 0]);

// --- IconBitmap: 72 × 40 one-bit pixels in 360 bytes; byte (y >> 3) × 72 + x, bit y & 7 (pixel work is the
// bitmap toolkit's).

export const ICON_BYTES = SCREEN_BYTES;

// The icon as 720 lower-case hexadecimal digits (the form of copies, backups and templates).
export const iconToHex = bytesToHex;

// 720 hexadecimal digits (either case) back to the 360 bytes; null for any other text.
export function iconFromHex(text) {
  if (typeof text !== 'string' || text.length !== ICON_BYTES * 2 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  return hexToBytes(text);
}

// Whether bit n of a mask is set; masks come as plain numbers that may exceed 32 bits.
export function maskHas(mask, bit) {
  const m = Number(mask);
  if (!Number.isFinite(m) || m <= 0) return false;
  return Math.floor(m / 2 ** bit) % 2 === 1;
}

// --- pages and profiles

export function emptyScroll() {
  return { detentsPerRev: DEFAULT_DETENTS, invert: false };
}

export function emptyPage() {
  return {
    labels: Array.from({ length: LABEL_SLOTS }, () => ''),
    keys: Array.from({ length: KEY_SLOTS }, () => ({ modifier: 0, keycode: 0 })),
    rotary: Array.from({ length: ROTARY_SLOTS }, () => ({ type: 0, modifier: 0, keycode: 0 })),
    scroll: Array.from({ length: SCROLL_SLOTS }, () => emptyScroll()),
    oledMask: 0,
  };
}

const FORWARDED = ['labels', 'keys', 'rotary', 'scroll', 'oledMask'];

// Makes labels, keys, rotary, scroll and oledMask of the profile read and write those of its page
// pageIdx, or of page 0 when that page does not exist. The forwarded fields are not enumerable, so the
// profile's serialised form lists only its pages. A profile that arrives with such fields of its own (an
// old form without pages) keeps them on its page 0 when it has no pages yet.
export function attachPageForwarding(profile) {
  if (!profile || typeof profile !== 'object') return profile;
  const own = {};
  for (const field of FORWARDED) {
    const d = Object.getOwnPropertyDescriptor(profile, field);
    if (d && 'value' in d && d.value !== undefined) own[field] = d.value;
  }
  if (!Array.isArray(profile.pages)) profile.pages = [];
  if (profile.pages.length === 0 && Object.keys(own).length > 0) profile.pages.push({ ...emptyPage(), ...own });
  const current = () => profile.pages[profile.pageIdx] ?? profile.pages[0];
  for (const field of FORWARDED) {
    Object.defineProperty(profile, field, {
      configurable: true,
      enumerable: false,
      get: () => current()?.[field],
      set: (value) => {
        let page = current();
        if (!page) page = profile.pages[0] = emptyPage();
        page[field] = value;
      },
    });
  }
  return profile;
}

// --- GET_PROFILE reader

function int10(text) {
  if (!/^-?\d+$/.test(text ?? '')) return null;
  return Number.parseInt(text, 10);
}

const inRange = (n, size) => n !== null && n >= 0 && n < size;

// Applies one page record; answers whether the record was of a known kind (a known record with a slot
// outside its range is taken and ignored).
function applyPageRecord(page, record) {
  const colon = record.indexOf(':');
  const kind = colon < 0 ? record : record.slice(0, colon);
  const rest = colon < 0 ? '' : record.slice(colon + 1);
  switch (kind) {
    case 'LBL': {
      const sep = rest.indexOf(':');
      const slot = int10(sep < 0 ? rest : rest.slice(0, sep));
      if (inRange(slot, LABEL_SLOTS)) page.labels[slot] = sep < 0 ? '' : rest.slice(sep + 1);
      return true;
    }
    case 'KEY': {
      const [slot, modifier, keycode] = rest.split(':').map(int10);
      if (inRange(slot, KEY_SLOTS)) page.keys[slot] = { modifier: modifier ?? 0, keycode: keycode ?? 0 };
      return true;
    }
    case 'ROT': {
      const [slot, type, modifier, keycode] = rest.split(':').map(int10);
      if (inRange(slot, ROTARY_SLOTS)) page.rotary[slot] = { type: type ?? 0, modifier: modifier ?? 0, keycode: keycode ?? 0 };
      return true;
    }
    case 'SCR': {
      const [index, detents, invert] = rest.split(':').map(int10);
      if (inRange(index, SCROLL_SLOTS)) page.scroll[index] = { detentsPerRev: detents ?? 0, invert: (invert ?? 0) !== 0 };
      return true;
    }
    case 'OLEDMASK':
      page.oledMask = int10(rest) ?? 0;
      return true;
    default:
      return false;
  }
}

const PAGE_RECORD_KINDS = /^(LBL|KEY|ROT|SCR|OLEDMASK)(:|$)/;

// Reader of one GET_PROFILE reply of profile p: `collect`(line) takes the lines of that profile (true
// when it consumed the line), `end` is the closing line, `finish`() gives the `Profile`.
//
// Pages are bounded: the PAGES record's maximum (and MAX_DEVICE_PAGES) limits the pages created, a
// record naming a page at or beyond that limit is ignored, and pages created before the PAGES record
// came are cut back to it when the reply ends.
export function profileReader(p) {
  const prefix = `PROF:${p}:`;
  const end = `${prefix}END`;
  const profile = { idx: p, name: '', pageCount: 1, maxPages: 1, pageIdx: 0, pages: [] };
  const spare = emptyPage();
  let paged = false;
  let limit = MAX_DEVICE_PAGES;

  const pageAt = (n) => {
    paged = true;
    if (n >= limit) return null;
    while (profile.pages.length <= n) profile.pages.push(emptyPage());
    return profile.pages[n];
  };

  return {
    end,
    collect(line) {
      if (typeof line !== 'string' || !line.startsWith(prefix) || line === end) return false;
      const rest = line.slice(prefix.length);
      if (rest.startsWith('NAME:')) {
        profile.name = rest.slice(5);
        return true;
      }
      if (rest.startsWith('PAGES:')) {
        const [count, max] = rest.slice(6).split(':').map(int10);
        profile.maxPages = Math.min(max > 0 ? max : 1, MAX_DEVICE_PAGES);
        limit = profile.maxPages;
        profile.pageCount = Math.min(count > 0 ? count : 1, limit);
        pageAt(profile.pageCount - 1);
        return true;
      }
      const numbered = /^P(\d+):(.*)$/s.exec(rest);
      if (numbered) {
        const record = numbered[2];
        if (!PAGE_RECORD_KINDS.test(record)) return false;
        const n = Number(numbered[1]);
        const page = Number.isSafeInteger(n) ? pageAt(n) : pageAt(Infinity);
        if (!page) return true; // a page the device cannot have: ignored
        return applyPageRecord(page, record);
      }
      return applyPageRecord(spare, rest);
    },
    finish() {
      if (!paged) {
        profile.pages = [spare];
        profile.pageCount = 1;
        profile.maxPages = 1;
      } else {
        if (profile.pages.length > limit) profile.pages.length = limit;
        if (profile.pages.length === 0) profile.pages.push(emptyPage());
      }
      return attachPageForwarding(profile);
    },
  };
}

// Reads a whole GET_PROFILE reply given as lines (up to the closing line).
export function readProfileLines(p, lines) {
  const reader = profileReader(p);
  for (const line of lines) {
    if (line === reader.end) break;
    reader.collect(line);
  }
  return reader.finish();
}

// --- slots of the two layers

const isSuper = (layer) => layer === 'super';

// `s` is the store (its menuKeyMode and menuEncoder).
// "super" for the SUPER key (index 11), "menu" for key 10 (index 9) unless key 10 is a normal key.
export function specialKeyRole(keyIndex, s) {
  if (keyIndex === 11) return 'super';
  if (keyIndex === 9 && s.menuKeyMode !== 1) return 'menu';
  return null;
}

export function labelSlotOf(keyIndex, layer) {
  const screen = LabelSlotOfKey[keyIndex] ?? 0;
  if (screen === 0) return -1;
  return screen - 1 + (isSuper(layer) ? SUPER_LABEL_OFFSET : 0);
}

export function keySlotOf(keyIndex, layer) {
  return keyIndex + (isSuper(layer) ? SUPER_KEY_OFFSET : 0);
}

export function rotarySlotOf(slot, layer) {
  return slot + (isSuper(layer) ? SUPER_ROTARY_OFFSET : 0);
}

export function scrollIndexOf(layer) {
  return isSuper(layer) ? 1 : 0;
}

export function scrollOf(page, layer) {
  const s = page?.scroll?.[scrollIndexOf(layer)];
  return s ?? emptyScroll();
}

// Knob slots the device keeps for its menu: the left knob's (0-2) or the right knob's (3-5).
export function isMenuKnobSlot(slot, s) {
  if (s.menuEncoder === 1) return slot >= 0 && slot <= 2;
  if (s.menuEncoder === 2) return slot >= 3 && slot <= 5;
  return false;
}

export function hasMenuControl(s) {
  return s.menuKeyMode !== 1 || s.menuEncoder === 1 || s.menuEncoder === 2;
}
