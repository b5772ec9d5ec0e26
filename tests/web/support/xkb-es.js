// The Spanish layout as Debian's xkb-data describes it (symbols/pc under symbols/es, the basic variant a Linux
// desktop sets up by default, with the sections they include resolved), read from the installed files: key name → keysym names by level, and keysym
// name → character from X11/keysymdef.h. Answers null when the files are not installed. Also the compose table
// of the Spanish UTF-8 locale: what two keys in a row (a dead key, then another) type.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const SYMBOLS = '/usr/share/X11/xkb/symbols';
const KEYSYMDEF = '/usr/include/X11/keysymdef.h';

function sections(file) {
  const text = readFileSync(join(SYMBOLS, file), 'utf8').replace(/\/\/.*$/gm, '');
  const out = new Map();
  const re = /(default\s+)?[\w\s]*?xkb_symbols\s+"([^"]+)"\s*\{/g;
  let m;
  let fallback = null;
  while ((m = re.exec(text))) {
    let depth = 1;
    let i = re.lastIndex;
    while (depth && i < text.length) {
      if (text[i] === '{') depth++;
      else if (text[i] === '}') depth--;
      i++;
    }
    const body = text.slice(re.lastIndex, i - 1);
    out.set(m[2], body);
    if (m[1] && !out.has('')) out.set('', body);
    fallback = fallback ?? body;
  }
  if (!out.has('') && fallback !== null) out.set('', fallback);
  return out;
}

function resolve(layout, keys = new Map()) {
  const [, file, section = ''] = /^([\w-]+)(?:\(([\w-]+)\))?$/.exec(layout);
  const body = sections(file).get(section);
  if (body === undefined) throw new Error(`no section ${layout}`);
  const re = /include\s+"([^"]+)"|key\s+<(\w+)>\s*\{[^[]*\[([^\]]*)\]/g;
  let m;
  while ((m = re.exec(body))) {
    if (m[1]) {
      for (const part of m[1].split('+')) resolve(part, keys);
      continue;
    }
    const levels = m[3].split(',').map((s) => s.trim());
    const held = keys.get(m[2]) ?? [];
    levels.forEach((sym, i) => {
      if (sym && sym !== 'NoSymbol') held[i] = sym;
    });
    keys.set(m[2], held);
  }
  return keys;
}

function keysymChars() {
  const map = new Map();
  for (const line of readFileSync(KEYSYMDEF, 'utf8').split('\n')) {
    const m = /^#define XK_(\w+)\s+0x([0-9a-f]+)\s*(?:\/\*\s*U\+([0-9A-F]+))?/.exec(line);
    if (!m) continue;
    const code = Number.parseInt(m[2], 16);
    if (m[3]) map.set(m[1], String.fromCodePoint(Number.parseInt(m[3], 16)));
    else if (code >= 0x20 && code <= 0xff) map.set(m[1], String.fromCodePoint(code));
  }
  return map;
}

export function spanishLayout() {
  if (!existsSync(join(SYMBOLS, 'es')) || !existsSync(KEYSYMDEF)) return null;
  const keys = resolve('es(basic)', resolve('pc'));
  const chars = keysymChars();
  const charOf = (sym) => {
    if (!sym) return null;
    if (/^U[0-9A-Fa-f]{4,6}$/.test(sym)) return String.fromCodePoint(Number.parseInt(sym.slice(1), 16));
    if (sym === 'Tab') return '\t';
    if (sym === 'Return') return '\n';
    return chars.get(sym) ?? null;
  };
  return { keys, charOf };
}

// HID keyboard usage → xkb key name (ISO keyboard).
export const XKB_KEY_OF_USAGE = (() => {
  const map = new Map();
  const letters = { a: 'AC01', b: 'AB05', c: 'AB03', d: 'AC03', e: 'AD03', f: 'AC04', g: 'AC05', h: 'AC06', i: 'AD08', j: 'AC07', k: 'AC08', l: 'AC09', m: 'AB07', n: 'AB06', o: 'AD09', p: 'AD10', q: 'AD01', r: 'AD04', s: 'AC02', t: 'AD05', u: 'AD07', v: 'AB04', w: 'AD02', x: 'AB02', y: 'AD06', z: 'AB01' };
  for (const [ch, name] of Object.entries(letters)) map.set(4 + ch.charCodeAt(0) - 97, name);
  for (let d = 0; d < 10; d++) map.set(30 + d, `AE${String(d + 1).padStart(2, '0')}`);
  Object.entries({ 40: 'RTRN', 43: 'TAB', 44: 'SPCE', 45: 'AE11', 46: 'AE12', 47: 'AD11', 48: 'AD12', 49: 'BKSL', 51: 'AC10', 52: 'AC11', 53: 'TLDE', 54: 'AB08', 55: 'AB09', 56: 'AB10', 100: 'LSGT' })
    .forEach(([usage, name]) => map.set(Number(usage), name));
  return map;
})();

// The two-key sequences of libX11's compose table for the Spanish UTF-8 locale: "first second" (keysym names)
// → the text typed. Answers null when the table is not installed.
const LOCALE_DIR = '/usr/share/X11/locale';

export function composePairs(locale = 'es_ES.UTF-8') {
  const dir = join(LOCALE_DIR, 'compose.dir');
  if (!existsSync(dir)) return null;
  const line = readFileSync(dir, 'utf8').split('\n').find((l) => l.trim().split(/\s+/)[1] === locale);
  const file = line ? join(LOCALE_DIR, line.trim().split(/\s+/)[0].replace(/:$/, '')) : null;
  if (!file || !existsSync(file)) return null;
  const pairs = new Map();
  for (const row of readFileSync(file, 'utf8').split('\n')) {
    const m = /^<(\w+)>\s*<(\w+)>\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(row);
    if (m && !pairs.has(`${m[1]} ${m[2]}`)) pairs.set(`${m[1]} ${m[2]}`, m[3].replace(/\\(.)/g, '$1'));
  }
  return pairs;
}
