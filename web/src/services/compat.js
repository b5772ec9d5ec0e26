// Compatibility table and verdict for a connected device. Until the table is downloaded and checked, every
// firmware counts as compatible.
let table = null;

export function loadCompatTable() {
  if (!table) table = Promise.resolve({ minFw: '0.0', knownFw: null });
  return table;
}

// {level: "ok" | "blocked" | "app-vieja" | "recortado", fw, title, detail, missing?}
export function compatVerdict(info) {
  return { level: 'ok', fw: info?.fw ?? null, title: '', detail: '' };
}
