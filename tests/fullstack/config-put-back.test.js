// Another program (a sync tool restoring its copy) puts an older `dalu-config.json` back every 200 ms while the real
// program runs with two virtual keyboards: the older copy has KB1's macro set at top level and knows only one of the
// three macros KB1's store holds. The user makes KB2 the keyboard in use and goes back to KB1, and makes a macro on
// KB1. The file's list is only a hint: KB2 is never written KB1's macro, KB1's store keeps the three macros it held
// beside the new one, and the page says once that the file keeps changing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { waitFor, pageActions, recordToasts } from './support/teko.js';
import { holding, startupOver, storeMacro, withBench } from './support/devices.js';
import { keyboardRead, keyboardRow, waitUntilReady } from './support/keyboard.js';
import { decodeMacroStore } from '../../web/src/macro-store.js';

const macro = storeMacro;

const names = async (model) => (await decodeMacroStore(model.stores.MSTORE.data)).map((m) => m.name);

// The older copy of the file: KB1's macro set at top level, knowing one of its macros.
const OLDER = { tecladoDeLasMacros: 'KB1', macros: [macro(1, 'dos de a')] };

test('an older copy of the file put back again and again: no keyboard gets another\'s macros, none loses its own, and the page says so once', { timeout: 600000 }, () => withBench({ ports: { kb1: 'KB1', kb2: 'KB2' }, config: OLDER }, async ({ box, bench, open }) => {
  const main = join(box.dataDir, 'dalu-config.json');
  const older = JSON.stringify(OLDER);
  const kb1 = await holding([macro(1, 'dos de a'), macro(2, 'Dos'), macro(3, 'Tres')]);
  const kb2 = await holding([macro(4, 'Otra'), macro(5, 'Más')]);
  const kb2Store = Uint8Array.from(kb2.stores.MSTORE.data);
  const file = () => {
    try {
      return JSON.parse(readFileSync(main, 'utf8'));
    } catch {
      return null; // being replaced
    }
  };
  let putBack = null;
  try {
    const session = await open({ kb1, kb2 }, { ready: false });
    const { exec, click } = pageActions(session);
    const toasts = await recordToasts(session);
    await waitUntilReady(session);
    await startupOver(kb1.log);
    await waitFor(() => file()?.macros?.length === 3 && file().macroStore?.pending === false, { timeout: 60000, what: 'KB1\'s store merged into the file' });

    // The sync tool: the older copy written beside the file and renamed over it, every 200 ms.
    const copy = join(box.root, 'copia-sincronizada.json');
    putBack = setInterval(() => {
      writeFileSync(copy, older, { mode: 0o600 });
      renameSync(copy, main);
    }, 200);

    const rows = () => exec('return [...document.querySelectorAll("#view-macros .mv-row .mv-row-name")].map((e) => e.textContent).sort()');
    // "Editar este" (in "Ajustes") of the keyboard at `name`'s port, and the wait for its macros brought up to date.
    const use = async (name, model) => {
      const since = model.log.length;
      assert.equal(await click('#btn-settings'), true);
      const row = keyboardRow(bench.path(name));
      // Clicked again while the page asks to wait (a write to the keyboard still under way).
      await waitFor(() => exec(`const r = ${row}; if (r?.querySelector('.s-tag')) return true;
        const b = r?.querySelector('button'); if (b && !b.disabled) b.click(); return false;`),
      { timeout: 60000, every: 1000, what: `${name} in use`, seen: async () => JSON.stringify(await toasts()) });
      await startupOver(model.log, since);
      await keyboardRead(session);
    };
    // The Macros view opened while the file on disk is the older copy: what it lists once `shown` is.
    const listed = async (shown) => {
      assert.equal(await click('#btn-settings'), true);
      await waitFor(() => readFileSync(main, 'utf8') === older, { what: 'the older copy back in place' });
      assert.equal(await click('#btn-macros'), true);
      return waitFor(async () => {
        const now = await rows();
        return now.includes(shown) ? now : null;
      }, { timeout: 30000, what: `"${shown}" listed`, seen: async () => JSON.stringify(await rows()) });
    };

    await use('kb2', kb2);
    assert.deepEqual(await listed('Otra'), ['Más', 'Otra'], 'KB2 lists its own macros only');
    await use('kb1', kb1);
    // Once KB1's store is read, the view opened again reads the older copy: it lists what the store holds.
    await listed('Tres');
    assert.deepEqual(await listed('dos de a'), ['Dos', 'Tres', 'dos de a']);
    // A new macro (its editor opens on it).
    assert.equal(await click('#view-macros [data-act="mv-new"]'), true);
    await waitFor(async () => (await names(kb1)).includes('Macro nueva'), { timeout: 30000, what: 'the new macro in KB1\'s store', seen: async () => JSON.stringify([await names(kb1), kb1.log.slice(-12)]) });
    assert.deepEqual(await names(kb1), ['dos de a', 'Dos', 'Tres', 'Macro nueva']);

    // KB2's store and slots never got KB1's macro.
    assert.deepEqual(kb2.stores.MSTORE.data, kb2Store);
    assert.ok(!kb2.log.some((l) => l.startsWith('MSTORE_BEGIN')), 'KB2\'s store was written');
    assert.deepEqual(kb2.ram.macros[1], [], 'KB2\'s slot 1 holds KB1\'s macro');

    const told = async () => (await toasts()).filter((t) => t.includes('Otro programa está cambiando dalu-config.json'));
    await waitFor(async () => (await told()).length > 0, { what: 'the page told that the file keeps changing' });
    // Told once: not again as KB2's connection reads the file again and again.
    await use('kb2', kb2);
    assert.equal((await told()).length, 1);
  } finally {
    clearInterval(putBack);
  }
}));
