// The profile editor in Chromium with the test bridge: a shortcut captured from real key events, a sequence
// step dragged to another place, and screenshots of the panel and the full view for a person to look at.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';

const hk = (keycode) => ({ type: 'hotkey', modifier: 1, keycode, count: 1 });
const MACROS = [{ id: 1, actions: [hk(4), { type: 'delay', ms: 80 }, hk(5), { type: 'delay', ms: 90 }, hk(6)] }];
const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: ['SET_KEYMAP:0:1:251:1', 'SET_LABEL:0:1:Pasos', 'SET_NAME:0:Diseño', 'ADD_PROFILE', 'SET_NAME:1:Fotos'] };

const rig = pageFile();

test('Ctrl+C captured on key 1 writes the shortcut, "Copiar" and the copy icon; undo writes the old values back', async () => {
  const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS } });
  try {
    await pageConnected(page);
    await page.click('.rig-btn[data-zone="keys"]:visible');
    await page.waitForSelector('#zoom-panel .kp-kinds');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="shortcut"]');
    await page.click('#zoom-panel [data-act="capture"]');
    const before = (await page.evaluate(() => window.__vk.sent())).length;
    await page.keyboard.down('Control');
    await page.waitForTimeout(50);
    assert.match(await page.textContent('#zoom-panel [data-act="capture"]'), /Pulsa el atajo/);
    await page.keyboard.press('KeyC');
    await page.keyboard.up('Control');
    await page.waitForFunction((n) => window.__vk.sent().slice(n).some((l) => l.startsWith('OLED_CHUNK:0:0:270')), before);
    const sent = (await page.evaluate(() => window.__vk.sent())).slice(before).filter((l) => /^(OLED|SET_)/.test(l));
    assert.deepEqual(sent.slice(0, 2), ['SET_KEYMAP:0:0:1:6', 'SET_LABEL:0:0:Copiar']);
    assert.equal(sent.filter((l) => l.startsWith('OLED_CHUNK:0:0:')).length, 4);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shotsDir, 'editor-panel-keys.png') });
    const mark = (await page.evaluate(() => window.__vk.sent())).length;
    await page.click('#zoom-panel [data-act="undo"]');
    await page.waitForFunction((n) => window.__vk.sent().slice(n).some((l) => l.startsWith('SET_KEYMAP')), mark);
    const undone = (await page.evaluate(() => window.__vk.sent())).slice(mark).filter((l) => /^(OLED|SET_)/.test(l));
    assert.deepEqual(undone, ['OLED_CLEAR:0:0', 'SET_LABEL:0:0:', 'SET_KEYMAP:0:0:0:0']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('dragging the first step of a sequence below the last one moves it', async () => {
  const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS } });
  try {
    await pageConnected(page);
    await page.click('#hw-key-2');
    await page.waitForSelector('#zoom-panel [data-act="kp-open"][data-kind="sequence"].on');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="sequence"]');
    await page.waitForSelector('#zoom-panel .seq-step');
    const rows = await page.$$('#zoom-panel .seq-step .seq-what');
    const first = await rows[0].boundingBox();
    const last = await rows[2].boundingBox();
    await page.mouse.move(first.x + 5, first.y + first.height / 2);
    await page.mouse.down();
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(first.x + 5, first.y + first.height / 2 + ((last.y + last.height - first.y) * i) / 12);
      await page.waitForTimeout(16);
    }
    await page.mouse.up();
    await page.screenshot({ path: join(shotsDir, 'editor-panel-sequence-drop.png') });
    await page.waitForFunction(() => window.__vk.config().macros?.[0]?.actions?.[0]?.keycode === 5);
    const steps = await page.evaluate(() => window.__vk.config().macros[0].actions);
    assert.deepEqual(steps.filter((s) => s.type === 'hotkey').map((s) => s.keycode), [5, 6, 4]);
    assert.deepEqual(steps.filter((s) => s.type === 'delay').map((s) => s.ms), [90, 50]);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shotsDir, 'editor-panel-sequence.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the full view lists the profiles; the wheel panel shows its sensitivity', async () => {
  const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS } });
  try {
    await pageConnected(page);
    await page.click('#btn-profiles');
    await page.waitForSelector('#profiles-body .pm-prof');
    const names = await page.$$eval('#profiles-body .pm-prof-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, ['Diseño', 'Fotos']);
    await page.screenshot({ path: join(shotsDir, 'editor-profiles.png') });
    await page.click('#btn-profiles');
    await page.click('.rig-btn[data-zone="wheel"]:visible');
    await page.waitForSelector('#zoom-panel .scroll-card');
    // what the sensitivity card says holds on Linux: no Windows setting is named
    const card = await page.textContent('#zoom-panel .scroll-card');
    assert.match(card, /Líneas por vuelta \(a 3 por clic\)63/);
    assert.match(card, /^.*Linux todavía no ha pedido la alta resolución/);
    assert.doesNotMatch(card, /Windows/);
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(shotsDir, 'editor-panel-wheel.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

describe('editing faults', () => {
  const sent = (page) => page.evaluate(() => window.__vk.sent());
  const waitSent = (page, from, line) => page.waitForFunction(([n, l]) => window.__vk.sent().slice(n).includes(l), [from, line]);

  for (const [act, how] of [['profile-del', 'deleting'], ['profile-archive', 'deactivating']]) test(`${how} the last of three profiles shows the new last one, not the first`, async () => {
    const keyboard = { ...KEYBOARD, commands: [...KEYBOARD.commands, 'ADD_PROFILE', 'SET_NAME:2:Música'] };
    const { page, context, errors } = await rig.open({ devices: [keyboard], config: { macros: MACROS } });
    try {
      await pageConnected(page);
      await page.click('#btn-profiles');
      await page.click('#profiles-body [data-act="pick-profile"][data-idx="2"]');
      assert.equal(await page.inputValue('#profiles-body .pm-name'), 'Música');
      await page.click(`#profiles-body [data-act="${act}"]`);
      await page.click('.alert .is-danger, .alert .is-default');
      await page.waitForFunction(() => document.querySelectorAll('#profiles-body .pm-prof').length === 2);
      await page.waitForFunction(() => !document.querySelector('#profiles-body [data-act="profile-del"]')?.disabled);
      assert.equal(await page.inputValue('#profiles-body .pm-name'), 'Fotos');
      assert.equal(await page.$eval('#profiles-body .pm-prof.on', (b) => b.dataset.idx), '1');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('"Quitar secuencia" clears key 2 and brings the panel back to the key', async () => {
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS } });
    try {
      await pageConnected(page);
      await page.click('#hw-key-2');
      await page.click('#zoom-panel [data-act="kp-open"][data-kind="sequence"]');
      await page.waitForSelector('#zoom-panel .seq-step');
      const from = (await sent(page)).length;
      await page.click('#zoom-panel [data-act="seq-clear"]');
      await waitSent(page, from, 'SET_KEYMAP:0:1:0:0');
      await page.waitForSelector('#zoom-panel .kp-kinds');
      assert.equal(await page.$('#zoom-panel [data-act="seq-clear"]'), null, 'no empty sequence page');
      assert.equal(await page.$('#zoom-panel [data-act="kp-open"].on'), null, 'no kind lit');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a variant label pasted into the base goes out cut to the label length', async () => {
    const variant = { id: 'v1', profile: 0, page: 0, name: 'Navegador', matches: ['chrome'], labels: { 0: 'Pestañas nuevas' } };
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS, profileVariants: [variant] } });
    try {
      await pageConnected(page);
      await page.click('.rig-btn[data-zone="keys"]:visible');
      await page.selectOption('#zoom-panel [data-act="panel-variant"]', 'v1');
      await page.waitForFunction(() => document.querySelector('#zoom-panel .kp-label')?.value === 'Pestañas nuevas');
      await page.click('#zoom-panel [data-act="copy-key"]');
      await page.selectOption('#zoom-panel [data-act="panel-variant"]', '');
      await page.click('#hw-key-3');
      await page.waitForFunction(() => !document.querySelector('#zoom-panel [data-act="paste-key"]')?.disabled);
      const from = (await sent(page)).length;
      await page.click('#zoom-panel [data-act="paste-key"]');
      await page.waitForFunction((n) => window.__vk.sent().slice(n).some((l) => l.startsWith('SET_LABEL:0:2:')), from);
      const labels = (await sent(page)).slice(from).filter((l) => l.startsWith('SET_LABEL'));
      // the ñ takes two bytes in UTF-8: seven bytes hold "Pestañ"
      assert.deepEqual(labels, ['SET_LABEL:0:2:Pestañ']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a label typed once is sent once: the change event that follows repeats nothing', async () => {
    const { page, context, errors } = await rig.open({ devices: [KEYBOARD], config: { macros: MACROS } });
    try {
      await pageConnected(page);
      await page.click('.rig-btn[data-zone="keys"]:visible');
      const from = (await sent(page)).length;
      await page.fill('#zoom-panel .kp-label', 'Hola');
      await waitSent(page, from, 'SET_LABEL:0:0:Hola');
      // leaving the field fires its change event with the same text; a second one comes from the page itself
      await page.press('#zoom-panel .kp-label', 'Tab');
      await page.$eval('#zoom-panel .kp-label', (el) => el.dispatchEvent(new Event('change', { bubbles: true })));
      // the writes the change events schedule are due after the label's pause; a timer set now for later
      // than that fires after them
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 600)));
      await page.click('#hw-key-3');
      await page.fill('#zoom-panel .kp-label', 'Dos');
      await waitSent(page, from, 'SET_LABEL:0:2:Dos');
      const labels = (await sent(page)).slice(from).filter((l) => l.startsWith('SET_LABEL'));
      assert.deepEqual(labels, ['SET_LABEL:0:0:Hola', 'SET_LABEL:0:2:Dos']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
