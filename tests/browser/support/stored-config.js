// What the browser edition keeps in IndexedDB, read from a page; and waiting for a condition from node.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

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

// Waits until check() answers true, asking again after each answer.
export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail(`still not so: ${what}`);
    await sleep(50);
  }
}
