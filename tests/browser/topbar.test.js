// The top bar at the window's smallest width (1024 px) in Chromium, with the page's real composition and the
// virtual keyboard: many profiles and the save badge showing, the profile tabs stay between the badges and the
// buttons, the active one in sight and the others reachable by scrolling the strip with the wheel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pageFile, shotsDir, pageConnected } from './support/editor-page.js';

const NAMES = ['Diseño', 'Fotografía', 'Programación', 'Ofimática', 'Navegador', 'Música', 'Videollamadas', 'Juegos',
  'Edición', 'Correo', 'Hojas', 'Dibujo'];

const rig = pageFile();

const boxes = (page) => page.evaluate(() => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, right: r.right };
  };
  const strip = document.getElementById('profile-strip');
  return {
    lead: box(document.querySelector('.topbar-lead')),
    trail: box(document.querySelector('.topbar-trail')),
    strip: box(strip),
    active: box(strip.querySelector('.strip-tab.on')),
    last: box(strip.querySelector('.strip-tab:last-child')),
    badge: getComputedStyle(document.getElementById('btn-save-flash')).display,
  };
});

for (const count of [7, 12]) {
  test(`${count} profiles and the save badge at 1024 px: the tabs fit between the badges and the buttons`, async () => {
    const commands = [];
    NAMES.slice(0, count).forEach((name, i) => commands.push(...(i ? ['ADD_PROFILE'] : []), `SET_NAME:${i}:${name}`));
    const keyboard = { port: '/dev/ttyV0', serial: 'KB1', options: { namelen: 16, maxProfiles: 16 }, commands: [...commands, `SET_PROFILE:${count - 2}`] };
    // a keyboard that takes its time to save keeps the badge showing
    const initScript = 'window.addEventListener("DOMContentLoaded", () => { const m = window.__vk.model(); const h = m.handle.bind(m); m.handle = (l) => (l === "SAVE_STATE" ? [] : h(l)); });';
    const { page, context, errors } = await rig.open({ devices: [keyboard], width: 1024, height: 700, initScript });
    try {
      await pageConnected(page);
      await page.click('#btn-profiles');
      await page.fill('#profiles-body .pm-name', 'Otro nombre');
      await page.waitForFunction(() => document.getElementById('btn-save-flash').classList.contains('has-changes'));
      await page.click('#btn-back');
      await page.waitForFunction((n) => document.querySelectorAll('#profile-strip .strip-tab').length === n, count);
      const b = await boxes(page);
      await page.screenshot({ path: join(shotsDir, `topbar-${count}-profiles-1024.png`), clip: { x: 0, y: 0, width: 1024, height: 60 } });
      assert.notEqual(b.badge, 'none', 'the save badge shows');
      assert.ok(b.strip.left >= b.lead.right && b.strip.right <= b.trail.left, JSON.stringify(b));
      assert.ok(b.active.left >= b.strip.left - 0.5 && b.active.right <= b.strip.right + 0.5, `the active tab in sight: ${JSON.stringify(b)}`);
      // the wheel over the strip brings the last tab in
      const strip = await page.$eval('#profile-strip', (s) => { const r = s.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
      await page.mouse.move(strip.x, strip.y);
      await page.mouse.wheel(0, 2000);
      await page.waitForFunction(() => {
        const s = document.getElementById('profile-strip');
        return s.scrollLeft + s.clientWidth >= s.scrollWidth - 1;
      });
      const end = await boxes(page);
      assert.ok(end.last.right <= end.strip.right + 0.5 && end.last.left >= end.strip.left - 0.5, JSON.stringify(end));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
