// "Macro guardada" through the page's own composition (createPage) over the virtual keyboard, with the page's
// timers on node's manual clock: a macro saved in the editor is told saved only once the keyboard's macro store
// has answered its write, and the editor's button says the save is under way until then.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { desk, openPage, until, holdAt } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
// No network: the compatibility table answers at once.
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { STORE_WRITE_DELAY_MS } = await import('../../web/src/macro-store.js');

test('a macro saved is told saved once the keyboard\'s store has answered its write', async () => {
  const d = desk();
  const r = await openPage();
  r.host.config = { macros: [{ id: 1, name: 'Copiar', actions: [{ type: 'hotkey', modifier: 1, keycode: 6 }] }] };
  await r.plug(d.keyboard);
  // The start-up brought the keyboard's store up to date.
  await until(() => r.host.config.macroStore?.pending === false, 'the store written at the start-up');
  const view = r.page.macrosView;
  view.init();
  await view.openTarget({ macro: 1, edit: true });
  view.editor.insertSteps({ type: 'delay', ms: 50 });

  // The keyboard is slow to answer the end of the store's write.
  const end = holdAt(r, (line) => line.startsWith('MSTORE_END'));
  const saved = view.editor.save();
  // Written to the PC: the store's write is due a moment later.
  await until(() => r.host.config.macros?.[0]?.actions?.some((a) => a.type === 'delay'), 'the list written');
  mock.timers.tick(STORE_WRITE_DELAY_MS);
  await until(() => end.reached(), 'the store\'s write sent');
  assert.deepEqual(r.toasts().filter((t) => t === 'Macro guardada'), [], 'told saved before the store answered');
  assert.equal(r.doc.querySelector('[data-act="me-save"]')?.textContent, 'Guardando…');

  end.open();
  assert.equal(await saved, true);
  await until(() => r.toasts().includes('Macro guardada'), '"Macro guardada"');
  assert.equal(r.host.config.macroStore?.pending, false);
  assert.equal(view.editor.isOpen(), false);
});
