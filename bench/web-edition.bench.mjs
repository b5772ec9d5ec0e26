// The browser edition's start-up against the desktop program's, both measured in this run from the page's
// navigation start: (1) the first thing the user can act on is painted (browser: the connection card; desktop:
// the page's first paint), (2) the start-up screen closes with the keyboard connected (browser: the user picks
// the keyboard in the chooser as soon as the card is painted; desktop: the keyboard is plugged in at start).
// The browser edition runs in headless Chromium over a stand-in serial interface backed by the virtual
// keyboard; the desktop program under a virtual X display with the same virtual keyboard on a pseudo-terminal.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { createRequire } from 'node:module';

if (!process.env.DISPLAY) {
  const r = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
  });
  process.exit(r.status ?? 1);
}

const { startRig, root } = await import('../tests/browser/support/page-rig.js');
const { sandbox, openSession } = await import('../tests/fullstack/support/teko.js');
const { DeviceBench } = await import('../tests/fullstack/support/devices.js');

const RUNS = 5;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return Math.round(s[Math.floor(s.length / 2)]);
};

// --- the browser edition

const require = createRequire(join(root, 'web', 'package.json'));
const esbuild = require('esbuild');
const serialBundle = (await esbuild.build({
  entryPoints: [join(root, 'tests', 'browser', 'support', 'fake-serial.js')],
  bundle: true, format: 'iife', globalName: '__fakeSerial', write: false, logLevel: 'silent',
})).outputFiles[0].text;
// Marks the card's first painted frame and the start-up screen's closing, in page time.
const marks = `window.__marks = {};
  new MutationObserver(() => {
    const gate = document.getElementById('web-gate');
    if (gate && !gate.classList.contains('hidden') && gate.firstChild && !window.__marks.gateShown) {
      window.__marks.gateShown = true;
      requestAnimationFrame(() => { window.__marks.gatePaint = performance.now(); });
    }
    const splash = document.getElementById('app-splash');
    if (splash && splash.classList.contains('gone') && !window.__marks.splashClosed) window.__marks.splashClosed = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });`;

const rig = await startRig();
const web = { gatePaint: [], splashClosed: [], chosenToClosed: [] };
try {
  for (let run = 0; run < RUNS; run++) {
    const { page, context } = await rig.open({
      bridge: false,
      initScript: `${serialBundle};__fakeSerial.installFakeSerial(window, [{ options: { profiles: 2 } }]);${marks}`,
    });
    try {
      await page.waitForFunction(() => window.__marks.gatePaint !== undefined, null, { timeout: 30000 });
      // The user picks the keyboard at once: the card's button is pressed through the page, under the
      // start-up screen that still covers it.
      const chosenAt = await page.evaluate(() => {
        document.getElementById('web-gate-connect').click();
        return performance.now();
      });
      await page.waitForFunction(() => window.__marks.splashClosed !== undefined, null, { timeout: 30000 });
      const m = await page.evaluate(() => window.__marks);
      web.gatePaint.push(m.gatePaint);
      web.splashClosed.push(m.splashClosed);
      web.chosenToClosed.push(m.splashClosed - chosenAt);
    } finally {
      await context.close();
    }
  }
} finally {
  await rig.stop();
}

// --- the desktop program

const desktop = { firstPaint: [], splashClosed: [] };
for (let run = 0; run < RUNS; run++) {
  const box = sandbox();
  const devices = new DeviceBench();
  devices.port('teclado', 'keyboard', 'KB1');
  await devices.plug('teclado');
  const session = await openSession({ ...box.env, TEKO_SERIAL_PORTS: devices.serialPorts() });
  try {
    const reply = await session.evalAsync(`
      await new Promise((resolve) => {
        const check = () => {
          const s = document.getElementById('app-splash');
          if (!s || s.classList.contains('gone')) resolve();
          else requestAnimationFrame(check);
        };
        check();
      });
      const paint = performance.getEntriesByType('paint');
      const first = paint.find((x) => x.name === 'first-contentful-paint') || paint.find((x) => x.name === 'first-paint');
      return { closed: performance.now(), firstPaint: first ? first.startTime : null };`);
    if (reply.err) throw new Error(reply.err);
    if (reply.ok.firstPaint !== null) desktop.firstPaint.push(reply.ok.firstPaint);
    desktop.splashClosed.push(reply.ok.closed);
  } finally {
    await session.close();
    await devices.cleanup();
    box.cleanup();
  }
}

const figures = {
  runs: RUNS,
  browser: {
    loadToCardPaintMs: median(web.gatePaint),
    loadToSplashClosedMs: median(web.splashClosed),
    chosenToSplashClosedMs: median(web.chosenToClosed),
  },
  desktop: {
    loadToFirstPaintMs: desktop.firstPaint.length ? median(desktop.firstPaint) : null,
    loadToSplashClosedMs: median(desktop.splashClosed),
  },
};
console.log(JSON.stringify(figures, null, 2));
console.log(
  `web_card_paint_ms=${figures.browser.loadToCardPaintMs} web_splash_closed_ms=${figures.browser.loadToSplashClosedMs} ` +
    `web_chosen_to_closed_ms=${figures.browser.chosenToSplashClosedMs} ` +
    `desktop_first_paint_ms=${figures.desktop.loadToFirstPaintMs} desktop_splash_closed_ms=${figures.desktop.loadToSplashClosedMs}`,
);
