// The tips view in the whole page: however the view is left (another view, the "Consejos" button again, a
// tip's button, a notice's link, the window hidden or minimised), its clip stops, its decoder goes and no frame
// is asked for; coming back, the tip most in view plays again. A view that is left stays laid out (it is only
// made invisible), so nothing tells the view's intersection observer that its boxes went.
import { test, before, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { fakeDecoders, fakeScreen } from './support/tip-video.js';
import { makeMp4 } from '../fullstack/support/videos.js';

// The tip notice timer runs every minute for the life of the page; here it never fires.
mock.timers.enable({ apis: ['setInterval'] });
const window = installPage();
// No network in tests: the compatibility table's sources answer at once with an old table.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const doc = window.document;
const $ = (id) => doc.getElementById(id);
const click = (el) => el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));

// No device; one tip with a video.
const bridge = new FakeBridge();
bridge.getConfig = async () => ({});
bridge.setConfig = async (patch) => patch;
const clip = `data:video/mp4;base64,${makeMp4({ pattern: 0, frames: 4 }).toString('base64')}`;
bridge.tips = { videoSrc: async (id) => (id === 'modo-ayuda' ? clip : null) };
window.dalu = bridge;

// The page's animation frames still asked for and not yet run or let go.
const frames = new Set();
const raf = window.requestAnimationFrame;
const caf = window.cancelAnimationFrame;
window.requestAnimationFrame = (cb) => {
  const h = raf((t) => {
    frames.delete(h);
    cb(t);
  });
  frames.add(h);
  return h;
};
window.cancelAnimationFrame = (h) => {
  frames.delete(h);
  caf(h);
};

// What the page sees of its window: shown, or hidden (to the tray, or minimised).
let visibility = 'visible';
Object.defineProperty(doc, 'visibilityState', { configurable: true, get: () => visibility });
Object.defineProperty(doc, 'hidden', { configurable: true, get: () => visibility === 'hidden' });
const windowShown = (shown) => {
  visibility = shown ? 'visible' : 'hidden';
  doc.dispatchEvent(new window.Event('visibilitychange'));
};

const engine = fakeDecoders(window);
const screen = fakeScreen(window);
const shell = await import('../../web/src/index.js');
const { navigate } = await import('../../web/src/navigation.js');
let page;

const until = async (check, what) => {
  for (let i = 0; !check(); i++) {
    if (i > 5000) assert.fail(`never: ${what} (decoders open: ${engine.open}, frames asked: ${frames.size})`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
};
const active = () => doc.querySelector('.view.active')?.id;
// The clip of the first tip plays: its canvas gets new frames from one open decoder.
const plays = async () => {
  const from = engine.draws('modo-ayuda');
  await until(() => engine.draws('modo-ayuda') >= from + 3 && engine.playing() === 'modo-ayuda', 'the clip playing');
  assert.equal(engine.open, 1);
};
const openTips = async () => {
  click($('btn-tips'));
  await until(() => active() === 'view-tips' && $('tip-modo-ayuda'), 'the tips view');
};

before(async () => {
  page = shell.startApplication({ hostHasFeature: () => true });
  await settle();
});

test('leaving the tips view in any way stops its clip and lets the decoder go; back again it plays', async () => {
  const ways = [
    { way: 'another view ("Ajustes")', leave: () => click($('btn-settings')), view: 'view-settings' },
    { way: 'the "Consejos" button again', leave: () => click($('btn-tips')), view: 'view-dashboard' },
    { way: "a tip's button", leave: () => click($('tip-copias').querySelector('.tip-go')), view: 'view-settings' },
    {
      way: "a notice's link",
      leave: () => click(page.kit.avisoConsejo({ titulo: 'Aviso', onAbrir: () => navigate('view-dashboard', { zoom: 'keys' }) })),
      view: 'view-dashboard',
    },
    { way: 'the window hidden or minimised', leave: () => windowShown(false), back: () => windowShown(true), view: 'view-tips' },
  ];
  await openTips();
  screen.show({ 'modo-ayuda': 1, 'super-menu': 0.5 });
  await plays();
  for (const { way, leave, back = openTips, view } of ways) {
    leave();
    await until(() => active() === view, `${way}: ${view} shown`);
    await until(() => engine.open === 0 && frames.size === 0, `${way}: the decoder closed and no frame asked for`);
    assert.equal(engine.playing(), null, way);
    assert.equal(engine.unclosed(), 0, `${way}: frames never let go`);
    // Nothing told the observer anything: the same box is the one most in view on coming back.
    await back();
    await plays();
  }
  click($('btn-tips'));
  await until(() => engine.open === 0 && frames.size === 0, 'the decoder closed at the end');
  engine.restore();
  screen.restore();
});
