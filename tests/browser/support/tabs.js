// Steps shared by the tests of the browser edition open in several tabs of one browser: the keyboards the first
// two tabs use, one page rig for a test file, and the tabs opened on the serial ports they share.
import { before, after } from 'node:test';
import { startRig } from './page-rig.js';
import { createSharedSerial } from './shared-serial.js';
import { sharedSerialScript, connected, showView } from './edition.js';

export const KB1 = { granted: true, commands: ['SET_NAME:0:Diseño', 'ADD_PROFILE', 'SET_NAME:1:Fotos'] };
// Not granted yet: the second tab asks for it through the card (the first holds the first keyboard).
export const KB2 = { commands: ['SET_NAME:0:Dos'] };

export const statusOf = (page) => page.evaluate(() => document.querySelector('#connection-status-badge .status-text')?.textContent);

export const gateShown = (page) => page.waitForFunction(() => {
  const gate = document.getElementById('web-gate');
  return gate && !gate.classList.contains('hidden') && !document.getElementById('app-splash');
});

export const heldConfig = (page) => page.evaluate(() => window.dalu.getConfig());
// The macros the tab lists, in its macro view.
export const macroNames = async (page) => {
  await showView(page, 'btn-macros', 'view-macros');
  return page.$$eval('#view-macros .mv-row', (rows) => rows.map((r) => r.textContent));
};
// The name the tab gave the port it uses.
export const portOf = (page) => page.evaluate(async () => (await window.dalu.getDeviceInfo())?.port ?? null);

// Answers what `steps` answer; where they fail, tab A's context (every tab opened from A with it) is closed first.
async function closedOnFailure(a, steps) {
  try {
    return await steps();
  } catch (err) {
    await a.context.close();
    throw err;
  }
}

// For a test file of tabs: one page rig for its tests, started before them and stopped after them. Answers
// openFirstTab(setups): tab A, opened on the given keyboards (more tabs come from `another()`); openOn(shared): a
// tab opened on the ports of a shared serial made by the test;
// secondTabAtGate(setups): tab A connected on the given keyboards (KB1 alone unless given) and tab B at its gate; and
// tabsOnTwoKeyboards(setups): tab A on the first keyboard and tab B on the second, chosen at B's gate.
export function tabsFile() {
  let rig;
  let serialScript;
  before(async () => {
    rig = await startRig();
    serialScript = await sharedSerialScript();
  });
  after(async () => {
    await rig?.stop();
  });

  // A tab in a browser context of its own (its own storage), opened on the ports of `shared` (a shared serial).
  async function openOn(shared) {
    const opened = await rig.open({
      bridge: false, width: 1400, height: 900,
      initScript: serialScript,
      setup: (context) => shared.attach(context),
    });
    return { ...opened, shared };
  }

  const openFirstTab = (setups) => openOn(createSharedSerial(setups));

  async function secondTabAtGate(setups = [KB1]) {
    const a = await openFirstTab(setups);
    return closedOnFailure(a, async () => {
      await connected(a.page);
      const b = await a.another();
      await gateShown(b.page);
      return { a, b };
    });
  }

  async function tabsOnTwoKeyboards(setups = [KB1, KB2]) {
    const { a, b } = await secondTabAtGate(setups);
    return closedOnFailure(a, async () => {
      a.shared.choose(1);
      await b.page.click('#web-gate-connect');
      await connected(b.page);
      return { a, b };
    });
  }

  return { openFirstTab, openOn, secondTabAtGate, tabsOnTwoKeyboards };
}
