// The Macros view in Chromium with the test bridge: two selected steps dragged as one block by the grip, saved
// with "Guardar"; screenshots of the list, the detail and the editor at two widths for a person to look at; and
// the whole page against the virtual keyboard's macro slots: a deleted callee, a failed save, a template's
// sequence, the names of keys and knobs, the update gate, a long macro and empty macros.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';

const delay = (ms) => ({ type: 'delay', ms });
const MACROS = [
  { id: 1, name: 'Cinco esperas', actions: [delay(10), delay(20), delay(30), delay(40), delay(50)] },
  { id: 2, name: 'Firma', actions: [{ type: 'text', text: 'Un saludo' }, delay(50), { type: 'hotkey', modifier: 0, keycode: 40 }] },
  { id: 3, name: 'Abrir el editor', actions: [{ type: 'open_app', target: '/usr/bin/gedit' }, delay(900), { type: 'mouse_click', count: 2 }] },
  { id: 4, name: 'Bucle', actions: [{ type: 'loop_start', count: 3 }, { type: 'hotkey', modifier: 1, keycode: 6 }, delay(100), { type: 'loop_end' }, { type: 'call', macro: 2 }] },
];
const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: ['SET_KEYMAP:0:1:251:1', 'SET_KEYMAP:0:2:251:4', 'SET_NAME:0:Diseño'] };

const rig = pageFile();

async function openMacros(options) {
  const opened = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS }, ...options });
  const { page } = opened;
  await pageConnected(page);
  await page.click('#btn-macros');
  await page.waitForSelector('#view-macros .mv-row');
  return opened;
}

const labels = (page) => page.$$eval('#view-macros .me-row .me-field input', (els) => els.map((e) => Number(e.value)));

test('two selected steps dragged by the grip move as one block, stay selected and are saved in that order', async () => {
  const { page, context, errors } = await openMacros();
  try {
    await page.click('#view-macros .mv-row[data-id="1"]');
    await page.click('#view-macros [data-act="mv-edit"]');
    await page.waitForSelector('#view-macros .me-row');
    await page.click('#view-macros .me-row[data-idx="0"] .me-n');
    await page.click('#view-macros .me-row[data-idx="1"] .me-n');
    const grip = await (await page.$('#view-macros .me-row[data-idx="0"] .me-grip')).boundingBox();
    const last = await (await page.$('#view-macros .me-row[data-idx="4"]')).boundingBox();
    const x = grip.x + grip.width / 2;
    const y0 = grip.y + grip.height / 2;
    const y1 = last.y + last.height + 16;
    await page.mouse.move(x, y0);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(x, y0 + ((y1 - y0) * i) / 12);
      await page.waitForTimeout(16);
    }
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('#view-macros .me-row[data-idx="0"] input')?.value === '30');
    assert.deepEqual(await labels(page), [30, 40, 50, 10, 20]);
    const selected = await page.$$eval('#view-macros .me-row.sel', (els) => els.map((e) => Number(e.getAttribute('data-idx'))));
    assert.deepEqual(selected, [3, 4]);
    await page.screenshot({ path: join(shotsDir, 'macros-editor-block-drag.png') });
    await page.click('#view-macros [data-act="me-save"]');
    await page.waitForFunction(() => window.__vk.config().macros?.[0]?.actions?.[0]?.ms === 30);
    const saved = await page.evaluate(() => window.__vk.config().macros[0].actions.map((s) => s.ms));
    assert.deepEqual(saved, [30, 40, 50, 10, 20]);
    await page.waitForSelector('#view-macros .mv-layout');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('screenshots of the list, the detail and the editor at 1024 and 1440 wide', async () => {
  for (const [width, height] of [[1024, 700], [1440, 900]]) {
    const { page, context, errors } = await openMacros({ width, height });
    try {
      await page.screenshot({ path: join(shotsDir, `macros-list-${width}.png`) });
      await page.click('#view-macros .mv-row[data-id="4"]');
      await page.waitForSelector('#view-macros .mv-detail .mv-steps');
      await page.screenshot({ path: join(shotsDir, `macros-detail-${width}.png`) });
      await page.click('#view-macros [data-act="mv-edit"]');
      await page.click('#view-macros .me-row[data-idx="2"] .me-n');
      await page.click('#view-macros [data-act="me-group"][data-group="macro"]');
      await page.waitForTimeout(200);
      await page.screenshot({ path: join(shotsDir, `macros-editor-${width}.png`) });
      // Ctrl+Y with nothing to redo and Escape leave the list as it was; Supr removes the selected rows.
      const before = await page.$$eval('#view-macros .me-row', (els) => els.length);
      await page.keyboard.press('Delete');
      assert.equal(await page.$$eval('#view-macros .me-row', (els) => els.length), before - 1);
      await page.keyboard.press('Control+z');
      assert.equal(await page.$$eval('#view-macros .me-row', (els) => els.length), before);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

// The key editor of the whole page names what a key or knob runs: the macro, the plugin step's text, and
// whether the keyboard types a text itself.
const LUZ = {
  id: 'luz', name: 'Luz', version: '1.0', description: '', author: '', icon: 'bulb', enabled: true, error: null,
  actions: [{ op: 'brillo', label: 'Brillo', targets: ['key', 'turn'], value: { min: 0, max: 10, step: 1, default: 5 } }],
  views: [], hasRead: false, settings: null, values: {},
};
const DESCRIBED = [
  { id: 5, name: 'Firma', actions: [{ type: 'text', text: 'Un saludo' }, delay(50), { type: 'hotkey', modifier: 0, keycode: 40 }] },
  { id: 6, actions: [{ type: 'plugin', plugin: 'luz', op: 'brillo', value: 5 }] },
  { id: 7, actions: [{ type: 'text', text: 'Hola €~' }] },
];
const DESCRIBED_KEYBOARD = {
  port: '/dev/ttyV0', serial: 'KB1',
  commands: ['SET_KEYMAP:0:0:251:5', 'SET_KEYMAP:0:1:251:6', 'SET_KEYMAP:0:2:251:7', 'SET_ROTARY:0:0:2:251:6'],
};

test('keys and knobs are named after their macro or plugin step; a text the keyboard types itself says so', async () => {
  const { page, context, errors } = await rig.open({
    devices: [DESCRIBED_KEYBOARD], config: { macros: DESCRIBED },
    initScript: `window.dalu.plugins = { list: () => Promise.resolve(${JSON.stringify([LUZ])}), read: () => Promise.resolve({ ok: false }) };`,
  });
  try {
    await pageConnected(page);
    // the text macro went to its slot: "Hola " then € on AltGr+E and a plain ~ on AltGr+4
    await page.waitForFunction(() => (window.__vk.model().ram.macros[7] ?? []).length === 3);
    const strokes = await page.evaluate(() => window.__vk.model().ram.macros[7].flatMap((s) => [s.a, s.b, s.gap]));
    assert.deepEqual(strokes, [512 + 11, 18, 15, 4, 44, 64 * 256 + 8, 64 * 256 + 33, 0, 0]);
    const desc = async (key) => {
      await page.click(`#hw-key-${key}`);
      return page.waitForFunction((k) => {
        const panel = document.querySelector('#zoom-panel');
        return panel?.querySelector('.kp-name')?.textContent.endsWith(String(k)) && panel.querySelector('.kp-desc')?.textContent;
      }, key).then((h) => h.jsonValue());
    };
    assert.equal(await desc(1), 'Macro «Firma»');
    assert.equal(await desc(2), 'Brillo (5)');
    assert.equal(await desc(3), 'Escribir "Hola €~"');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="text"]');
    await page.waitForSelector('#zoom-panel textarea[data-act="text-value"]');
    assert.match(await page.textContent('#zoom-panel'), /sin ella lo teclea el propio teclado/);
    await page.click('#hw-enc-1');
    await page.waitForSelector('#zoom-panel [data-act="rp-open"][data-slot="0"]');
    assert.equal(await page.textContent('#zoom-panel [data-act="rp-open"][data-slot="0"] small'), 'Brillo (5) · la ejecuta el PC');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('unsaved steps in the macro editor keep the update gate busy until they are saved', async () => {
  const { page, context, errors } = await openMacros({
    initScript: 'window.__busy = []; window.dalu.updater.ocupado = (v) => { window.__busy.push(v); return Promise.resolve(true); };',
  });
  try {
    await page.waitForFunction(() => window.__busy.at(-1) !== true);
    await page.click('#view-macros .mv-row[data-id="1"]');
    await page.click('#view-macros [data-act="mv-edit"]');
    await page.click('#view-macros [data-act="me-group"][data-group="wait"]');
    await page.click('#view-macros [data-act="me-add-wait"]');
    await page.waitForFunction(() => window.__busy.at(-1) === true);
    await page.click('#view-macros [data-act="me-save"]');
    await page.waitForFunction(() => window.__busy.at(-1) === false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a macro of 1,499 rows: a click selects its row without drawing the others again', async () => {
  const long = { id: 9, name: 'Muchas copias', actions: [{ type: 'hotkey', modifier: 1, keycode: 6, count: 300, gap: 20 }] };
  const { page, context, errors } = await openMacros({ config: { macros: [...MACROS, long] } });
  try {
    await page.click('#view-macros .mv-row[data-id="9"]');
    await page.click('#view-macros [data-act="mv-edit"]');
    await page.waitForFunction(() => document.querySelectorAll('#view-macros .me-row').length === 1499);
    await page.evaluate(() => { window.__rows = [...document.querySelectorAll('#view-macros .me-row')]; });
    await page.click('#view-macros .me-row[data-idx="2"] .me-n');
    await page.click('#view-macros .me-row[data-idx="4"] .me-n', { modifiers: ['Shift'] });
    await page.waitForFunction(() => document.querySelector('#view-macros .me-bar .me-count')?.textContent === '3 pasos');
    const kept = await page.evaluate(() => [...document.querySelectorAll('#view-macros .me-row')].every((row, i) => row === window.__rows[i]));
    assert.equal(kept, true);
    assert.deepEqual(await page.$$eval('#view-macros .me-row.sel', (els) => els.map((e) => Number(e.dataset.idx))), [2, 3, 4]);
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => document.querySelectorAll('#view-macros .me-row').length === 1496);
    assert.equal(await page.textContent('#view-macros .me-row[data-idx="1495"] .me-n'), '1496');
    assert.equal(await page.textContent('#view-macros .me-summary'), '1496 pasos · ≈ 5,96 s');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

const slotOf = (page, id) => page.evaluate((n) => window.__vk.model().ram.macros[n].map((s) => [s.type, s.a, s.b, s.repeat, s.gap]), id);

test('deleting a macro that another calls: the caller\'s slot no longer calls its id, and the new macro taking it is not what the caller\'s key plays', async () => {
  const { page, context, errors } = await openMacros({
    devices: [{ port: '/dev/ttyV0', serial: 'KB1', commands: ['SET_KEYMAP:0:0:251:2'] }],
    config: { macros: [
      { id: 1, name: 'Callee', actions: [{ type: 'hotkey', modifier: 2, keycode: 4 }] },
      { id: 2, name: 'Caller', actions: [{ type: 'call', macro: 1 }, delay(100)] },
    ] },
  });
  try {
    await page.waitForFunction(() => window.__vk.model().ram.macros[2].length === 2);
    await page.click('#view-macros .mv-row[data-id="1"]');
    await page.click('#view-macros [data-act="mv-delete"]');
    await page.click('.alert .is-danger');
    await page.waitForFunction(() => window.__vk.model().ram.macros[2][0]?.a === 255);
    // the callee's slot is emptied once the keyboard's store has taken the list without it
    await page.waitForFunction(() => window.__vk.model().ram.macros[1].length === 0);
    assert.deepEqual(await slotOf(page, 2), [[7, 255, 0, 1, 0], [1, 100, 0, 1, 0]]);
    await page.click('#view-macros [data-act="mv-new"]');
    await page.click('#view-macros [data-act="me-group"][data-group="wait"]');
    await page.click('#view-macros [data-act="me-add-wait"]');
    await page.click('#view-macros [data-act="me-save"]');
    await page.waitForFunction(() => window.__vk.model().ram.macros[1].length === 1);
    assert.deepEqual((await page.evaluate(() => window.__vk.config().macros)).map((m) => m.id), [2, 1]);
    await page.evaluate(() => window.__vk.press(1));
    const runs = await page.evaluate(() => window.__vk.model().macroRuns.map((r) => [r.slot, r.steps[0].a]));
    assert.deepEqual(runs, [[2, 255]]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a "Guardar" whose configuration write fails leaves the keyboard\'s slot as it was', async () => {
  const { page, context } = await openMacros({
    initScript: `const write = window.dalu.setConfig; window.__failMacros = false;
      window.dalu.setConfig = (patch) => {
        if (window.__failMacros && patch && 'macros' in patch) { window.__failMacros = false; return Promise.reject(new Error('disco lleno')); }
        return write(patch);
      };`,
  });
  try {
    await page.waitForFunction(() => window.__vk.model().ram.macros[1].length === 5);
    await page.click('#view-macros .mv-row[data-id="1"]');
    await page.click('#view-macros [data-act="mv-edit"]');
    await page.click('#view-macros [data-act="me-group"][data-group="wait"]');
    await page.click('#view-macros [data-act="me-add-wait"]');
    const mark = (await page.evaluate(() => window.__vk.sent())).length;
    await page.evaluate(() => { window.__failMacros = true; });
    await page.click('#view-macros [data-act="me-save"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('No se pudo guardar la macro: disco lleno')));
    // leave the editor without the change, then duplicate: its upload comes after any the failed save queued
    await page.click('#view-macros [data-act="me-cancel"]');
    await page.click('.alert .is-danger');
    await page.click('#view-macros .mv-row[data-id="1"]');
    await page.click('#view-macros [data-act="mv-duplicate"]');
    await page.waitForFunction(() => window.__vk.model().ram.macros[5].length === 5);
    assert.equal((await slotOf(page, 1)).length, 5);
    const sent = (await page.evaluate(() => window.__vk.sent())).slice(mark);
    assert.deepEqual(sent.filter((l) => l.startsWith('SET_MACRO_STEP:1:') || l.startsWith('MACRO_TRUNC:1:')), []);
  } finally {
    await context.close();
  }
});

test('a freshly installed test template\'s sequence key plays from the keyboard\'s own slot', async () => {
  const { page, context, errors } = await openMacros();
  try {
    await page.click('#btn-profiles');
    await page.click('#profiles-body [data-act="library"]');
    await page.click('[data-act="library-add"][data-id="test-kicad"]');
    // the sequence sits on the fourth page, on the SUPER layer of key 6
    await page.waitForFunction(() => window.__vk.model().ram.profiles[1]?.pages[3]?.keys[17]?.[0] === 251);
    const id = await page.evaluate(() => window.__vk.model().ram.profiles[1].pages[3].keys[17][1]);
    assert.ok((await slotOf(page, id)).length >= 3, `slot ${id} holds the sequence`);
    const lines = await page.evaluate(() => {
      const m = window.__vk.model();
      m.handle('SET_PROFILE:1');
      m.handle('SET_PAGE:3');
      m.runtime.superActive = true;
      return m.keyEvent(6, true);
    });
    assert.ok(!lines.some((l) => l.startsWith('MACRO:')), lines.join(' '));
    assert.deepEqual(await page.evaluate(() => window.__vk.model().macroRuns.map((r) => r.slot)), [id]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an empty macro and an empty sequence say they are empty', async () => {
  const { page, context, errors } = await rig.open({
    devices: [{ port: '/dev/ttyV0', serial: 'KB1', commands: ['SET_KEYMAP:0:3:251:8'] }],
    config: { macros: [{ id: 8, actions: [] }, { id: 10, name: 'Por hacer', actions: [] }] },
  });
  try {
    await pageConnected(page);
    await page.click('#hw-key-4');
    await page.waitForSelector('#zoom-panel .kp-head .kp-desc');
    assert.equal(await page.$('#zoom-panel .kp-head .badge'), null, 'no "Necesita la app Teko" for a key that does nothing');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="sequence"]');
    await page.waitForSelector('#zoom-panel .seq-where');
    assert.equal(await page.textContent('#zoom-panel .seq-where'), 'La secuencia está vacía: la tecla no hará nada hasta que le añadas pasos.');
    await page.click('#btn-macros');
    await page.click('#view-macros .mv-row[data-id="10"]');
    assert.equal(await page.textContent('#view-macros .mv-badge'), 'Vacía: todavía no hace nada');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
