// The real program with the virtual keyboard on a pseudo-terminal: the profile editor renames a profile with one
// SET_NAME, captures Ctrl+C typed on the PC keyboard for key 1, and undoes it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor, sleep, buildDir, findWindows, windowPid } from './support/teko.js';
import { startWithKeyboard, waitUntilReady } from './support/keyboard.js';

const CONTROL = '\uE009';
let program;
let session;
let model;
let box;

before(async () => {
  program = await startWithKeyboard();
  ({ session, model, box } = program);
  await waitUntilReady(session);
});

after(() => program?.close());

const click = (selector) => session.exec(`const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.offsetParent !== null);
  if (!el) return false; el.click(); return true;`);

async function shot(name) {
  const dirShots = join(buildDir, 'screenshots');
  mkdirSync(dirShots, { recursive: true });
  writeFileSync(join(dirShots, name), Buffer.from(await session.screenshot(), 'base64'));
}

test('"Perfiles" lists the profiles; a longer name typed is sent cut at 7 bytes', async () => {
  assert.equal(await click('#btn-profiles'), true);
  await waitFor(async () => (await session.exec('return document.querySelectorAll("#profiles-body .pm-prof").length')) === 2, { what: 'profile rows' });
  await session.typeInto('#profiles-body .pm-name', 'Photoshop');
  await waitFor(() => model.log.some((l) => l.startsWith('SET_NAME:')), { what: 'SET_NAME' });
  await waitFor(() => model.ram.profiles[0].name === 'Photosh', { what: 'the whole name' });
  // Keys typed faster than the field's pause go out as one line; a slow machine may send a shorter name first.
  const sent = model.log.filter((l) => l.startsWith('SET_NAME:'));
  assert.equal(sent.at(-1), 'SET_NAME:0:Photosh');
  for (const line of sent) assert.ok('SET_NAME:0:Photosh'.startsWith(line), line);
  assert.equal(await session.exec('return document.querySelector("#profiles-body .pm-prof-name").textContent'), 'Photosh');
  await shot('fullstack-profiles.png');
});

test('Ctrl+C captured on key 1 writes the shortcut, "Copiar" and the copy icon; "Deshacer" writes the old values back', async () => {
  assert.equal(await click('#btn-profiles'), true);
  await waitFor(async () => click('.rig-btn[data-zone="keys"]'), { what: 'the keys button' });
  await waitFor(async () => click('#zoom-panel [data-act="kp-open"][data-kind="shortcut"]'), { what: 'the shortcut page' });
  await waitFor(async () => click('#zoom-panel [data-act="capture"]'), { what: 'the capture button' });
  await waitFor(async () => /Pulsa el atajo/.test(await session.exec('return document.querySelector("#zoom-panel [data-act=capture]")?.textContent ?? ""')), { what: 'capturing' });
  await session.request('POST', `/session/${session.id}/actions`, {
    actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: CONTROL }, { type: 'keyDown', value: 'c' }, { type: 'keyUp', value: 'c' }, { type: 'keyUp', value: CONTROL }] }],
  });
  const page = () => model.ram.profiles[0].pages[0];
  await waitFor(() => page().keys[0][0] === 1 && page().keys[0][1] === 6 && page().labels[0] === 'Copiar' && !!page().icons[0], { what: 'Ctrl+C on key 1' });
  await sleep(300);
  await shot('fullstack-editor-panel.png');
  assert.equal(await click('#zoom-panel [data-act="undo"]'), true);
  await waitFor(() => page().keys[0][0] === 0 && page().labels[0] === '' && !page().icons[0], { what: 'the undo' });
  await sleep(100);
});

// SIGTERM gives the page the same bounded time as a hide to hand over what it owes: an edit made just
// before reaches the keyboard's flash and the PC copy, although the page's own autosave had not come yet.
test('an edit made just before SIGTERM reaches the flash and the PC copy', async () => {
  assert.equal(await click('#btn-profiles'), true);
  await waitFor(async () => click('#profiles-body [data-act="pick-profile"][data-idx="1"]'), { what: 'the second profile' });
  await waitFor(async () => (await session.exec('return document.querySelector("#profiles-body .pm-name")?.value')) === model.ram.profiles[1].name,
    { what: 'the second profile\'s name field' });
  const saves = model.log.filter((l) => l === 'SAVE_STATE').length;
  await session.typeInto('#profiles-body .pm-name', 'Salida');
  await waitFor(() => model.ram.profiles[1].name === 'Salida', { what: 'the name in the keyboard\'s memory' });
  const [id] = await findWindows();
  const pid = await windowPid(id);
  process.kill(pid, 'SIGTERM');
  await waitFor(() => { try { process.kill(pid, 0); return false; } catch { return true; } }, { timeout: 15000, what: 'the program to end' });
  assert.ok(model.log.filter((l) => l === 'SAVE_STATE').length > saves);
  assert.equal(model.flash.profiles[1].name, 'Salida');
  const stored = JSON.parse(readFileSync(join(box.dataDir, 'dalu-config.json'), 'utf8'));
  assert.ok(JSON.stringify(stored.deviceMirror ?? null).includes('"Salida"'), 'the PC copy has the new name');
});
