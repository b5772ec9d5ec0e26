// The desktop of the automatic switching tests: its programs' windows, the configuration with their rules and a
// variant, the real program started on it with the virtual keyboard, and where the keyboard ends.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './teko.js';
import { startWithKeyboard, waitUntilReady } from './keyboard.js';
import { KeyboardModel } from '../../virtual-device/vocabulary.js';

// "Otra cosa 2" to "4" are closed by a test.
export const PROGRAMS = { 'ventana-rara': ['Ventana rara'], 'otra-cosa': ['Otra cosa', 'Otra cosa 2', 'Otra cosa 3', 'Otra cosa 4'], tercera: ['Tercera'] };
export const CONFIG = {
  autoProfile: {
    enabled: true,
    rules: [
      { id: 'r1', match: 'ventana-rara', profile: 2, field: 'process' },
      { id: 'r2', match: 'otra-cosa', profile: 1, field: 'process' },
    ],
    fallback: 0,
  },
  // While "ventana-rara" is in front, key slot 3 of profile 2 sends keycode 9.
  profileVariants: [{ id: 'v1', profile: 2, page: 0, name: 'Pincel', matches: ['ventana-rara'], field: 'process', keys: { 3: { modifier: 0, keycode: 9 } }, rotary: {}, labels: {} }],
};

// The real program with the virtual keyboard on `desktop`, the programs' windows made (unless `windows`
// gives those of an earlier start; `programs`: each program's windows by their titles) and `front` brought to the
// front before it starts, its configuration `config`. Answers the program, the model and the windows' ids.
export async function startProgram(desktop, { front = null, model = new KeyboardModel({ profiles: 3 }), config = CONFIG, windows = null, programs = PROGRAMS } = {}) {
  let ids = windows;
  const program = await startWithKeyboard({
    model,
    env: { DISPLAY: desktop.display },
    prepare: async (box) => {
      delete box.env.WAYLAND_DISPLAY;
      delete box.env.XDG_SESSION_TYPE;
      mkdirSync(box.dataDir, { recursive: true });
      writeFileSync(join(box.dataDir, 'dalu-config.json'), JSON.stringify(config), { mode: 0o600 });
      ids ??= await desktop.windows(box.root, programs);
      if (front) await desktop.activate(ids[front]);
    },
  });
  await waitUntilReady(program.session);
  return { program, model, ids };
}

// The lines that change what the keyboard does.
export const CHANGES = /^(SET_PROFILE|SET_PAGE|SET_KEYMAP|SET_ROTARY|SET_LABEL):/;

// Where the keyboard ends: waits until `check(model)` (possibly async) holds and no changing line has come for a
// second (more than the watcher's quiet period and a switch's round trip), so that no late line undoes it.
export async function endsOn(model, check, what) {
  let count = -1;
  let since = Date.now();
  await waitFor(async () => {
    const n = model.log.filter((l) => CHANGES.test(l)).length;
    if (n !== count) {
      count = n;
      since = Date.now();
    }
    return (await check(model)) && Date.now() - since >= 1000;
  }, { what, timeout: 20000 }).catch((err) => {
    // What the keyboard shows instead, for the report.
    const lines = model.log.filter((l) => CHANGES.test(l)).slice(-8).join(' ');
    throw new Error(`${err.message}: the keyboard is on profile ${model.ram.activeProfile}, key 3 of profile 2 is ${model.ram.profiles[2].pages[0].keys[3]}; last lines: ${lines}`);
  });
}

export const profileIs = (p, variant) => (m) => m.ram.activeProfile === p && String(m.ram.profiles[2].pages[0].keys[3]) === (variant ? '0,9' : '0,0');
