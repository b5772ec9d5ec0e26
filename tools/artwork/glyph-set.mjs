// The key-screen glyph set: every code point with its small-font width in columns (the big font is twice as wide).
const byWidth = {
  1: ['!', "'", '.', ':', 'I', 'i', '|', '¡', '·'],
  2: ['(', ')', ',', ';', '[', ']', 'j', 'l', 'í', '`'],
  3: [' ', '*', '-', '1', '^', 'f', 't', '{', '}', '°', '"'],
  4: ['/', '<', '=', '>', '?', 'E', 'F', 'J', 'L', '_', 'b', 'c', 'd', 'e', 'g', 'h', 'k', 'n', 'o', 'p', 'q',
    'r', 's', 'u', 'x', 'y', 'z', '~', '¿', 'é', 'ñ', 'ó', 'ú', 'ü', '\\'],
  5: ['#', '$', '%', '&', '+', '0', '2', '3', '4', '5', '6', '7', '8', '9', '@', 'A', 'B', 'C', 'D', 'G', 'H',
    'K', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'X', 'Y', 'Z', 'a', 'm', 'v', 'w', 'á'],
  7: ['M', 'W'],
};

export const SMALL_WIDTH = new Map();
for (const [w, chars] of Object.entries(byWidth)) for (const c of chars) SMALL_WIDTH.set(c.codePointAt(0), Number(w));

// Sorted code points of the set.
export const CODE_POINTS = [...SMALL_WIDTH.keys()].sort((a, b) => a - b);
