// A transport-free model of the keyboard's configuration and of its command handling: profiles with
// pages, labels, key maps, knob slots, scroll settings, key-screen icons, settings, device-run
// macros, the two flash byte stores, and the lines the keyboard sends on its own.
//
// Like the keyboard, it works on a RAM copy of its configuration; SAVE_STATE writes it to a separate
// flash copy and `restart()` loads the flash copy back. The byte stores (MSTORE, PSTORE) are written
// straight to flash by their END command, after their CRC check.
//
// `handle(line)` answers the reply lines of one command line, or null when the line is not part of
// the command vocabulary (the link-level device handles those itself).

import { drawKeyLabel, drawPageState } from '../../web/src/key-screen.js';

export const ICON_BYTES = 360;
export const PROFILE_ICON_SLOT = 20;
const LABEL_SLOTS = 20;
const KEY_SLOTS = 24;
const ROTARY_SLOTS = 16;
const SCREEN_SLOTS = 20;

// --- CRC-32 (reflected 0xEDB88320), four bits at a time

const NIBBLE_TABLE = (() => {
  const table = new Uint32Array(16);
  for (let n = 0; n < 16; n++) {
    let c = n;
    for (let k = 0; k < 4; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export class Crc32 {
  constructor() {
    this.crc = 0xffffffff;
  }

  byte(b) {
    let c = (this.crc ^ (b & 255)) >>> 0;
    c = (c >>> 4) ^ NIBBLE_TABLE[c & 15];
    c = (c >>> 4) ^ NIBBLE_TABLE[c & 15];
    this.crc = c >>> 0;
    return this;
  }

  bytes(list) {
    for (const b of list) this.byte(b);
    return this;
  }

  word32(value) {
    for (let i = 0; i < 4; i++) this.byte((value >>> (8 * i)) & 255);
    return this;
  }

  finish() {
    return (this.crc ^ 0xffffffff) >>> 0;
  }
}

export const crc32 = (bytes) => new Crc32().bytes(bytes).finish();
export const hex8 = (n) => (n >>> 0).toString(16).padStart(8, '0');

const utf8 = (text) => new TextEncoder().encode(String(text ?? ''));
const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

function fromHex(text) {
  if (!/^(?:[0-9a-fA-F]{2})*$/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = Number.parseInt(text.substr(i * 2, 2), 16);
  return out;
}

// --- configuration records

export function emptyDevicePage() {
  return {
    labels: Array.from({ length: LABEL_SLOTS }, () => ''),
    keys: Array.from({ length: KEY_SLOTS }, () => [0, 0]),
    rotary: Array.from({ length: ROTARY_SLOTS }, () => [0, 0, 0]),
    scroll: [[21, 0], [21, 0]],
    // icons[0..19]: screen slots; icons[20]: the profile icon (page 0 only). null: no icon.
    icons: Array.from({ length: SCREEN_SLOTS + 1 }, () => null),
  };
}

export function oledMaskOf(page, pageIndex) {
  let mask = 0;
  for (let slot = 0; slot < SCREEN_SLOTS; slot++) if (page.icons[slot]) mask |= 1 << slot;
  if (pageIndex === 0 && page.icons[PROFILE_ICON_SLOT]) mask |= 1 << PROFILE_ICON_SLOT;
  return mask >>> 0;
}

function clonePage(page) {
  return {
    labels: [...page.labels],
    keys: page.keys.map((k) => [...k]),
    rotary: page.rotary.map((r) => [...r]),
    scroll: page.scroll.map((s) => [...s]),
    icons: page.icons.map((icon) => (icon ? Uint8Array.from(icon) : null)),
  };
}

const cloneProfile = (profile) => ({ name: profile.name, pages: profile.pages.map(clonePage) });

function cloneConfig(config) {
  return {
    profiles: config.profiles.map(cloneProfile),
    activeProfile: config.activeProfile,
    settings: { ...config.settings, animSpeed: [...config.settings.animSpeed] },
    macros: config.macros.map((steps) => steps.map((s) => ({ ...s }))),
  };
}

// The profile fingerprint the keyboard reports in "HASH:P:" lines.
export function deviceProfileHash(profile) {
  const crc = new Crc32();
  const text8 = (text) => {
    const b = utf8(text).subarray(0, 8);
    crc.bytes(b);
    for (let i = b.length; i < 8; i++) crc.byte(0);
  };
  const label = (text) => {
    const b = utf8(text).subarray(0, 16);
    crc.bytes(b.subarray(0, 8));
    for (let i = b.length; i < 8; i++) crc.byte(0);
    if (b.length > 8) crc.bytes(b.subarray(8));
  };
  text8(profile.name);
  const n = Math.max(1, profile.pages.length);
  crc.byte(n);
  for (let p = 0; p < n; p++) {
    const page = profile.pages[p];
    for (const text of page.labels) label(text);
    for (const [modifier, keycode] of page.keys) crc.byte(modifier).byte(keycode);
    for (const [type, modifier, keycode] of page.rotary) crc.byte(type).byte(modifier).byte(keycode);
    for (const [detents, invert] of page.scroll) crc.byte(detents).byte(invert ? 1 : 0);
    const mask = oledMaskOf(page, p) & 0xfffff;
    crc.word32(mask);
    for (let slot = 0; slot < SCREEN_SLOTS; slot++) if (mask & (1 << slot)) crc.bytes(page.icons[slot]);
  }
  const icon = profile.pages[0].icons[PROFILE_ICON_SLOT];
  crc.byte(icon ? 1 : 0);
  if (icon) crc.bytes(icon);
  return crc.finish();
}

const DEFAULT_OPTIONS = {
  fw: '4.36',
  keys: 12,
  oleds: 10,
  namelen: 7,
  labellen: 7,
  maxProfiles: 8,
  maxPages: 4,
  maxMacros: 64,
  macroSteps: 1000, // steps a device macro may hold
  intros: 6,
  scaledAnimSpeed: true, // identification "animspeed=1"
  profiles: 1, // profiles of a fresh (factory) configuration
  mstoreMax: 8192,
  pstoreMax: 16384,
  iconLineBytes: 64, // bytes per OLEDDATA line
  pagedReplies: true, // false: GET_PROFILE in the form of a device without pages
  unsupported: [], // command names answered with null, like firmware that lacks them
  fields: {}, // extra or replaced identification fields
  clockUs: null, // the device's microsecond clock; defaults to the process clock
};

// Screen transitions the keyboard plays (and names in its "EV:SCR:GO:" lines).
export const SCREEN_TRANSITION = Object.freeze({
  CUT: 0, CROSSFADE: 1, PAGE_NEXT: 2, PAGE_PREV: 3, MENU_OPEN: 4, MENU_CLOSE: 5, PUSH: 6, POP: 7, PROFILE: 8, PICK: 9,
});
// Animation-speed group of each transition: 0 menu, 1 carousel, 2 submenu, 3 profile, 4 fade.
const TRANSITION_GROUP = { 1: 4, 2: 1, 3: 1, 4: 0, 5: 0, 6: 2, 7: 2, 8: 3, 9: 2 };
const ANIM_BASE = [200, 65, 200, 140, 100];
// Key index → screen number + 1 (0: the key has no screen).
const SCREEN_OF_KEY = [1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 10, 0];
const PAGE_STATE_MODIFIER = 252;
const MACRO_MODIFIER = 251;

const MACRO_TYPES = new Set([1, 2, 3, 4, 6]);
const FLOW_MACRO_TYPES = new Set([7, 8, 9, 10, 11, 12, 13]);
const HELP_EXITS = new Set([0, 5, 10, 30, 255]);
const DEMO_AUTOS = new Set([0, 30, 60, 300]);

const NUMBER = /^\d+$/;
const SIGNED = /^-?\d+$/;

export class KeyboardModel {
  constructor(options = {}) {
    this.options = { ...DEFAULT_OPTIONS, ...options };
    this.flash = this.factoryConfig();
    this.ram = cloneConfig(this.flash);
    this.stores = { MSTORE: this.emptyStore(this.options.mstoreMax), PSTORE: this.emptyStore(this.options.pstoreMax) };
    this.resetRuntime();
    this.log = []; // every command line handled, in order
    this.failures = []; // commands made to fail (failCommand)
    this.macroRuns = []; // device macros the keys played: {slot, steps}
    const clock = this.options.clockUs;
    this.clockUs = typeof clock === 'function' ? clock : () => Math.floor(performance.now() * 1000) >>> 0;
  }

  factoryConfig() {
    const count = Math.max(1, this.options.profiles);
    return {
      profiles: Array.from({ length: count }, (_, i) => ({ name: `Perfil${i + 1}`.slice(0, 7), pages: [emptyDevicePage()] })),
      activeProfile: 0,
      settings: {
        timeout: 5,
        menuKeyMode: 0,
        menuEncoder: 0,
        rotInvert: 0,
        haptic: 1,
        hapticLevel: 3,
        intro: 0,
        helpExit: 10,
        demoAuto: 0,
        animSpeed: this.options.scaledAnimSpeed ? [200, 65, 200, 140, 100] : [100, 100, 100, 100, 100],
        hires: 0,
        hiresPan: 0,
      },
      macros: Array.from({ length: this.options.maxMacros }, () => []),
    };
  }

  emptyStore(max) {
    return { data: new Uint8Array(0), crc: 0, max, pending: null };
  }

  resetRuntime() {
    this.runtime = {
      pageIdx: 0,
      mode: 'NORMAL',
      menuOpen: false, // the keyboard's own menu is on its screens
      superActive: false,
      helpActive: false,
      demoActive: false,
      demoBot: false,
      mirror: false,
      inverted: 0,
    };
  }

  // The whole working configuration as plain data (icons and stores as hex text), for comparing a keyboard
  // before and after an operation.
  dump() {
    const hex = (bytes) => (bytes ? toHex(bytes) : null);
    return {
      profiles: this.ram.profiles.map((p) => ({
        name: p.name,
        pages: p.pages.map((page) => ({
          labels: [...page.labels],
          keys: page.keys.map((k) => [...k]),
          rotary: page.rotary.map((r) => [...r]),
          scroll: page.scroll.map((x) => [...x]),
          icons: page.icons.map(hex),
        })),
      })),
      activeProfile: this.ram.activeProfile,
      settings: { ...this.ram.settings, animSpeed: [...this.ram.settings.animSpeed] },
      macros: this.ram.macros.map((steps) => steps.map((x) => ({ ...x }))),
      stores: Object.fromEntries(Object.entries(this.stores).map(([name, st]) => [name, { hex: toHex(st.data), crc: st.crc }])),
    };
  }

  // Power cycle: the working configuration comes back from flash.
  restart() {
    this.ram = cloneConfig(this.flash);
    for (const store of Object.values(this.stores)) store.pending = null;
    this.resetRuntime();
  }

  // --- identification

  identificationFields() {
    const o = this.options;
    return {
      fw: o.fw,
      keys: String(o.keys),
      oleds: String(o.oleds),
      namelen: String(o.namelen),
      labellen: String(o.labellen),
      maxpages: String(o.maxPages),
      maxmacros: String(o.maxMacros),
      intro: String(o.intros),
      animspeed: o.scaledAnimSpeed ? '1' : '0',
      macros: '1',
      hash: '1',
      bootsel: '1',
      picon: '1',
      hostapp: '1',
      mstore: '1',
      pstore: '1',
      mirror: '1',
      menukey: '1',
      rotinv: '1',
      menuenc: '1',
      macrotext: '1',
      games: '1',
      helpon: '1',
      help: '1',
      pagestep: '1',
      demo: '1',
      macroflow: '1',
      oledreinit: '1',
      ...o.fields,
    };
  }

  identificationLine(model = 'DALU_V4') {
    const pieces = Object.entries(this.identificationFields())
      .filter(([, v]) => v != null)
      .map(([k, v]) => `${k}=${v}`);
    return [model, ...pieces].join(':');
  }

  // --- helpers

  get profiles() {
    return this.ram.profiles;
  }

  get activeProfile() {
    return this.ram.activeProfile;
  }

  profile(p) {
    return this.ram.profiles[p] ?? null;
  }

  // The page a write for profile p lands on: the shown page of the active profile, page 0 of another.
  shownPageIndex(p) {
    return p === this.ram.activeProfile ? this.runtime.pageIdx : 0;
  }

  shownPage(p) {
    return this.ram.profiles[p].pages[this.shownPageIndex(p)];
  }

  activePage() {
    return this.shownPage(this.ram.activeProfile);
  }

  profileHashes() {
    return this.ram.profiles.map((profile) => deviceProfileHash(profile));
  }

  hasScreens() {
    return Number(this.options.oleds) !== 0;
  }

  macroTypes() {
    const flow = this.identificationFields().macroflow === '1';
    return (type) => MACRO_TYPES.has(type) || (flow && FLOW_MACRO_TYPES.has(type));
  }

  // --- command handling

  handle(line) {
    // The line's end goes, blanks at its end stay (a label may end in one).
    const text = String(line).replace(/[\r\n]+$/, '').trimStart();
    if (text.trim() === '') return null;
    const colon = text.indexOf(':');
    const name = colon < 0 ? text : text.slice(0, colon);
    const rest = colon < 0 ? '' : text.slice(colon + 1);
    const handler = COMMANDS[name];
    if (!handler || this.options.unsupported.includes(name)) return null;
    this.log.push(text);
    const failure = this.failures.find((f) => f.name === name && rest.startsWith(f.prefix));
    if (failure) {
      if (failure.times !== Infinity && --failure.times <= 0) this.failures.splice(this.failures.indexOf(failure), 1);
      return [`ERR:${failure.reason}`];
    }
    const before = { profile: this.ram.activeProfile, page: this.runtime.pageIdx };
    const reply = handler.call(this, rest, text);
    if (!this.runtime.mirror || !reply || reply.some((l) => l.startsWith('ERR:'))) return reply;
    const kind = this.screenChangeOf(name, rest, before);
    return kind === null ? reply : [...reply, ...this.streamScreens(kind)];
  }

  // --- key screens

  // The transition the keyboard plays after a command, or null when its screens do not change.
  screenChangeOf(name, rest, before) {
    const T = SCREEN_TRANSITION;
    switch (name) {
      case 'MIRROR':
        return rest === '1' ? T.CUT : null;
      case 'SET_PROFILE':
        return before.profile === this.ram.activeProfile ? T.CROSSFADE : T.PROFILE;
      case 'SET_PAGE':
        return this.pageTransition(before.page, this.runtime.pageIdx);
      case 'SET_LABEL':
      case 'SET_KEYMAP':
      case 'OLED_CLEAR':
      case 'RESET_DEFAULTS':
      case 'SET_NAME':
        return T.CROSSFADE;
      case 'OLED_CHUNK': {
        const [, , offset, hex] = rest.split(':');
        return Number(offset) + (hex?.length ?? 0) / 2 >= ICON_BYTES ? T.CROSSFADE : null;
      }
      default:
        return null;
    }
  }

  pageTransition(from, to) {
    if (from === to) return SCREEN_TRANSITION.CROSSFADE;
    const count = this.ram.profiles[this.ram.activeProfile].pages.length;
    if (count > 1 && to === (from + 1) % count) return SCREEN_TRANSITION.PAGE_NEXT;
    if (count > 1 && from === (to + 1) % count) return SCREEN_TRANSITION.PAGE_PREV;
    return to > from ? SCREEN_TRANSITION.PAGE_NEXT : SCREEN_TRANSITION.PAGE_PREV;
  }

  // The ten key screens as the keyboard draws them now (SUPER layer while the SUPER key is held).
  screenPictures() {
    const p = this.ram.activeProfile;
    const profile = this.ram.profiles[p];
    const page = this.shownPage(p);
    const layer = this.runtime.superActive ? 1 : 0;
    const big = this.identificationFields().help === '1';
    const pictures = [];
    SCREEN_OF_KEY.forEach((v, key) => {
      if (!v) return;
      const slot = v - 1 + layer * 10;
      const [modifier] = page.keys[key + layer * 12];
      if (modifier === PAGE_STATE_MODIFIER) {
        const count = profile.pages.length;
        const n = this.runtime.pageIdx;
        pictures[v - 1] = drawPageState(n, count, `Página ${n + 1} de ${count}`);
      } else if (page.icons[slot]) {
        pictures[v - 1] = Uint8Array.from(page.icons[slot]);
      } else {
        pictures[v - 1] = drawKeyLabel(profile.name, page.labels[slot], big);
      }
    });
    return pictures;
  }

  // The speed field of a "go" line for a transition: 1000 is the natural speed.
  transitionSpeed(kind) {
    const group = TRANSITION_GROUP[kind];
    if (group === undefined) return 1000;
    const value = this.ram.settings.animSpeed[group];
    return this.options.scaledAnimSpeed ? value * 10 : Math.round((ANIM_BASE[group] * value) / 10);
  }

  // The lines of one streamed change: each screen's picture, then the transition to play. Nothing while the
  // host has not asked for the screens (MIRROR:1).
  streamScreens(kind = SCREEN_TRANSITION.CROSSFADE, pick = 4) {
    if (!this.runtime.mirror) return [];
    const lines = this.screenPictures().map((pic, n) => `EV:SCR:${n}:${toHex(pic)}`);
    lines.push(`EV:SCR:GO:${kind}:${this.transitionSpeed(kind)}:${pick}`);
    return lines;
  }

  // Numeric arguments: answers the numbers, or null when one is missing or not a number.
  static numbers(rest, count, pattern = NUMBER) {
    const parts = rest === '' ? [] : rest.split(':');
    if (parts.length !== count || !parts.every((p) => pattern.test(p))) return null;
    return parts.map(Number);
  }

  // A test makes a command fail: every line of that command whose arguments begin with `prefix` answers
  // "ERR:<reason>" (`times` lines, or all of them) without changing anything.
  failCommand(name, prefix = '', { reason = 'TEST', times = Infinity } = {}) {
    this.failures.push({ name, prefix: String(prefix), reason, times });
  }

  clearFailures() {
    this.failures = [];
  }

  // --- lines the keyboard sends on its own

  keyEvent(key, pressed) {
    const lines = [`KEY_EV:${key}:${pressed ? 1 : 0}:${this.clockUs() >>> 0}`];
    // A key bound to macro n (modifier 251) plays slot n itself when the slot holds steps; otherwise the PC
    // runs it ("MACRO:<n>").
    const action = pressed ? this.activePage().keys[key - 1 + (this.runtime.superActive ? 12 : 0)] : null;
    if (action && action[0] === MACRO_MODIFIER) {
      const steps = this.ram.macros[action[1]];
      if (steps?.length) this.macroRuns.push({ slot: action[1], steps: steps.map((x) => ({ ...x })) });
      else lines.push(`MACRO:${action[1]}`);
    }
    if (key === 12 && this.runtime.superActive !== !!pressed) {
      this.runtime.superActive = !!pressed;
      lines.push(...this.streamScreens(pressed ? SCREEN_TRANSITION.MENU_OPEN : SCREEN_TRANSITION.MENU_CLOSE));
    }
    const screen = SCREEN_OF_KEY[key - 1];
    if (this.runtime.mirror && screen) {
      const bit = 1 << (screen - 1);
      this.runtime.inverted = pressed ? this.runtime.inverted | bit : this.runtime.inverted & ~bit;
      lines.push(`EV:INV:${this.runtime.inverted}`);
    }
    return lines;
  }

  knobTurn(knob, delta) {
    return [`ENC:${knob}:${delta}`];
  }

  knobPress(knob, pressed) {
    return [`ENC_SW:${knob}:${pressed ? 1 : 0}`];
  }

  wheelTurn(delta, angle) {
    return [angle === undefined ? `WHEEL:${delta}` : `WHEEL:${delta}:${angle}`];
  }

  // The user changes profile on the keyboard itself.
  userSelectProfile(p) {
    if (!this.profile(p)) return [];
    const changed = this.ram.activeProfile !== p;
    this.ram.activeProfile = p;
    this.runtime.pageIdx = 0;
    return [`PROFILE:OK:${p}`, this.contextLine(), ...this.streamScreens(changed ? SCREEN_TRANSITION.PROFILE : SCREEN_TRANSITION.CROSSFADE)];
  }

  // The user changes page on the keyboard itself.
  userSelectPage(page) {
    const profile = this.profile(this.ram.activeProfile);
    if (page < 0 || page >= profile.pages.length) return [];
    const from = this.runtime.pageIdx;
    this.runtime.pageIdx = page;
    return [this.contextLine(), ...this.streamScreens(this.pageTransition(from, page))];
  }

  contextLine() {
    const p = this.ram.activeProfile;
    return `EV:CTX:${p}:${this.runtime.pageIdx}:${this.ram.profiles[p].pages.length}`;
  }

  userHelp(on) {
    this.runtime.helpActive = !!on;
    return [`EV:HELP:${on ? 1 : 0}`];
  }

  // state: "0", "1", "2" (touched) or "JUEGO".
  demoEvent(state) {
    this.runtime.demoActive = String(state) !== '0';
    return [`EV:DEMO:${state}`];
  }

  // The user opens or closes the keyboard's own menu; while it is open neither the games nor a demo start.
  userMenu(open) {
    this.runtime.menuOpen = !!open;
    return [];
  }

  modeEvent(mode) {
    this.runtime.mode = mode;
    return [`MODE:${mode}`];
  }

  gameOpen() {
    return ['GAME:OPEN'];
  }

  pcMacro(n) {
    return [`MACRO:${n}`];
  }

  // An icon lost from flash: the keyboard drops it and warns.
  iconErased(p, page, slot) {
    const target = this.ram.profiles[p]?.pages[page];
    if (target) target.icons[slot] = null;
    const saved = this.flash.profiles[p]?.pages[page];
    if (saved) saved.icons[slot] = null;
    return [`EV:WARN:OLED:${p}:${page}:${slot}`];
  }

  screenLine(slot, bytes) {
    return [`EV:SCR:${slot}:${toHex(bytes)}`];
  }

  // A game frame was shown: its acknowledgement, or the games mode being off.
  frameShown(seq) {
    if (this.runtime.mode !== 'GAME') return ['ERR:GAME_OFF'];
    return [`GAME:SHOWN:${seq}:${this.clockUs() >>> 0}`];
  }
}

// One handler per command name; each answers a list of reply lines.
const COMMANDS = {
  // --- settings

  SET_PROFILE(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !this.profile(n[0])) return ['ERR:PROFILE:RANGE'];
    this.ram.activeProfile = n[0];
    this.runtime.pageIdx = 0;
    return [`PROFILE:OK:${n[0]}`];
  },

  SET_TIMEOUT(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || n[0] > 255) return ['ERR:RANGE'];
    this.ram.settings.timeout = n[0];
    return [`TIMEOUT:OK:${n[0]}`];
  },

  SET_MENUKEY(rest) {
    return setSetting.call(this, rest, 'menuKeyMode', 1, 'MENUKEY');
  },

  SET_MENUENC(rest) {
    return setSetting.call(this, rest, 'menuEncoder', 2, 'MENUENC');
  },

  SET_ROTINV(rest) {
    return setSetting.call(this, rest, 'rotInvert', 7, 'ROTINV');
  },

  SET_HAPTIC(rest) {
    return setSetting.call(this, rest, 'haptic', 3, 'HAPTIC');
  },

  SET_HAPLEVEL(rest) {
    return setSetting.call(this, rest, 'hapticLevel', 3, 'HAPLEVEL');
  },

  SET_ANIMSPEED(rest) {
    const n = KeyboardModel.numbers(rest, 2);
    const [low, high] = this.options.scaledAnimSpeed ? [25, 255] : [50, 150];
    if (!n || n[0] > 4 || n[1] < low || n[1] > high) return ['ERR:RANGE'];
    this.ram.settings.animSpeed[n[0]] = n[1];
    return [`ANIMSPEED:OK:${n[0]}:${n[1]}`];
  },

  SET_INTRO(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || n[0] > this.options.intros) return ['ERR:INTRO:RANGE'];
    this.ram.settings.intro = n[0];
    return [`INTRO:OK:${n[0]}`];
  },

  PLAY_INTRO(rest) {
    return rest === '' ? ['INTRO:PLAY:OK'] : ['ERR:ARGS'];
  },

  SET_HELP(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !HELP_EXITS.has(n[0])) return ['ERR:HELP:RANGE'];
    this.ram.settings.helpExit = n[0];
    return [`HELP:OK:${n[0]}`];
  },

  HELP_ON(rest) {
    if (rest !== '0' && rest !== '1') return ['ERR:HELP:RANGE'];
    this.runtime.helpActive = rest === '1';
    return [`HELP:ON:${rest}`];
  },

  SET_DEMO(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !DEMO_AUTOS.has(n[0])) return ['ERR:DEMO:RANGE'];
    this.ram.settings.demoAuto = n[0];
    return [`DEMO:AUTO:${n[0]}`];
  },

  DEMO(rest) {
    if (rest === 'BOT:0' || rest === 'BOT:1') {
      this.runtime.demoBot = rest === 'BOT:1';
      return [`DEMO:BOT:OK:${rest.slice(4)}`];
    }
    if (rest !== '0' && rest !== '1') return ['ERR:DEMO:RANGE'];
    if (rest === '1' && this.runtime.menuOpen) return ['ERR:DEMO_BUSY'];
    const wasRunning = this.runtime.demoActive;
    this.runtime.demoActive = rest === '1';
    // Stopping a running demo is also announced as the device's own event.
    return rest === '0' && wasRunning ? [`DEMO:OK:${rest}`, 'EV:DEMO:0'] : [`DEMO:OK:${rest}`];
  },

  OLED_REINIT() {
    if (!this.hasScreens()) return ['ERR:OLED_REINIT'];
    const count = Number(this.options.oleds);
    return [`OLED_REINIT:OK:${Array.from({ length: count }, () => 1).join(',')}:${count}`];
  },

  SAVE_STATE() {
    this.flash = cloneConfig(this.ram);
    return ['SAVE:OK'];
  },

  RESET_DEFAULTS() {
    this.ram = this.factoryConfig();
    this.resetRuntime();
    return ['RESET:OK'];
  },

  // --- profiles and pages

  ADD_PROFILE(rest) {
    if (rest !== '') return ['ERR:ARGS'];
    const list = this.ram.profiles;
    if (list.length >= this.options.maxProfiles) return ['ERR:MAX'];
    list.push({ name: `Perfil${list.length + 1}`.slice(0, 7), pages: [emptyDevicePage()] });
    return [`PROFILE:ADDED:${list.length - 1}`];
  },

  DUP_PROFILE(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !this.profile(n[0])) return ['ERR:RANGE'];
    const list = this.ram.profiles;
    if (list.length >= this.options.maxProfiles) return ['ERR:MAX'];
    list.push(cloneProfile(list[n[0]]));
    return [`PROFILE:ADDED:${list.length - 1}`];
  },

  DEL_PROFILE(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !this.profile(n[0])) return ['ERR:RANGE'];
    const list = this.ram.profiles;
    if (list.length === 1) return ['ERR:LAST'];
    list.splice(n[0], 1);
    if (this.ram.activeProfile === n[0]) {
      this.ram.activeProfile = Math.min(n[0], list.length - 1);
      this.runtime.pageIdx = 0;
    } else if (this.ram.activeProfile > n[0]) {
      this.ram.activeProfile -= 1;
    }
    return [`PROFILE:DELETED:${n[0]}`];
  },

  SET_NAME(rest) {
    const sep = rest.indexOf(':');
    const p = sep < 0 ? '' : rest.slice(0, sep);
    if (!NUMBER.test(p) || !this.profile(Number(p))) return ['ERR:RANGE'];
    this.profile(Number(p)).name = rest.slice(sep + 1);
    return [`NAME:OK:${p}`];
  },

  SET_PAGE(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    const pages = this.profile(this.ram.activeProfile).pages;
    if (!n || n[0] >= pages.length) return ['ERR:RANGE'];
    this.runtime.pageIdx = n[0];
    return [`PAGE:OK:${n[0]}`];
  },

  ADD_PAGE(rest) {
    const n = KeyboardModel.numbers(rest, 2);
    if (!n || !this.profile(n[0]) || n[1] > 1) return ['ERR:RANGE'];
    const profile = this.profile(n[0]);
    if (profile.pages.length >= this.options.maxPages) return ['ERR:MAX'];
    const page = n[1] === 1 ? clonePage(this.shownPage(n[0])) : emptyDevicePage();
    page.icons[PROFILE_ICON_SLOT] = null;
    profile.pages.push(page);
    return [`PAGE:ADDED:${n[0]}:${profile.pages.length - 1}`];
  },

  DEL_PAGE(rest) {
    const n = KeyboardModel.numbers(rest, 2);
    if (!n || !this.profile(n[0])) return ['ERR:RANGE'];
    const profile = this.profile(n[0]);
    if (n[1] >= profile.pages.length) return ['ERR:RANGE'];
    if (profile.pages.length === 1) return ['ERR:LAST'];
    const profileIcon = profile.pages[0].icons[PROFILE_ICON_SLOT];
    profile.pages.splice(n[1], 1);
    profile.pages[0].icons[PROFILE_ICON_SLOT] = profileIcon;
    if (n[0] === this.ram.activeProfile && this.runtime.pageIdx >= profile.pages.length) {
      this.runtime.pageIdx = profile.pages.length - 1;
    }
    return [`PAGE:DELETED:${n[0]}:${n[1]}`];
  },

  // --- writes to the page shown

  SET_LABEL(rest) {
    const m = /^(\d+):(\d+):(.*)$/s.exec(rest);
    if (!m || !this.profile(Number(m[1])) || Number(m[2]) >= LABEL_SLOTS) return ['ERR:RANGE'];
    this.shownPage(Number(m[1])).labels[Number(m[2])] = m[3];
    return [`LABEL:OK:${m[1]}:${m[2]}`];
  },

  SET_KEYMAP(rest) {
    const n = KeyboardModel.numbers(rest, 4);
    if (!n || !this.profile(n[0]) || n[1] >= KEY_SLOTS || n[2] > 255 || n[3] > 255) return ['ERR:RANGE'];
    this.shownPage(n[0]).keys[n[1]] = [n[2], n[3]];
    return [`KEYMAP:OK:${n[0]}:${n[1]}`];
  },

  SET_ROTARY(rest) {
    const n = KeyboardModel.numbers(rest, 5);
    if (!n || !this.profile(n[0]) || n[1] >= ROTARY_SLOTS || n[2] > 7 || n[3] > 255 || n[4] > 255) return ['ERR:RANGE'];
    this.shownPage(n[0]).rotary[n[1]] = [n[2], n[3], n[4]];
    return [`ROTARY:OK:${n[0]}:${n[1]}`];
  },

  SET_PSCROLL(rest) {
    const n = KeyboardModel.numbers(rest, 4);
    if (!n || !this.profile(n[0]) || n[1] > 1 || n[2] < 1 || n[2] > 255 || n[3] > 1) return ['ERR:RANGE'];
    this.shownPage(n[0]).scroll[n[1]] = [n[2], n[3]];
    return [`PSCROLL:OK:${n[0]}:${n[1]}:${n[2]}:${n[3]}`];
  },

  // --- key-screen icons

  OLED_CHUNK(rest) {
    const parts = rest.split(':');
    const [p, slot, offset] = parts.slice(0, 3).map(Number);
    const where = `${parts[0]}:${parts[1]}:${parts[2]}`;
    if (parts.length !== 4 || !parts.slice(0, 3).every((x) => NUMBER.test(x))) return [`ERR:OLED_CHUNK:${where}:ARGS`];
    if (!this.hasScreens()) return [`ERR:OLED_CHUNK:${where}:NOSCREEN`];
    const data = fromHex(parts[3]);
    if (!data || data.length > 90) return [`ERR:OLED_CHUNK:${where}:HEX`];
    if (!this.profile(p) || slot > PROFILE_ICON_SLOT || offset >= ICON_BYTES) return [`ERR:OLED_CHUNK:${where}:RANGE`];
    const page = slot === PROFILE_ICON_SLOT ? this.profile(p).pages[0] : this.shownPage(p);
    const icon = page.icons[slot] ?? (page.icons[slot] = new Uint8Array(ICON_BYTES));
    const written = Math.min(data.length, ICON_BYTES - offset);
    icon.set(data.subarray(0, written), offset);
    return [`OLED:OK:${p}:${slot}:${offset}:${written}`];
  },

  OLED_CLEAR(rest) {
    const n = KeyboardModel.numbers(rest, 2);
    if (!n || !this.profile(n[0]) || n[1] > PROFILE_ICON_SLOT) return ['ERR:RANGE'];
    const page = n[1] === PROFILE_ICON_SLOT ? this.profile(n[0]).pages[0] : this.shownPage(n[0]);
    page.icons[n[1]] = null;
    return [`OLED:CLEARED:${n[0]}:${n[1]}`];
  },

  GET_OLED(rest) {
    const n = KeyboardModel.numbers(rest, 2);
    if (!n || !this.profile(n[0]) || n[1] > PROFILE_ICON_SLOT) return ['ERR:RANGE'];
    const page = n[1] === PROFILE_ICON_SLOT ? this.profile(n[0]).pages[0] : this.shownPage(n[0]);
    return iconLines.call(this, `OLEDDATA:${n[0]}:${n[1]}:`, page.icons[n[1]]);
  },

  GET_OLED_PG(rest) {
    const n = KeyboardModel.numbers(rest, 3);
    if (!n || !this.profile(n[0]) || n[2] > PROFILE_ICON_SLOT) return ['ERR:RANGE'];
    const page = this.profile(n[0]).pages[n[1]];
    if (!page || (n[2] === PROFILE_ICON_SLOT && n[1] !== 0)) return ['ERR:RANGE'];
    return iconLines.call(this, `OLEDDATA:${n[0]}:P${n[1]}:${n[2]}:`, page.icons[n[2]]);
  },

  // --- whole-state reads

  GET_STATE() {
    const s = this.ram.settings;
    const r = this.runtime;
    const active = this.profile(this.ram.activeProfile);
    const [detents, invert] = this.activePage().scroll[r.superActive ? 1 : 0];
    return [
      `STATE:PROFILE:${this.ram.activeProfile}`,
      `STATE:PROFILES:${this.ram.profiles.length}:${this.options.maxProfiles}`,
      `STATE:TIMEOUT:${s.timeout}`,
      `STATE:MENUKEY:${s.menuKeyMode}`,
      `STATE:ROTINV:${s.rotInvert}`,
      `STATE:HAPTIC:${s.haptic}`,
      `STATE:HAPLEVEL:${s.hapticLevel}`,
      `STATE:MENUENC:${s.menuEncoder}`,
      `STATE:INTRO:${s.intro}`,
      `STATE:HELP:${s.helpExit}:${r.helpActive ? 1 : 0}`,
      `STATE:DEMO:${s.demoAuto}:${r.demoActive ? 1 : 0}`,
      `STATE:ANIMSPEED:${s.animSpeed.join(':')}`,
      `STATE:MODE:${r.mode}`,
      `STATE:SUPER:${r.superActive ? 1 : 0}`,
      `STATE:PAGE:${r.pageIdx}:${active.pages.length}:${this.options.maxPages}`,
      `SCROLL:OK:${detents}:${invert}:${s.hires}:${s.hiresPan}`,
      'STATE:END',
    ];
  },

  GET_HASH() {
    const hashes = this.profileHashes();
    const all = new Crc32();
    for (const h of hashes) all.word32(h);
    return [
      `HASH:PROFILES:${hashes.length}`,
      ...hashes.map((h, i) => `HASH:P:${i}:${hex8(h)}`),
      `HASH:ALL:${hex8(all.finish())}`,
      'HASH:END',
    ];
  },

  GET_PROFILE(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !this.profile(n[0])) return ['ERR:RANGE'];
    const p = n[0];
    const profile = this.profile(p);
    const paged = this.options.pagedReplies;
    const out = [`PROF:${p}:NAME:${profile.name}`];
    if (paged) out.push(`PROF:${p}:PAGES:${profile.pages.length}:${this.options.maxPages}`);
    const pages = paged ? profile.pages : profile.pages.slice(0, 1);
    pages.forEach((page, index) => {
      const pre = paged ? `PROF:${p}:P${index}:` : `PROF:${p}:`;
      page.labels.forEach((text, slot) => out.push(`${pre}LBL:${slot}:${text}`));
      page.keys.forEach(([m, k], slot) => out.push(`${pre}KEY:${slot}:${m}:${k}`));
      page.rotary.forEach(([t, m, k], slot) => out.push(`${pre}ROT:${slot}:${t}:${m}:${k}`));
      page.scroll.forEach(([d, inv], i) => out.push(`${pre}SCR:${i}:${d}:${inv}`));
      out.push(`${pre}OLEDMASK:${oledMaskOf(page, index)}`);
    });
    out.push(`PROF:${p}:END`);
    return out;
  },

  // --- device-run macros

  SET_MACRO_STEP(rest) {
    const parts = rest.split(':');
    const pattern = [NUMBER, NUMBER, NUMBER, SIGNED, SIGNED, NUMBER, NUMBER];
    if (parts.length !== 7 || !parts.every((x, i) => pattern[i].test(x))) return ['ERR:ARGS'];
    const [m, step, type, a, b, repeat, gap] = parts.map(Number);
    const steps = this.ram.macros[m];
    if (!steps) return ['ERR:RANGE'];
    if (step >= this.options.macroSteps) return ['ERR:FULL'];
    if (step > steps.length || !this.macroTypes()(type) || repeat < 1 || repeat > 255 || gap > 32767) return ['ERR:RANGE'];
    steps[step] = { type, a, b, repeat, gap };
    return [`MACRO:OK:${m}:${step}`];
  },

  MACRO_TRUNC(rest) {
    const n = KeyboardModel.numbers(rest, 2);
    if (!n || !this.ram.macros[n[0]]) return ['ERR:RANGE'];
    this.ram.macros[n[0]].length = Math.min(this.ram.macros[n[0]].length, n[1]);
    return [`MACRO:TRUNC:OK:${n[0]}:${n[1]}`];
  },

  MACRO_CLEAR(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !this.ram.macros[n[0]]) return ['ERR:RANGE'];
    this.ram.macros[n[0]] = [];
    return [`MACRO:CLEARED:${n[0]}`];
  },

  GET_MACRO(rest) {
    const n = KeyboardModel.numbers(rest, 1);
    if (!n || !this.ram.macros[n[0]]) return ['ERR:RANGE'];
    const m = n[0];
    return [
      ...this.ram.macros[m].map((s, i) => `MACRO:${m}:STEP:${i}:${s.type}:${s.a}:${s.b}:${s.repeat}:${s.gap}`),
      `MACRO:${m}:END`,
    ];
  },

  // --- flash byte stores

  MSTORE_INFO(rest) {
    return storeInfo.call(this, 'MSTORE', rest);
  },
  PSTORE_INFO(rest) {
    return storeInfo.call(this, 'PSTORE', rest);
  },
  MSTORE_GET(rest) {
    return storeGet.call(this, 'MSTORE', rest);
  },
  PSTORE_GET(rest) {
    return storeGet.call(this, 'PSTORE', rest);
  },
  MSTORE_BEGIN(rest) {
    return storeBegin.call(this, 'MSTORE', rest);
  },
  PSTORE_BEGIN(rest) {
    return storeBegin.call(this, 'PSTORE', rest);
  },
  MSTORE_DATA(rest) {
    return storeData.call(this, 'MSTORE', rest);
  },
  PSTORE_DATA(rest) {
    return storeData.call(this, 'PSTORE', rest);
  },
  MSTORE_END(rest) {
    return storeEnd.call(this, 'MSTORE', rest);
  },
  PSTORE_END(rest) {
    return storeEnd.call(this, 'PSTORE', rest);
  },

  // --- mirror and games

  MIRROR(rest) {
    if (rest !== '0' && rest !== '1') return ['ERR:RANGE'];
    this.runtime.mirror = rest === '1';
    return [`MIRROR:OK:${rest}`];
  },

  GAME(rest) {
    if (rest === '1' || rest === '1:AUTO') {
      if (this.identificationFields().games !== '1') return ['ERR:GAME:UNSUPPORTED'];
      if (this.runtime.menuOpen) return ['ERR:GAME_BUSY'];
      this.runtime.mode = 'GAME';
      return ['GAME:OK:1'];
    }
    if (rest === '0') {
      this.runtime.mode = 'NORMAL';
      return ['GAME:OK:0'];
    }
    return ['ERR:GAME:ARGS'];
  },

  GAME_SHOW() {
    return [];
  },
};

function setSetting(rest, field, max, errName) {
  const n = KeyboardModel.numbers(rest, 1);
  if (!n || n[0] > max) return [`ERR:${errName}:RANGE`];
  this.ram.settings[field] = n[0];
  return [`${errName}:OK:${n[0]}`];
}

function iconLines(prefix, icon) {
  if (!icon) return [`${prefix}NONE`];
  const out = [];
  const step = this.options.iconLineBytes;
  for (let offset = 0; offset < ICON_BYTES; offset += step) {
    out.push(`${prefix}${offset}:${toHex(icon.subarray(offset, offset + step))}`);
  }
  out.push(`${prefix}END`);
  return out;
}

function storeInfo(name, rest) {
  if (rest !== '') return ['ERR:ARGS'];
  const s = this.stores[name];
  return [`${name}:INFO:${s.data.length}:${s.crc.toString(16)}:${s.max}`];
}

function storeGet(name, rest) {
  const n = KeyboardModel.numbers(rest, 2);
  const s = this.stores[name];
  if (!n || n[0] > s.data.length) return ['ERR:RANGE'];
  return [`${name}:DATA:${n[0]}:${toHex(s.data.subarray(n[0], n[0] + n[1]))}`];
}

function storeBegin(name, rest) {
  const parts = rest.split(':');
  if (parts.length !== 2 || !NUMBER.test(parts[0]) || !/^[0-9a-fA-F]{1,8}$/.test(parts[1])) return ['ERR:ARGS'];
  const s = this.stores[name];
  const length = Number(parts[0]);
  if (length > s.max) return ['ERR:FULL'];
  s.pending = { length, crc: Number.parseInt(parts[1], 16) >>> 0, data: new Uint8Array(length) };
  return [`${name}:READY`];
}

function storeData(name, rest) {
  const s = this.stores[name];
  if (!s.pending) return ['ERR:NOBEGIN'];
  const parts = rest.split(':');
  if (parts.length !== 2 || !NUMBER.test(parts[0])) return ['ERR:ARGS'];
  const data = fromHex(parts[1]);
  if (!data) return ['ERR:HEX'];
  const offset = Number(parts[0]);
  if (offset + data.length > s.pending.length) return ['ERR:RANGE'];
  s.pending.data.set(data, offset);
  return [`${name}:ACK:${offset}:${data.length}`];
}

function storeEnd(name, rest) {
  if (rest !== '') return ['ERR:ARGS'];
  const s = this.stores[name];
  if (!s.pending) return ['ERR:NOBEGIN'];
  const { data, crc } = s.pending;
  s.pending = null;
  if (crc32(data) !== crc) return ['ERR:CRC'];
  s.data = data;
  s.crc = crc;
  return [`${name}:OK:${data.length}:${crc.toString(16)}`];
}
