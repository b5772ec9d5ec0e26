// The browser edition open in two tabs of one browser: the same IndexedDB and the same serial ports (the
// keyboards live in node and a port one tab has open is busy for the other). Nothing one tab saves is undone
// by the other, whether the other takes the keyboard over once the first is closed or both save at once, and
// each tab shows what the other saved.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { storedDoc, until, showView, leaveFocus, renameProfile, newMacro, connected } from './support/edition.js';
import { statusOf, heldConfig, macroNames, portOf, tabsFile } from './support/tabs.js';

const { secondTabAtGate, tabsOnTwoKeyboards } = tabsFile();

const chipOn = (page, selector) => page.$eval(`#settings-wheel-calib ${selector}`, (b) => b.classList.contains('on'));

const copyName = (doc, key, profile) => doc?.deviceMirrors?.[key]?.snapshot?.profiles?.[profile]?.name;

// Each kind of saved thing: what tab A changes (on the first keyboard) and what tab B changes (on the second,
// when both tabs have one); how the stored document shows it, kept under the name `port` of the keyboard's port
// where it is the keyboard's own; whether a tab shows it. A keyboard's own macros are shown only by the tab using
// that keyboard, and are stored once that keyboard has them.
const KINDS = [
  {
    kind: 'a setting (the wheel drawing)',
    a: {
      change: async (page) => {
        await showView(page, 'btn-settings', 'view-settings');
        assert.equal(await chipOn(page, '[data-invert]'), true);
        await page.click('#settings-wheel-calib [data-invert]');
        await leaveFocus(page);
      },
      stored: (doc) => doc?.wheelDial?.invert === false,
      shown: async (page) => {
        await showView(page, 'btn-settings', 'view-settings');
        return !(await chipOn(page, '[data-invert]'));
      },
    },
    b: {
      change: async (page) => {
        await showView(page, 'btn-settings', 'view-settings');
        await page.click('#settings-wheel-calib [data-marker="line"]');
        await leaveFocus(page);
      },
      stored: (doc) => doc?.wheelDial?.marker === 'line',
      shown: async (page) => {
        await showView(page, 'btn-settings', 'view-settings');
        return chipOn(page, '[data-marker="line"]');
      },
    },
  },
  {
    kind: 'the PC copy (a profile renamed)',
    a: {
      change: (page) => renameProfile(page, 1, 'Viajes'),
      stored: (doc, port) => copyName(doc, port, 1) === 'Viajes',
      shown: async (page, port) => copyName(await heldConfig(page), port, 1) === 'Viajes',
    },
    b: {
      change: (page) => renameProfile(page, 0, 'Música'),
      stored: (doc, port) => copyName(doc, port, 0) === 'Música',
      shown: async (page, port) => copyName(await heldConfig(page), port, 0) === 'Música',
    },
  },
  {
    kind: 'a macro',
    ownToKeyboard: true,
    a: {
      change: (page) => newMacro(page, 'Uno'),
      stored: (doc, port) => (doc?.macroSets?.[port]?.macros ?? []).some((m) => m.name === 'Uno') && doc.macroSets[port].macroStore?.pending === false,
      shown: async (page) => (await macroNames(page)).some((t) => t.includes('Uno')),
    },
  },
];

// B cannot tell that the keyboard it takes is the one A had: it names it anew and starts from what the keyboard
// holds (and from the PC copy it started with, checked against the keyboard's fingerprints).
describe('A saves, is closed, and B takes the keyboard over', () => {
  for (const { kind, a: change } of KINDS) {
    test(kind, async () => {
      const { a, b } = await secondTabAtGate();
      try {
        assert.equal(await b.page.evaluate(() => window.dalu.getStatus()), 'searching');
        await change.change(a.page);
        const aPort = await portOf(a.page);
        await until('A\'s change is stored', async () => change.stored(await storedDoc(a.page), aPort));

        const mark = a.shared.lines(0).length;
        const closedAt = Date.now();
        await a.page.close();
        await connected(b.page);
        assert.equal(a.shared.holderOf(0), b.page);
        const bPort = await portOf(b.page);
        assert.notEqual(bPort, aPort);
        // B has written its own PC copy of the keyboard by now: everything it writes at a connection is out.
        await until('B saved its PC copy', async () => Date.parse((await storedDoc(b.page)).deviceMirrors?.[bPort]?.savedAt) >= closedAt);
        await until('B keeps the change as its own', async () => change.stored(await storedDoc(b.page), bPort));
        assert.ok(await change.shown(b.page, bPort));
        const taken = a.shared.lines(0).slice(mark);
        assert.ok(taken.includes('GET_HASH'), taken.join('|'));
        assert.deepEqual(b.errors, []);
      } finally {
        await a.context.close();
      }
    });
  }
});

test('a change B never heard of is read before B uses the keyboard it takes over', async () => {
  const { a, b } = await secondTabAtGate();
  try {
    // Written straight into IndexedDB, with no word to the tabs.
    await a.page.evaluate(() => new Promise((resolve, reject) => {
      const open = indexedDB.open('dalu-webgui', 1);
      open.onsuccess = () => {
        const tx = open.result.transaction('config', 'readwrite');
        const store = tx.objectStore('config');
        const get = store.get('local');
        get.onsuccess = () => store.put({ ...get.result, wheelDial: { invert: false, offsetDeg: 62, marker: 'dot' } }, 'local');
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
      };
    }));
    assert.equal((await heldConfig(b.page)).wheelDial.invert, true);
    await a.page.close();
    await connected(b.page);
    assert.equal((await heldConfig(b.page)).wheelDial.invert, false);
    await showView(b.page, 'btn-settings', 'view-settings');
    assert.equal(await chipOn(b.page, '[data-invert]'), false);
  } finally {
    await a.context.close();
  }
});

describe('A and B, each on its own keyboard, save different things', () => {
  for (const { kind, a: first, b: second } of KINDS.filter((k) => !k.ownToKeyboard)) {
    test(kind, async () => {
      const { a, b } = await tabsOnTwoKeyboards();
      try {
        const [aPort, bPort] = [await portOf(a.page), await portOf(b.page)];
        assert.ok(aPort && bPort && aPort !== bPort, `${aPort} ${bPort}`);

        await first.change(a.page);
        await until('A\'s change is stored', async () => first.stored(await storedDoc(a.page), aPort));
        await until('B shows A\'s change', () => first.shown(b.page, aPort).catch(() => false));
        await second.change(b.page);
        await until('B\'s change is stored', async () => second.stored(await storedDoc(b.page), bPort));
        await until('A shows B\'s change', () => second.shown(a.page, bPort).catch(() => false));

        const doc = await storedDoc(a.page);
        assert.ok(first.stored(doc, aPort) && second.stored(doc, bPort), JSON.stringify(doc).slice(0, 400));
        for (const page of [a.page, b.page]) {
          // Looked at again from the start page: a settings card keeps showing what it showed while the
          // control clicked in it has the focus, even this tab's own change.
          if (await page.isVisible('#btn-back')) await page.click('#btn-back');
          await page.waitForSelector('#view-dashboard.active');
          assert.ok(await first.shown(page, aPort));
          assert.ok(await second.shown(page, bPort));
        }
        assert.equal(await statusOf(a.page), 'Conectado');
        assert.deepEqual([...a.errors, ...b.errors], []);
      } finally {
        await a.context.close();
      }
    });
  }
});
