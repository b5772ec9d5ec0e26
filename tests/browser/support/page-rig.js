// The built interface in headless Chromium: builds it (web/build.mjs) into a temporary folder, serves it on a
// loopback HTTP server, and opens pages with the test bridge installed before the page's own scripts.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join, extname } from 'node:path';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';

export const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const esbuild = require('esbuild');
const { chromium } = require('playwright-core');

// How long a test waits for a page to reach a state (a wait for an element or a condition): long enough for a
// machine with every core busy, where a page takes many times its usual time to start or answer. Every wait of a
// page opened here has it unless it names its own.
export const PAGE_WAIT_MS = 90000;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// Headless Chromium as every browser test runs it.
export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

// Waits until the page is connected to its keyboard, its start-up screen is gone and its start-up has read it.
export async function pageConnected(page) {
  await page.waitForFunction(() => document.querySelector('#connection-status-badge .status-text')?.textContent === 'Conectado');
  await page.waitForFunction(() => !document.getElementById('app-splash'));
  // Until its start-up has read the keyboard, the page refuses edits: the save button says so.
  await page.waitForFunction(() => document.querySelector('#btn-save-flash .save-label')?.textContent !== 'Comprobando…');
}

export async function startRig() {
  const out = mkdtempSync(join(tmpdir(), 'teko-web-'));
  execFileSync(process.execPath, [join(root, 'web', 'build.mjs'), '--out', out], { stdio: 'inherit' });
  const bridgeBundle = (await esbuild.build({
    entryPoints: [join(root, 'tests', 'browser', 'support', 'test-bridge.js')],
    bundle: true, format: 'iife', globalName: '__testBridge', write: false, logLevel: 'silent',
  })).outputFiles[0].text;

  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = join(out, path === '/' ? 'index.html' : path.replace(/^\/+/, ''));
    if (!file.startsWith(out) || !existsSync(file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await launchChromium();
  const url = `http://127.0.0.1:${server.address().port}/`;

  // bridge: false leaves `window.dalu` to the page (the browser edition builds its own). setup(context) runs
  // before the context's first page is made. another() opens one more page of the same context (its storage
  // and init scripts shared), as a second tab.
  async function open({ devices = [], config = {}, bytesPerSecond = null, theme = 'dark', width = 1280, height = 800, reducedMotion = 'no-preference', scale = 1, initScript = '', bridge = true, setup = null } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme, reducedMotion, deviceScaleFactor: scale });
    context.setDefaultTimeout(PAGE_WAIT_MS);
    if (setup) await setup(context);
    const installBridge = bridge
      ? `${bridgeBundle};__testBridge.installTestBridge(window, ${JSON.stringify({ devices, config, bytesPerSecond: bytesPerSecond ?? undefined })});`
      : '';
    await context.addInitScript(installBridge +
      `try { localStorage.setItem('dalu.apariencia', ${JSON.stringify(theme)}); } catch {}` +
      `new MutationObserver((r, o) => { if (document.documentElement) { document.documentElement.setAttribute('data-theme', ${JSON.stringify(theme)}); o.disconnect(); } }).observe(document, { childList: true });` +
      initScript);
    // The compatibility table's sources on the network are answered here with an old table: the page never
    // reaches out during tests.
    await context.route(/\/compat\.json(\?|$)/, (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*' },
      body: JSON.stringify({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }),
    }));
    async function another() {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(String(err)));
      page.on('console', (msg) => {
        if (msg.type() === 'error') errors.push(msg.text());
      });
      await page.goto(url);
      return { page, errors };
    }
    const { page, errors } = await another();
    return { page, context, errors, another };
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
    rmSync(out, { recursive: true, force: true });
  }

  return { open, stop, url };
}
