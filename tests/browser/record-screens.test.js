// The recording keys' screen texts drawn in Chromium: each is fitted into the 72×40 screen and centred.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const esbuild = require('esbuild');
const { chromium } = require('playwright-core');

let server;
let browser;
let page;

before(async () => {
  const bundle = await esbuild.build({
    stdin: {
      contents: `export { keyScreenText } from ${JSON.stringify(join(root, 'web/src/views/record-panel.js'))};
        export { litBounds } from ${JSON.stringify(join(root, 'web/src/oled-bitmap.js'))};`,
      resolveDir: root,
    },
    bundle: true, format: 'iife', globalName: 'rp', write: false, logLevel: 'silent',
  });
  const files = {
    '/': ['text/html', '<!doctype html><meta charset="utf-8"><script src="/rp.js"></script>'],
    '/rp.js': ['text/javascript', bundle.outputFiles[0].text],
  };
  server = createServer((req, res) => {
    const f = files[req.url];
    res.writeHead(f ? 200 : 404, { 'content-type': f ? f[0] : 'text/plain' });
    res.end(f ? f[1] : '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => typeof window.rp === 'object');
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

test('every screen text is fitted and centred', async () => {
  const boxes = await page.evaluate(() => ['RECORD', 'PLAY', 'RESET', 'REC', 'RUN', 'OK', 'VACIO', '3', '10']
    .map((t) => [t, rp.litBounds(rp.keyScreenText(t))]));
  for (const [text, box] of boxes) {
    assert.ok(box && box.width > 0, `${text}: no ink`);
    const [left, right] = [box.x, 72 - box.x - box.width];
    const [top, bottom] = [box.y, 40 - box.y - box.height];
    assert.ok(Math.abs(left - right) <= 2 && Math.abs(top - bottom) <= 2, `${text}: off centre ${JSON.stringify(box)}`);
    // Fitted: the ink reaches near the screen's sides or its top and bottom.
    assert.ok(box.width >= 64 || box.height >= 32, `${text}: not fitted ${JSON.stringify(box)}`);
  }
});
