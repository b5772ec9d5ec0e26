// Profile editor benchmarks, each beside a floor measured in the same run:
//  1. the full view's render for 8 profiles of 4 pages, against setting the same markup string;
//  2. the side panel's render on each selection change (the twelve keys in turn), against setting the same markup;
//  3. pasting 10 keys with icons into the in-memory keyboard, against sending the same lines straight through
//     the command client.
import { performance } from 'node:perf_hooks';
import { installPage } from '../tests/web/support/dom.js';
import { KeyboardModel } from '../tests/virtual-device/vocabulary.js';
import { syncRig, fillModel, patternIcon } from '../tests/web/support/sync-rig.js';
import { macroModel, variantModel } from '../tests/web/support/editor-rig.js';

const window = installPage();
const doc = window.document;
const { createProfileEditor } = await import('../web/src/views/profiles.js');

function row(name, value, unit) {
  console.log(`${name.padEnd(62)} ${value.toFixed(value < 10 ? 2 : 0).padStart(12)} ${unit}`);
}

function time(runs, fn) {
  for (let i = 0; i < 5; i++) fn(i);
  const start = performance.now();
  for (let i = 0; i < runs; i++) fn(i);
  return (performance.now() - start) / runs;
}

async function editorOn(model, view) {
  const rig = await syncRig(model);
  await rig.sync.syncProfiles();
  const current = { view };
  const editor = createProfileEditor({
    state: rig.state, client: rig.client, sync: rig.sync, icons: rig.cache, variants: variantModel(), macros: macroModel(),
    plugins: {}, archive: {}, templates: {}, currentView: () => current.view, doc: () => doc, bridge: () => rig.bridge,
  });
  editor.init();
  return { rig, editor, current };
}

function eightByFour() {
  const model = new KeyboardModel({ maxProfiles: 8, maxPages: 4 });
  fillModel(model, Array.from({ length: 8 }, (_, p) => ({
    name: `Perfil${p}`,
    pages: Array.from({ length: 4 }, (_, g) => ({
      labels: Object.fromEntries(Array.from({ length: 10 }, (_, s) => [s, `K${g}${s}`])),
      keys: Object.fromEntries(Array.from({ length: 12 }, (_, s) => [s, [1, 4 + s]])),
    })),
  })));
  return model;
}

async function fullView() {
  const { editor } = await editorOn(eightByFour(), 'view-profiles');
  const root = doc.getElementById('profiles-body');
  let k = 0;
  const ms = time(200, () => { editor.openTarget({ profile: k++ % 8 }); });
  const markup = root.innerHTML;
  const floor = time(200, () => { root.innerHTML = markup; });
  row('full view render, 8 profiles × 4 pages', ms * 1000, 'µs');
  row('  floor: setting the same markup', floor * 1000, 'µs');
  row('  ratio', ms / floor, '×');
}

async function panel() {
  const { editor } = await editorOn(eightByFour(), 'view-dashboard');
  const el = doc.getElementById('zoom-panel');
  editor.openPanel(el, 'keys', { key: 0 });
  const markups = [];
  const ms = time(240, (i) => { editor.selectInPanel({ key: i % 12 }); if (markups.length < 12) markups.push(el.innerHTML); });
  const floor = time(240, (i) => { el.innerHTML = markups[i % markups.length]; });
  row('panel render per selection change (keys)', ms * 1000, 'µs');
  row('  floor: setting the same markup', floor * 1000, 'µs');
  row('  ratio', ms / floor, '×');
}

async function paste() {
  const model = new KeyboardModel();
  const keys = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10];
  fillModel(model, [{ name: 'A', pages: [{ keys: { 0: [1, 6] }, labels: { 0: 'Copiar' }, icons: { 0: patternIcon(4) } }] }]);
  const { rig, editor } = await editorOn(model, 'view-dashboard');
  await rig.cache.loadProfileIcons(0);
  editor.openPanel(doc.getElementById('zoom-panel'), 'keys', { key: 0 });
  editor.keyEdit.copyKeys();
  const ed = editor.editorState;
  let runs = 0;
  let ms = 0;
  let sent = [];
  for (let r = 0; r < 6; r++) {
    ed.st.multiKeys = [...keys];
    const mark = rig.bridge.sent.length;
    const start = performance.now();
    await editor.keyEdit.pasteKeys();
    if (r > 0) {
      ms += performance.now() - start;
      runs++;
    }
    sent = rig.bridge.sent.slice(mark);
  }
  ms /= runs;
  let floor = 0;
  for (let r = 0; r < runs + 1; r++) {
    const start = performance.now();
    for (const line of sent) {
      await rig.client.request(line, { match: (l) => /:OK:|CLEARED/.test(l) });
    }
    if (r > 0) floor += performance.now() - start;
  }
  floor /= runs;
  row(`paste 10 keys with icons (${sent.length} device lines)`, ms, 'ms');
  row('  floor: the same lines straight through the command client', floor, 'ms');
  row('  ratio', ms / floor, '×');
}

await fullView();
await panel();
await paste();
process.exit(0);
