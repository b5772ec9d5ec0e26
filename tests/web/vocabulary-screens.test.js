// The keyboard model's key screens: what it streams after MIRROR:1, and the transition each change plays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { KeyboardModel, SCREEN_TRANSITION as T } from '../virtual-device/vocabulary.js';
import { drawKeyLabel, drawPageState } from '../../web/src/key-screen.js';

const hex = (pic) => Array.from(pic, (b) => b.toString(16).padStart(2, '0')).join('');
const go = (lines) => lines.filter((l) => l.startsWith('EV:SCR:GO:'));
const screens = (lines) => lines.filter((l) => /^EV:SCR:\d:/.test(l));

test('nothing is streamed until the host asks; then all ten screens and a cut', () => {
  const model = new KeyboardModel();
  assert.deepEqual(model.handle('SET_LABEL:0:0:Copiar'), ['LABEL:OK:0:0']);
  assert.deepEqual(model.keyEvent(3, true).filter((l) => l.startsWith('EV:')), []);
  const lines = model.handle('MIRROR:1');
  assert.equal(lines[0], 'MIRROR:OK:1');
  assert.equal(screens(lines).length, 10);
  assert.equal(lines[1], `EV:SCR:0:${hex(drawKeyLabel('Perfil1', 'Copiar', true))}`);
  assert.deepEqual(go(lines), [`EV:SCR:GO:${T.CUT}:1000:4`]);
  assert.deepEqual(model.handle('MIRROR:0'), ['MIRROR:OK:0']);
});

test('each change plays its transition at the keyboard\'s own speed', () => {
  const model = new KeyboardModel({ profiles: 2 });
  model.handle('MIRROR:1');
  model.handle('ADD_PAGE:0:0');
  model.handle('ADD_PAGE:0:0');
  const table = [
    ['SET_PAGE:1', `EV:SCR:GO:${T.PAGE_NEXT}:650:4`],
    ['SET_PAGE:0', `EV:SCR:GO:${T.PAGE_PREV}:650:4`],
    ['SET_PAGE:2', `EV:SCR:GO:${T.PAGE_PREV}:650:4`],
    ['SET_LABEL:0:3:Zoom', `EV:SCR:GO:${T.CROSSFADE}:1000:4`],
    ['SET_PROFILE:1', `EV:SCR:GO:${T.PROFILE}:1400:4`],
    ['SET_ANIMSPEED:3:70', null],
    ['SET_PROFILE:0', `EV:SCR:GO:${T.PROFILE}:700:4`],
  ];
  for (const [command, expected] of table) assert.deepEqual(go(model.handle(command)), expected ? [expected] : [], command);
  const chunk = 'ff'.repeat(90);
  assert.deepEqual(go(model.handle(`OLED_CHUNK:0:1:0:${chunk}`)), [], 'a partial icon changes nothing yet');
  assert.deepEqual(go(model.handle(`OLED_CHUNK:0:1:270:${chunk}`)), [`EV:SCR:GO:${T.CROSSFADE}:1000:4`]);
});

test('the SUPER key opens and closes the menu; pressed keys are reported inverted', () => {
  const model = new KeyboardModel();
  model.handle('MIRROR:1');
  model.handle('SET_LABEL:0:10:Capa');
  const down = model.keyEvent(12, true);
  assert.deepEqual(go(down), [`EV:SCR:GO:${T.MENU_OPEN}:2000:4`]);
  assert.ok(down.includes(`EV:SCR:0:${hex(drawKeyLabel('Perfil1', 'Capa', true))}`));
  assert.deepEqual(go(model.keyEvent(12, false)), [`EV:SCR:GO:${T.MENU_CLOSE}:2000:4`]);
  assert.ok(model.keyEvent(1, true).includes('EV:INV:1'));
  assert.ok(model.keyEvent(3, true).includes('EV:INV:5'));
  assert.ok(model.keyEvent(1, false).includes('EV:INV:4'));
  assert.ok(!model.keyEvent(10, true).some((l) => l.startsWith('EV:INV')), 'key 10 has no screen');
});

test('a page-state key shows the page dots', () => {
  const model = new KeyboardModel();
  model.handle('ADD_PAGE:0:0');
  model.handle('ADD_PAGE:0:0');
  model.handle('SET_PAGE:1');
  model.handle('SET_KEYMAP:0:4:252:0');
  model.handle('MIRROR:1');
  const lines = model.handle('SET_LABEL:0:0:x');
  assert.ok(lines.includes(`EV:SCR:4:${hex(drawPageState(1, 3, 'Página 2 de 3'))}`));
});
