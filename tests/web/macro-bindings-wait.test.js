// Every way the page writes a key or knob bound to a macro waits for the keyboard's macro store: while it is unread
// nothing macro-bound reaches the keyboard (the macro's id may still move), and after a good read the binding is
// written with the id its macro took. A restore, which writes a whole copy, is refused meanwhile, with words.
// The page's own composition over the virtual keyboard; KB1's store and slots hold KB1-m1…m3 and another
// computer's "Otra" at 4, which this PC has not seen, so a macro made here at 4 moves at the read.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, until, told, deskWithMacros, pcThatSaw, storeReadFails, KB1_MACROS as KB1 } from './support/device-desk.js';

mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
globalThis.fetch = async () => ({ ok: true, status: 200, json: async () => ({ schema: 1, rev: 1, fwMin: '2.0', firmware: {} }) });
const { MOD_MACRO } = await import('../../web/src/macro-model.js');
const { createTemplateInstaller, profileTemplates, isSequenceMacro, sequenceActions } = await import('../../web/src/template-install.js');

const OTRA = { id: 4, name: 'Otra', actions: [{ type: 'text', text: 'otra' }] };

// Lines that bound a key or knob of the keyboard to a macro.
const macroBound = (log) => log.filter((l) => {
  const f = l.split(':');
  return (f[0] === 'SET_KEYMAP' && Number(f[3]) === MOD_MACRO) || (f[0] === 'SET_ROTARY' && Number(f[4]) === MOD_MACRO);
});

// KB1 plugged into a PC that last saw its store with 1-3, the store's read failing; "B-nueva" made here at 4.
async function unreadDesk() {
  const { keyboard } = await deskWithMacros([...KB1, OTRA]);
  const model = keyboard.model;
  const r = await openPage({ settings: true });
  r.host.config = await pcThatSaw(KB1);
  r.readWell = storeReadFails(r);
  r.toastsSeen = told(r);
  await r.plugTicking(keyboard);
  const { macros } = r.page;
  assert.equal(macros.nextMacroId(), 4, 'the store last seen has 1-3');
  await macros.commitMacros((list) => [...list, { id: 4, name: 'B-nueva', actions: [{ type: 'text', text: 'bn' }] }], [4]);
  await r.idle();
  return { r, model };
}

const keyAt = (model, p, g, slot) => model.ram.profiles[p].pages[g].keys[slot];
const nuevaId = (r) => r.page.macros.getMacros().find((m) => m.name === 'B-nueva').id;

// Each path: `bind` binds keys to macros while the store is unread; `after` checks the keyboard once it is read.
const PATHS = [
  {
    name: 'a key pasted from one bound to B-nueva',
    async bind(r) {
      const { keyEdit, editorState: ed } = r.page.profiles;
      ed.st.selected = { kind: 'key', index: 0 };
      ed.st.multiKeys = [];
      // key 1 shown bound to B-nueva (named, so a paste shares its id), then copied onto key 6
      r.store.profiles[0].pages[0].keys[0] = { modifier: MOD_MACRO, keycode: 4 };
      assert.equal(keyEdit.copyKeys(), true);
      ed.st.selected = { kind: 'key', index: 5 };
      await keyEdit.pasteKeys();
    },
    after(r, model) {
      assert.deepEqual(keyAt(model, 0, 0, 5), [MOD_MACRO, nuevaId(r)]);
    },
  },
  {
    name: 'keys reordered, one of them bound to B-nueva',
    async bind(r) {
      assert.equal(await r.page.profiles.keyEdit.setKeyAction(MOD_MACRO, 4, 0), true);
      assert.equal(await r.page.profiles.keyEdit.reorderKeys(0, 3), true);
    },
    after(r, model) {
      const slot = r.store.profiles[0].pages[0].keys.findIndex((k) => Number(k?.modifier) === MOD_MACRO);
      assert.equal(r.store.profiles[0].pages[0].keys[slot].keycode, nuevaId(r));
      assert.deepEqual(keyAt(model, 0, 0, slot), [MOD_MACRO, nuevaId(r)]);
    },
  },
  {
    name: 'an undo that binds key 1 back to B-nueva',
    async bind(r) {
      const { keyEdit, editorState: ed } = r.page.profiles;
      assert.equal(await keyEdit.setKeyAction(MOD_MACRO, 4, 0), true);
      ed.beginGesture();
      assert.equal(await keyEdit.setKeyAction(0, 5, 0), true);
      assert.equal(await ed.undoLastChange(), true);
      assert.equal(r.store.profiles[0].pages[0].keys[0].keycode, 4, 'shown bound again');
    },
    after(r, model) {
      assert.equal(r.store.profiles[0].pages[0].keys[0].keycode, nuevaId(r));
      assert.deepEqual(keyAt(model, 0, 0, 0), [MOD_MACRO, nuevaId(r)]);
    },
  },
  {
    name: 'a template whose keys run key sequences',
    async bind(r) {
      const { page } = r;
      const installer = createTemplateInstaller({ client: page.client, sync: page.sync, icons: page.icons, state: page.state, macros: page.macros });
      r.installed = await installer.installTemplate(profileTemplates.find((t) => t.id === 'altium'));
    },
    after(r, model) {
      const template = profileTemplates.find((t) => t.id === 'altium');
      let bound = 0;
      template.pages.forEach((tp, g) => (tp.keys ?? []).forEach((k, slot) => {
        if (!Array.isArray(k?.sequence)) return;
        const shown = r.store.profiles[r.installed].pages[g].keys[slot];
        assert.equal(Number(shown.modifier), MOD_MACRO, `page ${g + 1}, key ${slot + 1} shown bound`);
        assert.ok(isSequenceMacro(r.page.macros.findMacro(shown.keycode), sequenceActions(k.sequence)), `page ${g + 1}, key ${slot + 1} runs its sequence`);
        assert.deepEqual(keyAt(model, r.installed, g, slot), [MOD_MACRO, shown.keycode], `page ${g + 1}, key ${slot + 1} written`);
        bound++;
      }));
      assert.ok(bound > 0);
    },
  },
  {
    name: 'a per-application variant binding key 3 to B-nueva, applied',
    async bind(r) {
      const { variants } = r.page;
      const v = variants.createVariant(0, { page: 0, name: 'Editor', matches: ['editor'] });
      variants.setVariantOverride(v.id, 'keys', 2, { modifier: MOD_MACRO, keycode: 4 });
      variants.setAutoSwitching(true);
      variants.setForegroundApp({ process: 'editor', title: '' });
      await variants.evaluateVariants();
      await until(() => variants.appliedVariant()?.id === v.id, 'the variant applied');
    },
    after(r, model) {
      assert.equal(r.page.variants.variantList()[0].keys[2].keycode, nuevaId(r));
      assert.deepEqual(keyAt(model, 0, 0, 2), [MOD_MACRO, nuevaId(r)]);
    },
  },
];

for (const c of PATHS) {
  test(`nothing macro-bound reaches the keyboard before its store is read, then it does with the final id: ${c.name}`, async () => {
    const { r, model } = await unreadDesk();
    model.log.length = 0;
    await c.bind(r);
    await r.idle();
    assert.deepEqual(macroBound(model.log), [], 'no macro binding written while the store is unread');

    r.readWell();
    assert.equal(await r.page.connection.readMacrosAgain(), true);
    await r.idle();
    assert.ok(![1, 2, 3, 4].includes(nuevaId(r)), `B-nueva at ${nuevaId(r)}`);
    assert.equal(r.page.macros.findMacro(4).name, 'Otra');
    c.after(r, model);
  });
}

test('a copy whose keys run macros is not restored while the store is unread, and the page says why; once read it is', async () => {
  const { r, model } = await unreadDesk();
  const copy = await r.page.backup.takeSnapshot(null);
  copy.profiles[0].pages[0].keys[0] = { modifier: MOD_MACRO, keycode: 1 };
  // Restores the copy from the card, accepting its confirmation; answers what the page said.
  async function restore() {
    r.loads.push({ ok: true, data: copy, path: '/home/u/copia.json' });
    const before = r.toastsSeen.length;
    r.click(r.$('btn-backup-load'));
    await until(() => {
      const dialog = r.dialog();
      if (dialog) r.click(dialog.querySelector('button.is-danger'));
      return r.toastsSeen.length > before && r.loads.length === 0;
    }, 'the restore\'s answer');
    await r.idle();
    return r.toastsSeen.slice(before).join(' | ');
  }
  model.log.length = 0;
  const said = await restore();
  assert.deepEqual(model.log.filter((l) => /^(SET_KEYMAP|SET_ROTARY|SET_LABEL|SET_NAME)/.test(l)), [], 'nothing written');
  assert.match(said, /^No se pudo restaurar: la copia asigna macros a teclas y aún no se han podido leer las macros que ya tiene el teclado/, said);

  r.readWell();
  assert.equal(await r.page.connection.readMacrosAgain(), true);
  await r.idle();
  assert.match(await restore(), /Copia restaurada/);
  assert.deepEqual(keyAt(model, 0, 0, 0), [MOD_MACRO, 1]);
});

test('a waiting key the profiles\' reading took off the page is named at the read, not written', async () => {
  const { r, model } = await unreadDesk();
  assert.equal(await r.page.profiles.keyEdit.setKeyAction(MOD_MACRO, 4, 4), true);
  // the profiles read again from the keyboard (a profile added or deleted does it), which never had the key
  await r.page.sync.syncProfiles();
  model.log.length = 0;
  r.readWell();
  assert.equal(await r.page.connection.readMacrosAgain(), true);
  await r.idle();
  assert.deepEqual(macroBound(model.log), []);
  await until(() => r.toastsSeen.some((t) => t.startsWith('No ha llegado al teclado lo asignado a tecla 5 (perfil 1, página 1)')), 'the notice');
});
