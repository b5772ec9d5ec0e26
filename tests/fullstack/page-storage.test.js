// The page's local storage lives in the data folder: a choice made in one run is there in the next.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { sandbox, openSession, waitFor, findWindows } from './support/teko.js';

const box = sandbox();
after(() => box.cleanup());

async function closeAndWait(session) {
  await session.close();
  await waitFor(async () => (await findWindows()).length === 0, { timeout: 15000, what: 'the window to close' });
}

test('the appearance chosen in one run is applied in the next', async () => {
  let session = await openSession(box.env);
  try {
    await waitFor(async () => (await session.exec('return typeof window.dalu')) === 'object', { what: 'the bridge' });
    await session.exec("localStorage.setItem('dalu.apariencia', 'dark'); return true;");
  } finally {
    await closeAndWait(session);
  }
  assert.ok(existsSync(join(box.dataDir, 'webview')), 'the web view keeps its data in the data folder');

  session = await openSession(box.env);
  try {
    await waitFor(async () => (await session.exec("return localStorage.getItem('dalu.apariencia')")) === 'dark', {
      what: 'the stored appearance',
    });
    assert.equal(await session.exec("return document.documentElement.getAttribute('data-theme')"), 'dark');
  } finally {
    await closeAndWait(session);
  }
});
