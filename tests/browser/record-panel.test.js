// The record panel of the key editor ("Reproducción rápida") in Chromium with the built style sheet: it looks
// like the editor's other panels (a disabled button looks disabled, chips sit below their labels, the help
// mark is a round badge), and a screenshot is kept for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';

const KEYBOARD = { port: '/dev/ttyV0', serial: 'KB1', commands: [] };

const rig = pageFile();

test('the record panel is styled as the editor\'s panels', async () => {
  const { page, context, errors } = await rig.open({ devices: [KEYBOARD] });
  try {
    await pageConnected(page);
    await page.click('.rig-btn[data-zone="keys"]:visible');
    await page.waitForSelector('#zoom-panel .kp-kinds');
    await page.click('#zoom-panel [data-act="kp-open"][data-kind="record"]');
    await page.waitForSelector('#zoom-panel .rec-panel [data-act="rec-toggle"]');
    const look = await page.evaluate(() => {
      const panel = document.querySelector('#zoom-panel .rec-panel');
      const style = (el) => getComputedStyle(el);
      const clear = panel.querySelector('[data-act="rec-clear"]');
      const toggle = panel.querySelector('[data-act="rec-toggle"]');
      const mark = panel.querySelector('.how-it-works');
      // Every chip of a field lies below its label.
      const overlaps = [...panel.querySelectorAll('.field')].flatMap((f) => {
        const label = f.querySelector('label').getBoundingClientRect();
        return [...f.querySelectorAll('.chip')].filter((c) => c.getBoundingClientRect().top < label.bottom).map((c) => c.textContent);
      });
      return {
        clearDisabled: clear.disabled,
        clearOpacity: Number(style(clear).opacity),
        toggleOpacity: Number(style(toggle).opacity),
        toggleHeight: toggle.getBoundingClientRect().height,
        markRadius: style(mark).borderTopLeftRadius,
        markWidth: mark.getBoundingClientRect().width,
        stateBorder: style(panel.querySelector('.rec-state')).borderTopStyle,
        overlaps,
      };
    });
    assert.equal(look.clearDisabled, true);
    assert.ok(look.clearOpacity < 0.6 && look.toggleOpacity === 1, JSON.stringify(look));
    assert.equal(look.toggleHeight, 32);
    assert.equal(look.markRadius, '50%');
    assert.equal(look.markWidth, 18);
    assert.equal(look.stateBorder, 'solid');
    assert.deepEqual(look.overlaps, []);
    await page.locator('#zoom-panel').screenshot({ path: join(shotsDir, 'browser-record-panel.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
