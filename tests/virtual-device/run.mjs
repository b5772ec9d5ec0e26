#!/usr/bin/env node
// Starts a virtual keyboard (and, on request, a wheel) on pseudo-terminals and prints the TEKO_SERIAL_PORTS
// value that makes the program see them as USB serial ports. Then reads commands on standard input to make
// the devices send events. Ctrl-C or "q" ends it.
//
//   node tests/virtual-device/run.mjs [--wheel] [--no-keyboard] [--serial KB1] [--wheel-serial WHEEL1]
//                                     [--silent] [--telemetry] [--macros FILE]
//
// --macros FILE puts in the keyboard's macro store the macros of a JSON file (a list of macros, or an object
// with a "macros" list), as another PC would have written them.
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

import { encodeMacroStore, storeCrc } from '../../web/src/macro-store.js';

import { Behaviour, DEFAULT_FIELDS, VirtualDevice } from './device.js';
import { attachPty, makeLinkDir, removeLinkDir, serialPortsValue } from './pty.js';
import { KeyboardModel } from './vocabulary.js';

const HELP = `órdenes (el teclado es "k", la rueda "r"; sin prefijo, el primero):
  tecla N            pulsa y suelta la tecla N (1-12); una tecla con una macro guardada en el teclado la
                     reproduce él mismo, si no envía MACRO:N tras KEY_EV
  baja N | sube N    pulsa o suelta la tecla N
  mando N D          gira el mando N (1-2) D pasos
  boton N 1|0        pulsa o suelta el botón del mando N
  rueda D [A]        mueve la rueda D pasos (ángulo A, 0-4095)
  macro N            envía MACRO:N
  juegos             envía GAME:OPEN (abre los juegos en el programa)
  menu 1|0           abre o cierra el menú propio del teclado (con él abierto, GAME:1 responde ERR:GAME_BUSY
                     y DEMO:1 responde ERR:DEMO_BUSY)
  demo ESTADO        envía EV:DEMO:ESTADO (0, 1, 2 = alguien la toca, JUEGO = la demostración pasa a un juego)
  modo PALABRA       el teclado sale de su modo juego: envía MODE:PALABRA
  ayuda              enciende o apaga el modo ayuda y lo anuncia
  pantallas          dibuja en la terminal las pantallas del teclado (lo que muestra el juego)
  linea TEXTO        envía una línea tal cual
  callar | normal | telemetria    cambia el comportamiento
  desaparecer        el dispositivo se desconecta
  estado             muestra lo recibido del programa
  macros             muestra los huecos de macros del teclado que tienen pasos y su almacén de macros
  fallar ORDEN [P]   la orden ORDEN (con argumentos que empiezan por P) responde ERR:TEST; "fallar -" lo quita
  q                  salir`;

function parseArgs(argv) {
  const o = { keyboard: true, wheel: false, serial: 'KB1', wheelSerial: 'WHEEL1', behaviour: Behaviour.NORMAL, macros: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--wheel') o.wheel = true;
    else if (a === '--no-keyboard') o.keyboard = false;
    else if (a === '--serial') o.serial = argv[++i];
    else if (a === '--wheel-serial') o.wheelSerial = argv[++i];
    else if (a === '--silent') o.behaviour = Behaviour.SILENT;
    else if (a === '--telemetry') o.behaviour = Behaviour.TELEMETRY;
    else if (a === '--macros') o.macros = argv[++i];
    else if (a === '--help' || a === '-h') {
      console.log('node tests/virtual-device/run.mjs [--wheel] [--no-keyboard] [--serial S] [--wheel-serial S] [--silent] [--telemetry] [--macros FILE]');
      process.exit(0);
    } else {
      console.error(`opción desconocida: ${a}`);
      process.exit(2);
    }
  }
  if (!o.keyboard && !o.wheel) o.wheel = true;
  return o;
}

// The key screens as text, in the keyboard's layout: screens 1-9 in a 3 × 3 block, screen 10 below.
function drawScreens(screens) {
  if (!screens.length) return '(sin pantallas)';
  const px = (s, x, y) => (screens[s][(y >> 3) * 72 + x] >> (y & 7)) & 1;
  const rows = [];
  for (const group of [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9]]) {
    for (let y = 0; y < 40; y += 2) {
      rows.push(group.map((s) => {
        let line = '';
        for (let x = 0; x < 72; x++) line += px(s, x, y) || px(s, x, y + 1) ? '#' : '.';
        return line;
      }).join('  '));
    }
    rows.push('');
  }
  return rows.join('\n');
}

// The keyboard's macro slots that hold steps, and what its macro store holds, as text.
function describeMacros(model) {
  const lines = [];
  model.ram.macros.forEach((steps, slot) => {
    if (steps.length) lines.push(`hueco ${slot}: ${steps.map((x) => `${x.type}:${x.a}:${x.b}:${x.repeat}:${x.gap}`).join(' ')}`);
  });
  const st = model.stores.MSTORE;
  lines.push(`almacén de macros: ${st.data.length} bytes, crc ${st.crc.toString(16)}`);
  return lines.length > 1 ? lines.join('\n') : `(ningún hueco con pasos)\n${lines[0]}`;
}

// A store written elsewhere: the macros of a JSON file, encoded as the program encodes them.
async function loadStore(model, file) {
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  const list = Array.isArray(doc) ? doc : doc?.macros;
  if (!Array.isArray(list)) throw new Error(`${file}: se esperaba una lista de macros`);
  const blob = await encodeMacroStore(list);
  model.stores.MSTORE.data = blob;
  model.stores.MSTORE.crc = storeCrc(blob);
}

const models = {}; // the keyboard model behind each device (by serial), for the commands that act on it
const opts = parseArgs(process.argv.slice(2));
const dir = makeLinkDir();
const devices = {};
const attached = [];
const logLine = (tag) => (line) => {
  if (!line.startsWith('EV:SCR:')) process.stderr.write(`[${tag}] → ${line}\n`);
};
try {
  // The command vocabulary comes from the keyboard model; the link (identification, heartbeat, mirror,
  // frames) from the virtual device.
  if (opts.keyboard) {
    models[opts.serial] = new KeyboardModel({ profiles: 2 });
    if (opts.macros) await loadStore(models[opts.serial], opts.macros);
    devices.k = VirtualDevice.withModel(models[opts.serial], {
      kind: 'keyboard',
      serial: opts.serial,
      behaviour: opts.behaviour,
    });
    attached.push(await attachPty(devices.k, { dir, name: 'teclado' }));
  }
  if (opts.wheel) {
    const w = DEFAULT_FIELDS.wheel;
    const model = new KeyboardModel({ fw: w.fw, keys: Number(w.keys), oleds: 0 });
    models[opts.wheelSerial] = model;
    devices.r = VirtualDevice.withModel(model, { kind: 'wheel', serial: opts.wheelSerial, behaviour: opts.behaviour });
    attached.push(await attachPty(devices.r, { dir, name: 'rueda' }));
  }
} catch (e) {
  console.error(String(e.message ?? e));
  removeLinkDir(dir);
  process.exit(1);
}
for (const [tag, d] of Object.entries(devices)) d.onLine(logLine(tag));
if (opts.macros && models[opts.serial]) console.error(describeMacros(models[opts.serial]));

console.log(`TEKO_SERIAL_PORTS='${serialPortsValue(attached)}'`);
console.error(`\nEn otra terminal:\n  TEKO_SERIAL_PORTS='${serialPortsValue(attached)}' make run\n\n${HELP}\n`);

let ending = false;
async function end(code = 0) {
  if (ending) return;
  ending = true;
  await Promise.all(attached.map((a) => a.close()));
  removeLinkDir(dir);
  process.exit(code);
}
process.on('SIGINT', () => end(0));
process.on('SIGTERM', () => end(0));

const rl = createInterface({ input: process.stdin, terminal: false });
rl.on('close', () => end(0));
rl.on('line', (input) => {
  let words = input.trim().split(/\s+/).filter(Boolean);
  if (!words.length) return;
  let d = devices.k ?? devices.r;
  if (words[0] in devices && words.length > 1) d = devices[words.shift()];
  const m = models[d.serial];
  const say = (lines) => { for (const l of lines ?? []) d.send(l); };
  const [cmd, a, b] = words;
  const n = (v) => Number.parseInt(v, 10);
  switch (cmd) {
    case 'q': return void end(0);
    case 'tecla':
    case 'baja':
    case 'sube': {
      if (!m) return void (cmd === 'tecla' ? d.tap(n(a)) : d.key(n(a), cmd === 'baja'));
      const runs = m.macroRuns.length;
      if (cmd !== 'sube') say(m.keyEvent(n(a), true));
      if (cmd !== 'baja') say(m.keyEvent(n(a), false));
      for (const run of m.macroRuns.slice(runs)) {
        console.error(`[${d.serial}] reproduce la macro ${run.slot}: ${run.steps.map((x) => `${x.type}:${x.a}:${x.b}:${x.repeat}:${x.gap}`).join(' ')}`);
      }
      return;
    }
    case 'mando': return void d.knob(n(a), n(b));
    case 'boton': return void d.knobButton(n(a), b === '1');
    case 'rueda': return void d.wheel(n(a), b === undefined ? undefined : n(b));
    case 'macro': return void d.macro(n(a));
    case 'juegos': return void d.gameOpen();
    case 'menu': return void m?.userMenu(a === '1');
    case 'demo': return void say(m?.demoEvent(a ?? '1'));
    case 'modo': return void say(m?.modeEvent(a ?? 'NORMAL'));
    case 'ayuda': return void say(m?.userHelp(!m.runtime.helpActive));
    case 'pantallas': return void console.error(drawScreens(d.screens));
    case 'linea': return void d.send(input.trim().replace(/^(?:[kr]\s+)?linea\s+/, ''));
    case 'callar': return void d.setBehaviour(Behaviour.SILENT);
    case 'normal': return void d.setBehaviour(Behaviour.NORMAL);
    case 'telemetria': return void d.setBehaviour(Behaviour.TELEMETRY);
    case 'desaparecer': return void d.vanish();
    case 'macros': return void console.error(m ? describeMacros(m) : '(sin modelo)');
    case 'fallar':
      if (!m) return;
      if (a === '-') return void m.clearFailures();
      return void m.failCommand(a, b ?? '');
    case 'estado':
      return void console.error(
        `${d.model} ${d.serial}: recibido ${JSON.stringify(d.received.slice(-10))}, HOST_APP ${d.hostAppCount}, espejo ${d.mirroring}`,
      );
    default:
      console.error(HELP);
  }
});
