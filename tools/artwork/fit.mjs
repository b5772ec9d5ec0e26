// Fits a bitmap glyph (a list of column words) to an exact column count.

const popcount = (v) => {
  let n = 0;
  while (v) { n += v & 1; v >>>= 1; }
  return n;
};

// Columns without their empty margins.
export function cropColumns(cols) {
  let a = 0, b = cols.length;
  while (a < b && !cols[a]) a++;
  while (b > a && !cols[b - 1]) b--;
  return cols.slice(a, b);
}

// Narrows by merging the adjacent pair that differs least (its pixels ORed), widens by repeating the column that
// changes the picture least (one equal to a neighbour, else the emptiest); ties go to the column nearest the middle.
// A glyph at most `padUpTo` columns narrower than wanted is centred with empty columns instead.
export function fitColumns(source, width, padUpTo = 0) {
  let cols = cropColumns(source);
  if (cols.length === 0) return new Array(width).fill(0);
  if (cols.length < width && width - cols.length <= padUpTo) {
    const left = (width - cols.length) >> 1;
    return [...new Array(left).fill(0), ...cols, ...new Array(width - cols.length - left).fill(0)];
  }
  const mid = () => (cols.length - 1) / 2;
  while (cols.length > width) {
    let best = 0, bestCost = Infinity;
    for (let i = 0; i + 1 < cols.length; i++) {
      const cost = popcount(cols[i] ^ cols[i + 1]) * 100 + Math.abs(i + 0.5 - mid());
      if (cost < bestCost) { bestCost = cost; best = i; }
    }
    cols.splice(best, 2, cols[best] | cols[best + 1]);
  }
  while (cols.length < width) {
    let best = 0, bestCost = Infinity;
    for (let i = 0; i < cols.length; i++) {
      const sameAsNeighbour = (i > 0 && cols[i - 1] === cols[i]) || (i + 1 < cols.length && cols[i + 1] === cols[i]);
      const cost = (sameAsNeighbour ? 0 : 1000 + popcount(cols[i]) * 100) + Math.abs(i - mid());
      if (cost < bestCost) { bestCost = cost; best = i; }
    }
    cols.splice(best, 0, cols[best]);
  }
  return cols;
}

// Column words from rows of '#'/'.' text (row 0 on top).
export function columnsFromArt(rows) {
  const w = Math.max(...rows.map((r) => r.length));
  const cols = new Array(w).fill(0);
  rows.forEach((r, y) => {
    for (let x = 0; x < r.length; x++) if (r[x] === '#') cols[x] |= 1 << y;
  });
  return cols;
}

export function artFromColumns(cols, height) {
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(cols.map((c) => ((c >>> y) & 1 ? '#' : '.')).join(''));
  return rows;
}
