// Plays a keyboard slot's text steps on an X display as the keyboard types them over USB: each keystroke
// (modifier bits × 256 + HID usage) pressed and released with its modifiers held, one after another, through
// XTest on the keycodes the display's own keymap gives those keys. What arrives depends on the display's layout
// and on the input method of the focused window, as it does for the real keyboard.
import { run } from './teko.js';
import { XKB_KEY_OF_USAGE } from '../../web/support/xkb-es.js';

const TEXT_STEP = 6;
// Modifier bit → xkb key name.
const MODIFIER_KEYS = [[1, 'LCTL'], [2, 'LFSH'], [4, 'LALT'], [8, 'LWIN'], [16, 'RCTL'], [32, 'RTSH'], [64, 'RALT'], [128, 'RWIN']];

// xkb key name → keycode, from the display's keymap.
async function keycodes(env) {
  const r = await run('xkbcomp', ['-xkb', env.DISPLAY, '-'], env);
  if (r.code !== 0) throw new Error(`xkbcomp: ${r.stderr}`);
  const codes = new Map();
  for (const m of r.stdout.matchAll(/<(\w+)>\s*=\s*(\d+)\s*;/g)) codes.set(m[1], Number(m[2]));
  for (const m of r.stdout.matchAll(/alias\s+<(\w+)>\s*=\s*<(\w+)>\s*;/g)) {
    if (!codes.has(m[1]) && codes.has(m[2])) codes.set(m[1], codes.get(m[2]));
  }
  return codes;
}

// steps: the slot's device steps {type, a, b, repeat, gap}, all text steps (their a, b and gap are keystrokes,
// 0 for none).
export async function typeTextSteps(env, steps) {
  const codes = await keycodes(env);
  const code = (name) => {
    if (!codes.has(name)) throw new Error(`the display has no key <${name}>`);
    return String(codes.get(name));
  };
  const args = [];
  for (const s of steps) {
    if (s.type !== TEXT_STEP) throw new Error(`not a text step: ${JSON.stringify(s)}`);
    for (const stroke of [s.a, s.b, s.gap]) {
      if (!stroke) continue;
      const held = MODIFIER_KEYS.filter(([bit]) => (stroke >> 8) & bit).map(([, name]) => code(name));
      const name = XKB_KEY_OF_USAGE.get(stroke & 0xff);
      if (!name) throw new Error(`no key for usage ${stroke & 0xff}`);
      for (const m of held) args.push('keydown', m);
      args.push('keydown', code(name), 'keyup', code(name));
      for (const m of held.reverse()) args.push('keyup', m);
    }
  }
  const r = await run('xdotool', args, env);
  if (r.code !== 0) throw new Error(`xdotool: ${r.stderr}`);
}
