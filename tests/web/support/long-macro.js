// A long macro as a user builds one over time: 500 steps (167 Ctrl+letter chords, 200 waits, 133 typed
// "hola"), which the editor opens as 1001 presses, releases, waits and texts, and which the keyboard holds as
// 633 device steps (each "hola" is two of them).
export const LONG_STEPS = 500;
export const LONG_EDITOR_STEPS = 1001;
export const LONG_DEVICE_STEPS = 633;

export function longMacro(id, name = 'Larga') {
  const actions = [];
  let chords = 0;
  let waits = 0;
  let texts = 0;
  for (let i = 0; actions.length < LONG_STEPS; i++) {
    if (i % 3 === 0 && chords < 167) actions.push({ type: 'hotkey', modifier: 1, keycode: 4 + (chords++ % 26) });
    else if (i % 3 === 1 && waits < 200) actions.push({ type: 'delay', ms: 10 + (waits++ % 40) * 5 });
    else if (texts < 133) {
      texts++;
      actions.push({ type: 'text', text: 'hola' });
    } else if (waits < 200) actions.push({ type: 'delay', ms: 10 + (waits++ % 40) * 5 });
    else actions.push({ type: 'hotkey', modifier: 1, keycode: 4 + (chords++ % 26) });
  }
  return { id, name, actions };
}
