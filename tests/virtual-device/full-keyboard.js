// A keyboard with everything filled, for the backups' round trips and their benchmark: 8 profiles × 4 pages,
// every label, key, knob, scroll and icon (but key 20's on pages after the first), its settings changed from the
// factory's and two device macros (slots 3 and 7). Only its working copy is filled; the flash stays as made.
import { KeyboardModel, emptyDevicePage } from './vocabulary.js';

// A 360-byte picture that differs with its seed.
export const testIcon = (seed) => Uint8Array.from({ length: 360 }, (_, i) => (i * 7 + seed * 13) & 255);

export function fullKeyboard() {
  const model = new KeyboardModel({ profiles: 8 });
  model.ram.profiles.forEach((profile, p) => {
    profile.name = `P${p}`;
    while (profile.pages.length < 4) profile.pages.push(emptyDevicePage());
    profile.pages.forEach((page, g) => {
      page.labels = page.labels.map((_, i) => `L${p}${g}${i}`.slice(0, 7));
      page.keys = page.keys.map((_, i) => [(p + i) & 7, (g * 10 + i) & 127]);
      page.rotary = page.rotary.map((_, i) => [i & 7, 1, (p + g + i) & 63]);
      page.scroll = [[20 + g, g & 1], [30 + p, 0]];
      page.icons = page.icons.map((_, s) => (s === 20 && g > 0 ? null : testIcon(p * 100 + g * 21 + s)));
    });
  });
  Object.assign(model.ram.settings, {
    timeout: 10, intro: 2, helpExit: 30, rotInvert: 5, menuKeyMode: 1, menuEncoder: 2, demoAuto: 60, animSpeed: [250, 65, 100, 140, 150],
  });
  model.ram.macros[3] = [{ type: 1, a: 4, b: 0, repeat: 1, gap: 0 }, { type: 1, a: 5, b: 0, repeat: 2, gap: 10 }];
  model.ram.macros[7] = [{ type: 1, a: 6, b: 0, repeat: 1, gap: 0 }];
  return model;
}
