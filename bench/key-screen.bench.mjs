// Time to draw all ten key screens of a page as the keyboard would: labels that need hyphenation or a forced
// split, catalog icons big and small, the profile screen and the page state.
import { drawKeyLabel, drawProfileScreen, drawPageState, drawLabel } from '../web/src/key-screen.js';

const PAGES = [
  // a page of text labels that need the two-line search and hyphenation
  ['PANTALLA', 'ACEPTAR', 'Abrir navegador', 'SIN PANTALLA', 'A la derecha', 'Comprobación', 'Reproducir', 'Siguiente pista', 'Bajar volumen', 'MMMMMMMMMMMMMMMM'],
  // a page of catalog labels inside a profile
  ['COPY', 'PAST', 'CUT', 'SELC', 'UNDO', 'REDO', 'SAVE', 'ZOOM', 'MARQ', 'EXPORT'],
];

function drawPage(labels, big, buf) {
  for (const label of labels) drawKeyLabel('PREM', label, big, buf);
}

function measure(name, fn, minMs = 400) {
  for (let i = 0; i < 50; i++) fn(); // warm-up
  let n = 0;
  const t0 = process.hrtime.bigint();
  let elapsed = 0;
  do {
    for (let i = 0; i < 20; i++) fn();
    n += 20;
    elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
  } while (elapsed < minMs);
  console.log(`${name.padEnd(44)} ${((elapsed * 1000) / n).toFixed(1).padStart(8)} µs/page  (${n} pages)`);
}

const buf = new Uint8Array(360);
measure('ten text labels (hyphenation, forced split)', () => drawPage(PAGES[0], true, buf));
measure('ten catalog labels, big icons', () => drawPage(PAGES[1], true, buf));
measure('ten catalog labels, small icons + caption', () => drawPage(PAGES[1], false, buf));
measure('mixed page with profile and page-state', () => {
  drawProfileScreen('OFIM', buf);
  drawPageState(1, 4, 'Página 2 de 4', buf);
  for (let i = 0; i < 4; i++) drawKeyLabel('OFIM', PAGES[1][i], false, buf);
  for (let i = 0; i < 4; i++) drawLabel(PAGES[0][i], buf);
});
