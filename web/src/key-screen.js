// Key screens drawn as the keyboard draws them when a key has no uploaded icon: the label as text in one of two
// fonts on one or two lines (with Spanish hyphenation), a built-in icon chosen by the label, the profile screen and
// the page-state screen. Every operation writes into a 360-byte key-screen buffer (72×40 pixels, byte
// (y >> 3) × 72 + x, bit y & 7) and returns it; a fresh zeroed buffer is used when none is given.
import { SmallFont, BigFont, AccentFallback } from './key-screen-fonts.js';
import { SmallIcons, BigIcons, BuiltinIconNames, DOT_ON, DOT_OFF } from './key-screen-icons.js';
import { findLabelIcon, findProfileIcon, catalogIcon, catalogCaption } from './label-icons.js';
import { SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BYTES } from './key-screen-size.js';

export { findLabelIcon, findProfileIcon };

export { SCREEN_WIDTH, SCREEN_HEIGHT, SCREEN_BYTES };

const CENTRE_X = 36;
const TEXT_LIMIT = 40; // code points drawLabel keeps
const KEY_LABEL_BYTES = 16;
const PROFILE_NAME_BYTES = 8;
const NARROW = 66; // width a line may take with normal spacing (and every small-font line)
const WIDE = 72; // width a big-font line may take with tight spacing
const SPACE = 0x20;
const HYPHEN = 0x2d;
const DOT = 0x2e;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

const target = (buf) => buf ?? new Uint8Array(SCREEN_BYTES);

const cleared = (buf) => {
  const out = target(buf);
  out.fill(0);
  return out;
};

function setPixel(buf, x, y) {
  if (x < 0 || x >= SCREEN_WIDTH || y < 0 || y >= SCREEN_HEIGHT) return;
  buf[(y >> 3) * SCREEN_WIDTH + x] |= 1 << (y & 7);
}

// ---- text ----------------------------------------------------------------------------------------------------

const utf8 = (value) => encoder.encode(value == null ? '' : String(value));

// Code points of UTF-8 bytes as the keyboard reads them: stops at a zero byte; a byte that does not start a
// complete two- or three-byte sequence stands for the code point of its own value.
export function decodeKeyText(bytes) {
  const out = [];
  const cont = (i) => i < bytes.length && bytes[i] >= 0x80 && bytes[i] <= 0xbf;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b === 0) break;
    if (b < 0x80) {
      out.push(b);
    } else if (b >= 0xc0 && b <= 0xdf && cont(i + 1)) {
      out.push(((b & 0x1f) << 6) | (bytes[i + 1] & 0x3f));
      i += 1;
    } else if (b >= 0xe0 && b <= 0xef && cont(i + 1) && cont(i + 2)) {
      out.push(((b & 0x0f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f));
      i += 2;
    } else {
      out.push(b);
    }
  }
  return out;
}

// Any value as key-screen code points (a missing value is empty text).
export const codePointsOf = (value) => decodeKeyText(utf8(value));

// Code points as given, or those of a text.
const asCodePoints = (v) => (Array.isArray(v) ? v : codePointsOf(v));

// Text cut to its first `limit` UTF-8 bytes; a character cut in two becomes the replacement character.
const cutToBytes = (value, limit) => decoder.decode(utf8(value).subarray(0, limit));

const GLYPH_COUNT = SmallFont.glyphs.length;
const fallback = new Map(AccentFallback);

function findGlyph(cp) {
  let lo = 0;
  let hi = GLYPH_COUNT - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const c = SmallFont.glyphs[mid][0];
    if (c === cp) return mid;
    if (c < cp) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

const QUESTION = findGlyph(0x3f);

// The glyph index for a code point in both fonts: its own glyph, else its accent fallback's, else "?".
export function glyphIndex(cp) {
  let g = findGlyph(cp);
  if (g < 0 && fallback.has(cp)) g = findGlyph(fallback.get(cp));
  return g < 0 ? QUESTION : g;
}

const fontOf = (big) => (big ? BigFont : SmallFont);

// Width of a run of glyphs: their widths plus `spacing` between each two; 0 for an empty run.
export function textWidth(text, big = false, spacing = big ? 2 : 1) {
  const cps = asCodePoints(text);
  if (cps.length === 0) return 0;
  const font = fontOf(big);
  let w = (cps.length - 1) * spacing;
  for (const cp of cps) w += font.glyphs[glyphIndex(cp)][1];
  return w;
}

// One line of glyphs centred on x (the run's half width truncated), top row at y. Only sets pixels.
export function drawText(text, centreX, topY, big = false, spacing = big ? 2 : 1, buf) {
  const out = target(buf);
  const cps = asCodePoints(text);
  const font = fontOf(big);
  let x = centreX - Math.trunc(textWidth(cps, big, spacing) / 2);
  for (const cp of cps) {
    const [, width, offset] = font.glyphs[glyphIndex(cp)];
    for (let i = 0; i < width; i++) {
      const col = font.columns[offset + i];
      if (!col) continue;
      for (let r = 0; r < font.height; r++) if ((col >>> r) & 1) setPixel(out, x + i, topY + r);
    }
    x += width + spacing;
  }
  return out;
}

// ---- hyphenation ---------------------------------------------------------------------------------------------

const VOWELS = new Set([...'aeiouAEIOUáéíóúüÁÉÍÓÚÜ'].map((c) => c.codePointAt(0)));
const isLetter = (c) => (c >= 0x61 && c <= 0x7a) || (c >= 0x41 && c <= 0x5a) || (c >= 192 && c <= 383 && c !== 215 && c !== 247);
const isVowel = (c) => VOWELS.has(c);
const isConsonant = (c) => isLetter(c) && !isVowel(c);
const lowerAZ = (c) => (c >= 0x41 && c <= 0x5a ? c + 32 : c);
const ch = (s) => s.codePointAt(0);
const LIQUID_LEADS = new Set([...'bcdfgkpt'].map(ch));

// Consonant pairs that stay together at the start of a syllable: ll, rr, ch, and b c d f g k p t before l or r.
function inseparable(a, b) {
  const x = lowerAZ(a);
  const y = lowerAZ(b);
  if ((x === ch('l') && y === ch('l')) || (x === ch('r') && y === ch('r')) || (x === ch('c') && y === ch('h'))) return true;
  return LIQUID_LEADS.has(x) && (y === ch('l') || y === ch('r'));
}

// Whether a word may be broken with a hyphen just before position n.
export function hyphenPointBefore(cps, n) {
  const len = cps.length;
  if (n < 2 || n > len - 2) return false;
  for (let i = n - 2; i <= n + 1; i++) if (!isLetter(cps[i])) return false;
  if (isConsonant(cps[n]) && isVowel(cps[n + 1]) && !inseparable(cps[n - 1], cps[n])) return true;
  return n + 2 < len && inseparable(cps[n], cps[n + 1]) && isVowel(cps[n + 2]);
}

// ---- label layout --------------------------------------------------------------------------------------------

// The best split into two lines that both fit `limit`: at a space (mode "space", the space dropped) or at a
// hyphenation point (mode "hyphen", a hyphen ending line one). Smallest wider line wins, then the earliest split.
export function splitTwoLines(cps, big, spacing, limit, mode) {
  let best = null;
  let bestMeasure = Infinity;
  for (let n = 1; n < cps.length; n++) {
    let one;
    let two;
    if (mode === 'space') {
      if (cps[n] !== SPACE || n + 1 >= cps.length) continue;
      one = cps.slice(0, n);
      two = cps.slice(n + 1);
    } else {
      if (!hyphenPointBefore(cps, n)) continue;
      one = [...cps.slice(0, n), HYPHEN];
      two = cps.slice(n);
    }
    const w1 = textWidth(one, big, spacing);
    const w2 = textWidth(two, big, spacing);
    if (w1 > limit || w2 > limit) continue;
    const measure = Math.max(w1, w2);
    if (measure < bestMeasure) {
      bestMeasure = measure;
      best = [one, two];
    }
  }
  return best;
}

const ELLIPSIS = [DOT, DOT, DOT];

// Small-font split of a text too long for every other layout: as much as fits on line one (moved back to the last
// space when there is one), the rest on line two, shortened with "..." when it does not fit.
export function forcedSplit(cps) {
  let t = 0;
  while (t < cps.length && textWidth(cps.slice(0, t + 1), false, 1) <= NARROW) t++;
  let one = cps.slice(0, t);
  let two = cps.slice(t);
  if (cps[t] === SPACE) {
    two = cps.slice(t + 1);
  } else {
    const s = t > 0 ? cps.lastIndexOf(SPACE, t - 1) : -1;
    if (s > 0) {
      one = cps.slice(0, s);
      two = cps.slice(s + 1);
    }
  }
  if (textWidth(two, false, 1) > NARROW) {
    let r = 0;
    while (r < two.length && textWidth([...two.slice(0, r + 1), ...ELLIPSIS], false, 1) <= NARROW) r++;
    let kept = two.slice(0, r);
    while (kept.length && kept[kept.length - 1] === SPACE) kept = kept.slice(0, -1);
    two = [...kept, ...ELLIPSIS];
  }
  return [one, two];
}

// How a label is laid out: {big, spacing, lines: [{cps, y}]}; no lines for empty text.
export function labelLayout(text) {
  const cps = codePointsOf(text).slice(0, TEXT_LIMIT);
  if (cps.length === 0) return { big: false, spacing: 1, lines: [] };
  const one = (big, spacing, y) => ({ big, spacing, lines: [{ cps, y }] });
  const two = (big, spacing, [a, b], y1, y2) => ({ big, spacing, lines: [{ cps: a, y: y1 }, { cps: b, y: y2 }] });

  if (textWidth(cps, true, 2) <= NARROW) return one(true, 2, 13);
  if (textWidth(cps, true, 1) <= WIDE) return one(true, 1, 13);
  for (const [spacing, limit, mode] of [[2, NARROW, 'space'], [1, WIDE, 'space'], [2, NARROW, 'hyphen'], [1, WIDE, 'hyphen']]) {
    const split = splitTwoLines(cps, true, spacing, limit, mode);
    if (split) return two(true, spacing, split, 4, 22);
  }
  if (textWidth(cps, false, 1) <= NARROW) return one(false, 1, 16);
  for (const mode of ['space', 'hyphen']) {
    const split = splitTwoLines(cps, false, 1, NARROW, mode);
    if (split) return two(false, 1, split, 10, 22);
  }
  return two(false, 1, forcedSplit(cps), 10, 22);
}

// ---- screens -------------------------------------------------------------------------------------------------

// The keyboard's text screen for a label (its first 40 code points).
export function drawLabel(text, buf) {
  const out = cleared(buf);
  const { big, spacing, lines } = labelLayout(text);
  for (const line of lines) drawText(line.cps, CENTRE_X, line.y, big, spacing, out);
  return out;
}

// A small sprite with its top-left corner at (x, y); an unknown number draws nothing. Only sets pixels.
export function drawSprite(n, x, y, buf) {
  const out = target(buf);
  const sprite = Number.isInteger(n) ? SmallIcons.sprites[n] : undefined;
  if (!sprite) return out;
  const [width, height, offset] = sprite;
  for (let i = 0; i < width; i++) {
    const col = SmallIcons.columns[offset + i];
    for (let r = 0; r < height; r++) if ((col >>> r) & 1) setPixel(out, x + i, y + r);
  }
  return out;
}

const BIG_ICON_BYTES = 180;
const BIG_ICON_COUNT = BigIcons.length / BIG_ICON_BYTES;

// A big built-in icon (36×33) centred on the screen; a number past the set gives a blank screen.
export function drawBigIcon(n, buf) {
  const out = cleared(buf);
  if (!Number.isInteger(n) || n < 0 || n >= BIG_ICON_COUNT) return out;
  const x0 = (SCREEN_WIDTH - 36) >> 1;
  const y0 = (SCREEN_HEIGHT - 33) >> 1;
  const base = n * BIG_ICON_BYTES;
  for (let i = 0; i < 36; i++) {
    for (let a = 0; a < 33; a++) {
      if ((BigIcons[base + i * 5 + (a >> 3)] >> (a & 7)) & 1) setPixel(out, x0 + i, y0 + a);
    }
  }
  return out;
}

// A small built-in icon (when given) at the top and a caption below it in the small font.
export function drawIconWithCaption(icon, caption, buf) {
  const out = cleared(buf);
  if (icon != null) drawSprite(icon, (SCREEN_WIDTH - 24) / 2, 2, out);
  const cps = codePointsOf(caption);
  if (cps.length) drawText(cps, CENTRE_X, 28, false, 1, out);
  return out;
}

// The key screen of a key without an uploaded icon: the catalog icon of its label (big and alone, or small with
// its caption), else the label's first 16 bytes as text. `big` may also be given as {big}.
export function drawKeyLabel(profileName, label, big = true, buf) {
  const useBig = typeof big === 'object' && big !== null ? big.big ?? true : big !== false;
  const row = findLabelIcon(profileName, label);
  if (row >= 0) return useBig ? drawBigIcon(catalogIcon(row), buf) : drawIconWithCaption(catalogIcon(row), catalogCaption(row), buf);
  return drawLabel(cutToBytes(label, KEY_LABEL_BYTES), buf);
}

// The profile's screen: its catalog icon with caption, else its name's first 8 bytes as text.
export function drawProfileScreen(profileName, buf) {
  const row = findProfileIcon(profileName);
  if (row >= 0) return drawIconWithCaption(catalogIcon(row), catalogCaption(row), buf);
  return drawLabel(cutToBytes(profileName, PROFILE_NAME_BYTES), buf);
}

// The page-state screen: one dot per page (the active one filled) and a line of text below.
export function drawPageState(active, count, text, buf) {
  const out = cleared(buf);
  const firstX = (SCREEN_WIDTH - (7 + (count - 1) * 12)) >> 1;
  for (let i = 0; i < count; i++) drawSprite(i === active ? DOT_ON : DOT_OFF, firstX + 12 * i, 10, out);
  const cps = codePointsOf(text);
  if (cps.length) drawText(cps, CENTRE_X, 28, false, 1, out);
  return out;
}

// The number of a built-in icon by name, or -1.
export function iconNumber(name) {
  return BuiltinIconNames.indexOf(name);
}
