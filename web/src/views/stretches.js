// A long list drawn a stretch at a time: `step()` draws the next stretch and answers whether more is to come;
// each runs after the page has shown the one before (so that no frame lays out more than one stretch) and in a
// task of its own (so that the user's clicks and keys are answered in between). `done()` follows the last one, or
// a step that answers false because its drawing is gone.
export function drawInStretches(win, step, done = () => {}) {
  const later = (fn) => (typeof win?.requestAnimationFrame === 'function'
    ? win.requestAnimationFrame(() => win.setTimeout(fn, 0)) : (win ?? globalThis).setTimeout(fn, 0));
  const next = () => {
    if (step()) later(next);
    else done();
  };
  later(next);
}
