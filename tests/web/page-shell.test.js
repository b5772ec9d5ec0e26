// The page shell in a happy-dom page: views and their back targets, the top bar's toggles, the icon editor's
// guard, the start-up screen without a device, and the save that must not be lost when the page goes away.
import { test, describe, before, mock } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { FakeBridge } from './support/fake-bridge.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';

// The tip notice timer runs every minute for the life of the page; here it never fires.
mock.timers.enable({ apis: ['setInterval'] });
const window = installPage();
// No network in tests: the compatibility table's sources answer at once with an old table.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const model = new KeyboardModel({ profiles: 2 });
const bridge = new FakeBridge({ model, port: '/dev/ttyV0' });
const closes = [];
bridge.close = () => closes.push('close');
bridge.getConfig = async () => ({});
bridge.setConfig = async (patch) => patch;
window.dalu = bridge;

const shell = await import('../../web/src/index.js');
let store;
let markEdited;
const $ = (id) => window.document.getElementById(id);
const click = (id) => $(id).dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
const activeView = () => [...window.document.querySelectorAll('.view.active')].map((v) => v.id);
const backLabel = () => $('btn-back').lastElementChild.textContent;

// What the start-up screen showed once the PC copy was loaded, read at that moment: the screen closes on a
// real 2.5 s timer, which a slow machine could reach before the tests below run.
let startup;

before(async () => {
  const page = shell.startApplication({ hostHasFeature: () => true });
  ({ store, markEdited } = page.state);

  await settle();
  startup = {
    splash: $('splash-msg')?.textContent,
    status: $('connection-status-badge').querySelector('.status-text').textContent,
    readOnly: window.document.body.classList.contains('read-only'),
  };
});

// First, what the page shows before any device.
describe('without a device', () => {
  test('the window controls and the update badge follow the gate (all on here)', () => {
    assert.ok(!$('titlebar-controls').classList.contains('hidden'));
    assert.ok(!window.document.querySelector('[data-goto="view-auto"]').classList.contains('hidden'));
  });

  test('the start-up screen reads "Buscando tu Teko…" once the PC copy is loaded', () => {
    assert.deepEqual(startup, { splash: 'Buscando tu Teko…', status: 'Desconectado · solo lectura', readOnly: true });
  });
});

describe('views and back targets', () => {
  test('home at start: strip and brand shown, back and title hidden', () => {
    assert.deepEqual(activeView(), ['view-dashboard']);
    assert.ok($('btn-back').classList.contains('hidden'));
    assert.ok($('view-title').classList.contains('hidden'));
    assert.ok(!$('topbar-brand').classList.contains('hidden'));
  });

  test('each view shows its title and the title of its back target', () => {
    const table = [
      ['view-profiles', 'Perfiles', 'Inicio'],
      ['view-settings', 'Ajustes', 'Inicio'],
      ['view-console', 'Consola serie', 'Ajustes'],
      ['view-auto', 'Cambio automático', 'Ajustes'],
      ['view-tips', 'Consejos', 'Inicio'],
      ['view-games', 'Juegos', 'Inicio'],
      ['view-macros', 'Macros', 'Inicio'],
    ];
    for (const [id, title, back] of table) {
      shell.showView(id);
      assert.deepEqual(activeView(), [id]);
      assert.equal($('view-title').textContent, title);
      assert.equal(backLabel(), back, id);
      assert.ok($('profile-strip').classList.contains('hidden'));
    }
    shell.showView('view-dashboard');
  });

  test('console and automatic switching go back to the settings, not home', async () => {
    shell.showView('view-console');
    await shell.goBack();
    assert.equal(shell.currentViewId(), 'view-settings');
    shell.showView('view-auto');
    await shell.goBack();
    assert.equal(shell.currentViewId(), 'view-settings');
    await shell.goBack();
    assert.equal(shell.currentViewId(), 'view-dashboard');
  });

  test('the icon editor returns to the view it was opened from', async () => {
    shell.showView('view-dashboard');
    shell.showView('view-oled');
    assert.equal(backLabel(), 'Inicio');
    await shell.goBack();
    assert.equal(shell.currentViewId(), 'view-dashboard');
    shell.showView('view-profiles');
    shell.showView('view-oled');
    assert.equal(backLabel(), 'Perfiles');
    await shell.goBack();
    assert.equal(shell.currentViewId(), 'view-profiles');
    shell.showView('view-dashboard');
  });

  test('a top-bar button toggles its view and carries "on" while it is current', async () => {
    click('btn-settings');
    await settle();
    assert.equal(shell.currentViewId(), 'view-settings');
    assert.ok($('btn-settings').classList.contains('on'));
    click('btn-settings');
    await settle();
    assert.equal(shell.currentViewId(), 'view-dashboard');
    assert.ok(!$('btn-settings').classList.contains('on'));
  });

  test('leaving an unsaved icon asks first and stays on a refusal; data-goto rows do not ask', async () => {
    let answer = false;
    let asked = 0;
    shell.setViewModule('view-oled', { confirmLeave: async () => { asked++; return answer; } });
    shell.showView('view-oled');
    click('btn-settings');
    await settle();
    assert.equal(shell.currentViewId(), 'view-oled');
    click('btn-back');
    await settle();
    assert.equal(shell.currentViewId(), 'view-oled');
    assert.equal(asked, 2);
    window.document.querySelector('[data-goto="view-console"]').dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    assert.equal(shell.currentViewId(), 'view-console');
    assert.equal(asked, 2);
    answer = true;
    shell.showView('view-oled');
    click('btn-settings');
    await settle();
    assert.equal(shell.currentViewId(), 'view-settings');
    shell.setViewModule('view-oled', {});
    shell.showView('view-dashboard');
  });

  test('the profiles button opens the editor at the active profile', async () => {
    const seen = [];
    shell.setViewModule('view-profiles', { openTarget: (t) => seen.push(t), render: () => seen.push('render') });
    store.activeProfileIdx = 1;
    click('btn-profiles');
    await settle();
    assert.deepEqual(seen, [{ profile: 1 }]);
    store.activeProfileIdx = 0;
    shell.showView('view-dashboard');
  });
});

describe('with a device', () => {
  test('connecting fills the badge and the profile strip', async () => {
    bridge.attach();
    for (let i = 0; i < 40 && !store.profiles.length; i++) await settle();
    await settle(20);
    assert.equal($('connection-status-badge').className, 'status-badge connected');
    assert.equal(window.document.querySelectorAll('#profile-strip .strip-tab').length, 2);
    assert.ok(!window.document.body.classList.contains('read-only'));
  });

  test('an edit still waiting for its automatic save is saved at once when the page is hidden', async () => {
    const saves = () => model.log.filter((l) => l === 'SAVE_STATE').length;
    const before = saves();
    model.handle('SET_LABEL:0:0:Nuevo');
    markEdited();
    assert.equal(store.dirty, true);
    window.dispatchEvent(new window.Event('pagehide'));
    await settle(10);
    assert.equal(saves(), before + 1);
    assert.equal(model.flash.profiles[0].pages[0].labels[0], 'Nuevo');
    assert.equal(store.dirty, false);
  });

  test('the close button writes a pending save before it asks the window to close', async () => {
    const saves = () => model.log.filter((l) => l === 'SAVE_STATE').length;
    const before = saves();
    markEdited();
    const order = [];
    const send = bridge.sendCommand.bind(bridge);
    bridge.sendCommand = (text) => {
      order.push(text);
      return send(text);
    };
    bridge.close = () => order.push('close');
    click('btn-close');
    await settle(10);
    assert.equal(saves(), before + 1);
    assert.deepEqual(order.filter((x) => x === 'SAVE_STATE' || x === 'close'), ['SAVE_STATE', 'close']);
  });
});
