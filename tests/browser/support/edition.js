// Steps shared by the tests of the browser edition: the shared serial ports' script; what it keeps in IndexedDB,
// read from a page; a few things done through its views; waiting for a condition from node.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';
import { root, pageConnected, PAGE_WAIT_MS } from './page-rig.js';

const esbuild = createRequire(join(root, 'web', 'package.json'))('esbuild');
let sharedSerialBundle = null;
let fakeSerialBundle = null;

// The script of the fake serial ports (fake-serial.js), as the global __fakeSerial: a test's page calls
// __fakeSerial.installFakeSerial(window, ports) or __fakeSerial.removeSerial(window) after it.
export function fakeSerialScript() {
  fakeSerialBundle ??= esbuild.build({
    entryPoints: [join(root, 'tests', 'browser', 'support', 'fake-serial.js')],
    bundle: true, format: 'iife', globalName: '__fakeSerial', write: false, logLevel: 'silent',
  }).then((out) => out.outputFiles[0].text);
  return fakeSerialBundle;
}

// The script that gives a page the serial ports shared by the pages of the test (see shared-serial.js).
export async function sharedSerialScript() {
  sharedSerialBundle ??= esbuild.build({
    entryPoints: [join(root, 'tests', 'browser', 'support', 'shared-serial.js')],
    bundle: true, format: 'iife', globalName: '__sharedSerial', write: false, logLevel: 'silent',
  }).then((out) => out.outputFiles[0].text);
  return `${await sharedSerialBundle};__sharedSerial.installPageSerial(window);`;
}

// The configuration document as IndexedDB holds it.
export const storedDoc = (page) => page.evaluate(() => new Promise((resolve, reject) => {
  const open = indexedDB.open('dalu-webgui', 1);
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const db = open.result;
    const get = db.transaction('config').objectStore('config').get('local');
    get.onsuccess = () => {
      db.close();
      resolve(get.result ?? null);
    };
    get.onerror = () => reject(get.error);
  };
}));

// While the page's localStorage says so, every IndexedDB transaction that puts a value aborts as one over the
// browser's quota does (its error a QuotaExceededError); again after a reload, and in every page that `scope` (the page,
// or its browser context) opens from now on.
export async function refusingStorage(page, scope = page) {
  const script = () => {
    const put = IDBObjectStore.prototype.put;
    const quota = new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    IDBObjectStore.prototype.put = function putOverQuota(...args) {
      const request = put.apply(this, args);
      if (localStorage.getItem('__almacenLleno') === '1') {
        const tx = this.transaction;
        Object.defineProperty(tx, 'error', { configurable: true, get: () => quota });
        tx.abort();
      }
      return request;
    };
  };
  await scope.addInitScript(script);
  await page.evaluate(script);
}
export const setFull = (page, full) => page.evaluate((on) => localStorage.setItem('__almacenLleno', on ? '1' : '0'), full);

// Waits until check() answers true, asking again after each answer.
export async function until(what, check, ms = PAGE_WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail(`still not so: ${what}`);
    await sleep(50);
  }
}

// Waits until the page is connected to its keyboard, its start-up screen and its gate gone, and the keyboard read
// (the save button no longer says "Comprobando…": the page takes edits from then on).
export async function connected(page) {
  await pageConnected(page);
  await page.waitForFunction(() => document.getElementById('web-gate').classList.contains('hidden'));
}

export async function showView(page, button, view) {
  if (!(await page.isVisible(`#${view}.active`))) await page.click(`#${button}`);
  await page.waitForSelector(`#${view}.active`);
}

// A clicked control keeps the focus, and a card with the focus in it is not drawn again; the user goes on
// elsewhere.
export const leaveFocus = (page) => page.evaluate(() => document.activeElement?.blur());

export async function renameProfile(page, index, name) {
  await showView(page, 'btn-profiles', 'view-profiles');
  await page.click(`#profiles-body [data-act="pick-profile"][data-idx="${index}"]`);
  await page.fill('#profiles-body .pm-name', name);
  await leaveFocus(page);
}

export async function newMacro(page, name) {
  await showView(page, 'btn-macros', 'view-macros');
  await page.click('#view-macros [data-act="mv-new"]');
  await page.fill('#view-macros .me-name', name);
  await page.press('#view-macros .me-name', 'Enter');
  await page.click('#view-macros [data-act="me-save"]');
  await page.waitForSelector('#view-macros .mv-layout');
}
