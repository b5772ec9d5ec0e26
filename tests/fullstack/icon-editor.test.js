// The real program with the virtual keyboard on a pseudo-terminal: the icon editor opened on its default target
// (key 1) lists the library, a search leaves the three upward arrows, and the up arrow placed, fixed and sent
// reaches the keyboard's screen and the live view; a stroke held with the real mouse across Ctrl+S; and a page
// stuck in a script, whose web process ends with the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor, buildDir, run, findWindows, processTree } from './support/teko.js';
import { startWithKeyboard, waitUntilReady } from './support/keyboard.js';

let program;
let session;
let model;

before(async () => {
  program = await startWithKeyboard();
  ({ session, model } = program);
});

after(() => program?.close());

const exec = (script) => session.exec(script);
const shoot = async (name) => {
  const dirShots = join(buildDir, 'screenshots');
  mkdirSync(dirShots, { recursive: true });
  writeFileSync(join(dirShots, name), Buffer.from(await session.screenshot(), 'base64'));
};

test('the up arrow picked from the library, fixed and sent to key 1', async () => {
  await waitUntilReady(session);
  // the page shell's data-goto opens the editor on its default target
  await exec('const b = document.createElement("button"); b.setAttribute("data-goto", "view-oled"); document.body.append(b); b.click(); b.remove(); return true;');
  await waitFor(async () => exec('return document.getElementById("view-oled").classList.contains("active")'), { what: 'the editor' });
  assert.match(await exec('return document.getElementById("ie-head").textContent'), /Tecla 1/);
  assert.equal(await exec('return document.querySelectorAll("#oled-lib-grid [data-act=lib-pick]").length'), 216);
  await exec('const i = document.querySelector("[data-act=lib-search]"); i.value = "flecha arriba"; i.dispatchEvent(new Event("input", { bubbles: true })); return true;');
  assert.deepEqual(await exec('return [...document.querySelectorAll("#oled-lib-grid [data-act=lib-pick]")].map((b) => b.dataset.id)'), ['arrow-up', 'arrow-ul', 'arrow-ur']);
  await exec('document.querySelector("[data-act=lib-pick][data-id=arrow-up]").click(); return true;');
  await waitFor(async () => exec('return !!document.querySelector(".ie-layer")'), { what: 'the layer' });
  await shoot('fullstack-icon-editor.png');
  const pos = await exec('return document.getElementById("xf-size-val").textContent + " " + document.getElementById("xf-pos-val").textContent');
  const [w, h, x, y] = pos.match(/\d+/g).map(Number);
  assert.equal(h, 38);
  assert.ok(Math.abs(x + w / 2 - 36) <= 1 && y === 1, pos);
  await exec('document.querySelector("[data-act=apply]").click(); return true;');
  await exec('document.getElementById("btn-oled-upload").click(); return true;');
  await waitFor(async () => (await exec('return [...document.querySelectorAll(".toast-text")].map((t) => t.textContent).join("|")')).includes('Icono guardado en la tecla 1'), { timeout: 15000, what: 'the saved toast' });
  const icon = model.ram.profiles[0].pages[0].icons[0];
  assert.ok(icon);
  let lit = 0;
  for (let py = 0; py < 40; py++) for (let px = 0; px < 72; px++) lit += (icon[(py >> 3) * 72 + px] >> (py & 7)) & 1;
  assert.ok(lit > 100, `${lit} lit pixels`);
  assert.equal((icon[(39 >> 3) * 72 + 36] >> (39 & 7)) & 1, 0, 'a pixel clear of the arrow');
  // back home, the key's screen in the live view shows the arrow
  await waitFor(async () => exec('return document.querySelector(".view.active").id === "view-dashboard"'), { what: 'back home' });
  await waitFor(async () => (await exec(`const c = document.querySelector('#hw-key-1 canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let y = 0; y < 40; y++) for (let x = 0; x < 72; x++) {
      const i = ((Math.floor((y + 0.5) * c.height / 40)) * c.width + Math.floor((x + 0.5) * c.width / 72)) * 4;
      if (d[i + 3] > 127) n++;
    }
    return n;`)) > lit * 0.7, { timeout: 15000, what: 'the arrow on key 1' });
  await shoot('fullstack-icon-editor-sent.png');
});

const openEditor = async () => {
  await exec('const b = document.createElement("button"); b.setAttribute("data-goto", "view-oled"); document.body.append(b); b.click(); b.remove(); return true;');
  await waitFor(async () => exec('return document.getElementById("view-oled").classList.contains("active") && document.getElementById("oled-canvas").getBoundingClientRect().width > 0'), { what: 'the editor' });
};

test('a stroke held with the real mouse across Ctrl+S: the icon is sent, saved to flash, and the page answers', async () => {
  await waitUntilReady(session);
  await openEditor();
  // key 1 may hold the arrow of the test before: the stroke goes on an empty canvas
  await exec('document.querySelector("#view-oled [data-act=clear]").click(); return true;');
  const [id] = await findWindows();
  const xdo = (...args) => run('xdotool', args);
  await xdo('windowfocus', '--sync', id);
  const geometry = Object.fromEntries((await xdo('getwindowgeometry', '--shell', id)).stdout.split('\n').filter(Boolean).map((l) => l.split('=')));
  // the screen position of bitmap pixel (x, y) of the canvas (the page fills the undecorated window)
  const at = async (x, y) => {
    const r = await exec('const b = document.getElementById("oled-canvas").getBoundingClientRect(); return [b.left, b.top, b.width, b.height];');
    return [Math.round(Number(geometry.X) + r[0] + ((x + 0.5) * r[2]) / 72), Math.round(Number(geometry.Y) + r[1] + ((y + 0.5) * r[3]) / 40)];
  };
  const from = await at(10, 10);
  const to = await at(20, 10);
  const logged = model.log.length;
  await xdo('mousemove', String(from[0]), String(from[1]));
  await xdo('mousedown', '1');
  for (let i = 1; i <= 4; i++) await xdo('mousemove', String(Math.round(from[0] + ((to[0] - from[0]) * i) / 4)), String(to[1]));
  await xdo('key', 'ctrl+s');
  await waitFor(async () => exec('return document.querySelector(".view.active").id === "view-dashboard"'), { what: 'the editor to close after the send' });
  // the button is still down: the pointer goes on over the live view
  for (let i = 1; i <= 4; i++) await xdo('mousemove', String(to[0] + 40 * i), String(to[1] + 25 * i));
  await xdo('mouseup', '1');
  // the save to flash that follows this icon's last chunk (an earlier test's save may come in between)
  await waitFor(() => {
    const lines = model.log.slice(logged);
    const chunk = lines.findLastIndex((l) => l.startsWith('OLED_CHUNK:0:0:270:'));
    return chunk >= 0 && lines.indexOf('SAVE_STATE', chunk) > chunk;
  }, { what: 'the save to flash after the icon' });
  assert.equal(await exec('return document.querySelector(".view.active").id'), 'view-dashboard', 'the page answers');
  const icon = model.flash.profiles[0].pages[0].icons[0];
  assert.ok(icon, 'the icon is in flash');
  const lit = [];
  for (let py = 0; py < 40; py++) for (let px = 0; px < 72; px++) if ((icon[(py >> 3) * 72 + px] >> (py & 7)) & 1) lit.push(`${px},${py}`);
  assert.deepEqual(lit, Array.from({ length: 11 }, (_, i) => `${10 + i},10`));
});

test('a page stuck in a script: its web process ends with the program', async () => {
  await waitUntilReady(session);
  const [teko] = session.program();
  const web = processTree(teko).filter((p) => p !== teko);
  assert.ok(web.length > 0, 'the program runs its web processes');
  await exec('setTimeout(() => { for (;;) {} }, 50); return true;');
  // the tray's quit item and SIGTERM take the same way out
  process.kill(teko, 'SIGTERM');
  const alive = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
    } catch {
      return false;
    }
  };
  await waitFor(() => !alive(teko), { what: 'the program to end' });
  // WebKit would leave a stuck page's process running for a while; here it is gone with the program
  await waitFor(() => web.every((p) => !alive(p)), { timeout: 2000, what: 'the web processes to end with the program' });
});
