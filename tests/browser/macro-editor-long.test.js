// A long macro in the built page (Chromium, the test bridge and the virtual keyboard, whose key 2 plays it from
// its slot): opened and saved with no change it stays as it was, in the configuration and in the slot; its
// editor, opened and closed again and again (and closed while its rows are still coming), leaves the page as
// it found it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFile, pageConnected, waitToast } from './support/editor-page.js';
import { longMacro, LONG_EDITOR_STEPS, LONG_DEVICE_STEPS } from '../web/support/long-macro.js';

const ID = 5;
const rig = pageFile();

async function opened() {
  const o = await rig.open({
    devices: [{ port: '/dev/ttyV0', serial: 'KB1', commands: [`SET_KEYMAP:0:1:251:${ID}`] }],
    config: { macros: [{ id: 1, name: 'Corta', actions: [{ type: 'delay', ms: 10 }] }, longMacro(ID)] },
  });
  await pageConnected(o.page);
  await o.page.waitForFunction((id) => window.__vk.model().ram.macros[id].length > 0, ID);
  await o.page.click('#btn-macros');
  await o.page.waitForSelector(`#view-macros .mv-row[data-id="${ID}"]`);
  return o;
}

const slotLength = (page) => page.evaluate((id) => window.__vk.model().ram.macros[id].length, ID);
const rowCount = (page) => page.$$eval('#view-macros .me-row', (els) => els.length);
const allRows = (page) => page.waitForFunction((n) => document.querySelectorAll('#view-macros .me-row').length === n
  && !document.querySelector('#view-macros .me-pending'), LONG_EDITOR_STEPS);
// Two frames of the page: anything a closed editor still had to draw would have come by then.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('the long macro saved as it was opened stays as it was, in the configuration and in its slot', async () => {
  const { page, context, errors } = await opened();
  try {
    assert.equal(await slotLength(page), LONG_DEVICE_STEPS);
    await page.click(`#view-macros .mv-row[data-id="${ID}"]`);
    await page.click('#view-macros [data-act="mv-edit"]');
    await allRows(page);
    assert.match(await page.textContent('#view-macros .me-summary'), new RegExp(`^${LONG_EDITOR_STEPS} pasos`));
    await page.click('#view-macros [data-act="me-save"]');
    await waitToast(page, 'Macro guardada');
    assert.deepEqual((await page.evaluate((id) => window.__vk.config().macros.find((m) => m.id === id), ID)).actions, longMacro(ID).actions);
    assert.equal(await slotLength(page), LONG_DEVICE_STEPS);
    assert.equal(await page.$(`#view-macros .mv-row[data-id="${ID}"] .me-pc`), null);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('opening and closing the long macro again and again leaves the page as it found it', async () => {
  const { page, context, errors } = await opened();
  try {
    const elements = () => page.evaluate(() => document.getElementsByTagName('*').length);
    await page.click(`#view-macros .mv-row[data-id="${ID}"]`);
    // the first opening puts what every editor shares in the page (its icons' style sheet), once
    await page.click('#view-macros [data-act="mv-edit"]');
    await allRows(page);
    await page.click('#view-macros [data-act="me-cancel"]');
    await page.waitForSelector('#view-macros .mv-layout');
    assert.equal(await page.$$eval('#me-icon-sheet', (els) => els.length), 1);
    const before = await elements();
    for (let round = 0; round < 4; round++) {
      await page.click('#view-macros [data-act="mv-edit"]');
      // the first rows are there at once, the rest follow
      assert.ok(await rowCount(page) > 0);
      await allRows(page);
      await page.click('#view-macros [data-act="me-cancel"]');
      await page.waitForSelector('#view-macros .mv-layout');
      assert.equal(await elements(), before, `round ${round + 1}`);
      assert.equal(await page.$$eval('#me-icon-sheet', (els) => els.length), 1);
    }
    // closed while its rows are still coming: nothing more is drawn
    await page.evaluate(async () => {
      document.querySelector('#view-macros [data-act="mv-edit"]').click();
      // the view opens the editor once its list is read (already done): a few microtasks
      while (!document.querySelector('#view-macros .me-list')) await Promise.resolve();
      if (!document.querySelector('#view-macros .me-pending')) throw new Error('every row was drawn at once');
      document.querySelector('#view-macros [data-act="me-cancel"]').click();
    });
    await page.waitForSelector('#view-macros .mv-layout');
    await frames(page);
    assert.equal(await rowCount(page), 0);
    assert.equal(await elements(), before);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
