// The profile editor's view in a happy-dom page over the virtual keyboard: profile and page operations, the
// key and knob inspectors, the variant and archive sections, and what reaches the device.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage, settle } from './support/dom.js';
import { KeyboardModel } from '../virtual-device/vocabulary.js';
import { syncRig, fillModel } from './support/sync-rig.js';
import { macroModel, variantModel } from './support/editor-rig.js';
import { memoryConfig } from './support/macro-rig.js';
import { FakeClock } from './support/fake-clock.js';
import { createMacros } from '../../web/src/services/macros.js';

const window = installPage();
const doc = window.document;
const { createProfileEditor } = await import('../../web/src/views/profiles.js');
const { kindOfAction, toggleModifier, pickKeycode, gotoPageAction } = await import('../../web/src/views/key-inspector.js');
const { offeredTypes, scrollDerived } = await import('../../web/src/views/knob-inspector.js');
const { archiveSize } = await import('../../web/src/views/variant-sections.js');
const { createRecordPanel, attachRecordPanel } = await import('../../web/src/views/record-panel.js');
const { labelSlotOf } = await import('../../web/src/profile-model.js');
const { createSequencePanel } = await import('../../web/src/views/sequence-panel.js');
const { createMacrosView } = await import('../../web/src/views/macros.js');
const { typingTests, typeText } = await import('./support/typing.js');

const pristine = doc.getElementById('view-profiles').cloneNode(true);
const pristinePanel = doc.getElementById('zoom-panel').cloneNode(true);

// macros: the macro service, made over the rig's keyboard (rig → service); by default a small in-memory stand-in.
async function viewRig({ profiles = null, model = {}, variants = [], archive = {}, view = 'view-profiles', fg = null, confirm = true, templates = {}, macros = null } = {}) {
  doc.getElementById('view-profiles').replaceWith(pristine.cloneNode(true));
  doc.getElementById('zoom-panel').replaceWith(pristinePanel.cloneNode(true));
  const keyboard = new KeyboardModel(model);
  if (profiles) fillModel(keyboard, profiles);
  const rig = await syncRig(keyboard);
  await rig.sync.syncProfiles();
  const toasts = [];
  const confirms = [];
  const current = { view };
  const nav = [];
  rig.bridge.foreground = { current: async () => fg, start: async () => {} };
  const deps = {
    state: rig.state, client: rig.client, sync: rig.sync, icons: rig.cache,
    variants: variantModel(variants), macros: macros ? await macros(rig) : macroModel(), plugins: {}, archive, templates,
    toast: (text, kind = 'success') => toasts.push([text, kind]),
    confirm: async (c) => { confirms.push(c); return confirm; },
    navigate: (v, t) => nav.push([v, t]),
    currentView: () => current.view,
    doc: () => doc,
    bridge: () => rig.bridge,
  };
  const editor = createProfileEditor(deps);
  editor.init();
  editor.render();
  let mark = rig.bridge.sent.length;
  const lines = () => {
    const out = rig.bridge.sent.slice(mark);
    mark = rig.bridge.sent.length;
    return out;
  };
  const body = () => doc.getElementById('profiles-body');
  const click = async (selector, root = body()) => {
    const el = root.querySelector(selector);
    assert.ok(el, `no ${selector}`);
    el.click();
    await settle(10);
    await rig.bridge.settle();
    await settle(5);
  };
  return { ...rig, deps, editor, toasts, confirms, current, nav, lines, body, click };
}

// A question as the dialog shows it (its premise is asked by the page's own confirmation when it is accepted).
const withoutPremise = ({ premise, ...shown }) => shown;

const until = async (test, tries = 500) => {
  for (let i = 0; i < tries && !test(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(test(), 'condition never came');
};

describe('full view', () => {
  test('a device name with markup shows as text', async () => {
    const r = await viewRig({ profiles: [{ name: '<img src=x onerror=alert(1)>' }] });
    assert.equal(r.body().querySelector('img'), null);
    assert.equal(r.body().querySelector('.pm-prof-name').textContent, '<img src=x onerror=alert(1)>');
    assert.equal(r.body().querySelector('.pm-name').value, '<img src=x onerror=alert(1)>');
  });

  test('the template library panel adds the chosen template and closes', async () => {
    const added = [];
    const templates = {
      templatePanel: () => '<div><button type="button" data-act="library-add" data-id="vscode">Añadir</button>'
        + '<button type="button" data-act="library-toggle">Cerrar</button></div>',
      libraryAdd: async (ctx, id) => { added.push([id, typeof ctx.commitRename, typeof ctx.render]); },
    };
    const r = await viewRig({ profiles: [{ name: 'Uno' }], templates });
    await r.click('[data-act="library"]');
    await r.click('[data-act="library-add"]');
    assert.deepEqual(added, [['vscode', 'function', 'function']]);
    await r.click('[data-act="library-toggle"]');
    assert.equal(r.body().querySelector('[data-act="library-add"]'), null);
  });

  test('without profiles only the empty panel shows', async () => {
    const r = await viewRig();
    r.store.profiles = [];
    r.editor.render();
    assert.equal(r.body().querySelector('h3').textContent, 'Sin perfiles cargados');
    assert.equal(r.body().querySelectorAll('button').length, 0);
  });

  // While a device is read again its state (the profile in use) comes before its profiles: the list held may be
  // another device's, or a copy of one, shorter than that.
  test('a profile to edit beyond the list held: the last one held is edited, nothing fails', async () => {
    const r = await viewRig({ profiles: [{ name: 'Uno' }, { name: 'Dos' }, { name: 'Tres' }], view: 'view-dashboard' });
    r.store.profiles = r.store.profiles.slice(0, 2);
    r.store.activeProfileIdx = 2;
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'keys', { key: 0 });
    assert.match(panel.querySelector('.zp-title small').textContent, /^Dos/);
    r.current.view = 'view-profiles';
    r.editor.render();
    assert.equal(r.body().querySelector('.pm-name').value, 'Dos');
  });

  test('a name typed in one go is cut at 7 bytes and sent once', async () => {
    const r = await viewRig();
    const field = r.body().querySelector('.pm-name');
    r.lines();
    for (const text of ['P', 'Ph', 'Photo', 'Photoshop']) {
      field.value = text;
      field.dispatchEvent(new window.Event('input', { bubbles: true }));
    }
    assert.equal(field.value, 'Photosh');
    await until(() => r.bridge.sent.some((l) => l.startsWith('SET_NAME')));
    await r.bridge.settle();
    assert.deepEqual(r.lines(), ['SET_NAME:0:Photosh']);
    assert.equal(r.model.ram.profiles[0].name, 'Photosh');
  });

  test('adding a page at the maximum only says so; deleting page 2 of 3 renumbers and moves variants', async () => {
    const r = await viewRig({ model: { maxPages: 3 }, profiles: [{ name: 'A', pages: [{}, {}, {}] }] });
    r.lines();
    await r.click('[data-act="page-add"]:not([disabled])').catch(() => {});
    r.editor.editorState.st.busy = false;
    await r.click('[data-act="page-del"][data-page="1"]');
    assert.deepEqual(withoutPremise(r.confirms.at(-1)), {
      titulo: '¿Eliminar del teclado la página 2 de A?', mensaje: 'Se van sus teclas, etiquetas, mandos e iconos. Las páginas siguientes se recolocan.', aceptar: 'Eliminar', peligro: true,
    });
    assert.ok(r.lines().includes('DEL_PAGE:0:1'));
    assert.equal(r.model.ram.profiles[0].pages.length, 2);
    assert.deepEqual(r.deps.variants.calls.find((c) => c[0] === 'pageDeleted'), ['pageDeleted', 0, 1]);
    assert.deepEqual(r.toasts.at(-1), ['Página 2 eliminada', 'success']);
    assert.deepEqual([...r.body().querySelectorAll('[data-act="page"] b')].map((b) => b.textContent), ['Página 1', 'Página 2']);
  });

  test('the add row at the maximum sends nothing', async () => {
    const r = await viewRig({ model: { maxPages: 2 }, profiles: [{ name: 'A', pages: [{}, {}] }] });
    const add = r.body().querySelector('[data-act="page-add"]');
    assert.ok(add.disabled);
    assert.match(add.textContent, /Ya tiene el máximo de 2 páginas/);
    r.lines();
    add.disabled = false;
    await r.click('[data-act="page-add"]');
    assert.deepEqual(r.lines(), []);
    assert.deepEqual(r.toasts.at(-1), ['El tope es de 2 páginas por perfil', 'success']);
  });

  test('adding a page picks it; deleting a profile asks, deletes and reads again', async () => {
    const r = await viewRig({ profiles: [{ name: 'A' }, { name: 'B' }] });
    r.lines();
    await r.click('[data-act="page-add"]');
    await until(() => r.toasts.length > 0);
    const sent = r.lines();
    assert.equal(sent[0], 'ADD_PAGE:0:0');
    assert.ok(sent.includes('SET_PAGE:1'));
    assert.deepEqual(r.toasts.at(-1), ['Página 2 añadida, vacía', 'success']);
    assert.equal(r.store.pageIdx, 1);
    await r.click('[data-act="pick-profile"][data-idx="1"]');
    await r.click('[data-act="profile-del"]');
    await until(() => r.toasts.length > 1);
    assert.deepEqual(withoutPremise(r.confirms.at(-1)), {
      titulo: '¿Eliminar del teclado el perfil «B»?',
      mensaje: 'Se van con él sus atajos, mandos e iconos.\n\nEl cambio se escribirá en la memoria del teclado en unos segundos.',
      aceptar: 'Eliminar', peligro: true,
    });
    assert.ok(r.lines().includes('DEL_PROFILE:1'));
    assert.deepEqual(r.toasts.at(-1), ['Perfil eliminado', 'success']);
    assert.equal(r.store.profiles.length, 1);
    assert.equal(r.editor.editorState.st.editingProfile, 0);
    assert.ok(r.body().querySelector('[data-act="profile-del"]').disabled);
  });

  test('new profile at 8 is refused; "Nuevo" is disabled with the count tooltip', async () => {
    const r = await viewRig({ profiles: Array.from({ length: 8 }, (_, i) => ({ name: `P${i}` })) });
    assert.ok(r.body().querySelector('[data-act="profile-new"]').disabled);
    assert.equal(r.body().querySelector('.pm-count').title, 'Desactiva alguno para poder crear más');
    r.lines();
    r.body().querySelector('[data-act="profile-new"]').disabled = false;
    await r.click('[data-act="profile-new"]');
    assert.deepEqual(r.toasts.at(-1), ['El teclado admite como máximo 8 perfiles', 'error']);
    assert.deepEqual(r.lines(), []);
  });

  test('"Nuevo" adds a profile, reads them again and edits the new one', async () => {
    const r = await viewRig({ profiles: [{ name: 'A' }] });
    r.lines();
    await r.click('[data-act="profile-new"]');
    await until(() => r.toasts.length > 0);
    assert.equal(r.lines()[0], 'ADD_PROFILE');
    assert.deepEqual(r.toasts.at(-1), ['Perfil creado', 'success']);
    assert.equal(r.editor.editorState.st.editingProfile, 1);
    assert.equal(r.body().querySelector('.pm-prof.on .pm-prof-name').textContent, 'Perfil2');
  });

  test('a page of an inactive profile: connected only the toast, disconnected the page shown changes', async () => {
    const r = await viewRig({ profiles: [{ name: 'A' }, { name: 'B', pages: [{}, {}] }] });
    await r.click('[data-act="pick-profile"][data-idx="1"]');
    const page = r.body().querySelector('[data-act="page"][data-page="1"]');
    assert.ok(page.disabled);
    page.disabled = false;
    r.lines();
    await r.click('[data-act="page"][data-page="1"]');
    assert.deepEqual(r.toasts.at(-1), ['Para editar otra página, activa antes este perfil en el teclado', 'success']);
    assert.deepEqual(r.lines(), []);
    r.store.connected = false;
    r.editor.render();
    const offline = r.body().querySelector('[data-act="page"][data-page="1"]');
    offline.disabled = false;
    await r.click('[data-act="page"][data-page="1"]');
    assert.equal(r.store.profiles[1].pageIdx, 1);
    assert.deepEqual(r.lines(), []);
  });
});

describe('variants and the archive', () => {
  const base = () => ({ id: 'v1', profile: 0, page: 0, name: 'Notas', matches: ['notepad'], field: 'any', keys: {}, rotary: {}, labels: {} });

  test('a new variant is named after the application in front', async () => {
    const r = await viewRig({ fg: { process: 'Code.exe', path: '/x/Code.exe' } });
    await r.click('[data-act="new-variant"]');
    const v = r.deps.variants.list[0];
    assert.deepEqual([v.name, v.matches], ['code', ['code.exe']]);
    assert.deepEqual(r.toasts.at(-1), ['Variación creada para "code.exe"', 'success']);
    assert.match(r.body().querySelector('.variant-card').textContent, /Variación de Perfil1/);
  });

  test('" NotePad " beside "notepad" is already listed; deleting asks with the change count', async () => {
    const r = await viewRig({ variants: [base()] });
    await r.click('[data-act="pick-variant"]');
    const field = r.body().querySelector('#variant-new-match');
    field.value = ' NotePad ';
    await r.click('[data-act="add-match"]');
    assert.deepEqual(r.toasts.at(-1), ['Esa aplicación ya está en la lista', 'info']);
    assert.deepEqual(r.deps.variants.list[0].matches, ['notepad']);
    await r.click('[data-act="del-variant"]');
    assert.deepEqual(r.confirms.at(-1), { titulo: '¿Borrar la variación «Notas»?', mensaje: 'Se van sus 0 cambios. El perfil base no se toca.', aceptar: 'Borrar', peligro: true });
    assert.equal(r.deps.variants.list.length, 0);
    assert.deepEqual(r.toasts.at(-1), ['Variación eliminada', 'success']);
  });

  test('override notes and "Volver al valor base"', async () => {
    const v = { ...base(), keys: { 0: { modifier: 1, keycode: 25 } }, labels: { 0: 'Pegar' } };
    const r = await viewRig({ variants: [v], profiles: [{ name: 'A', pages: [{ keys: { 0: [1, 6] } }] }], view: 'view-dashboard' });
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'keys', { key: 0 });
    r.editor.editorState.st.variantId = 'v1';
    r.editor.render();
    assert.match(panel.querySelector('.note.override').textContent, /^Cambiada en Notas · el perfil base hace Ctrl \+ C/);
    await r.click('[data-act="clear-override"]', panel);
    assert.deepEqual([v.keys, v.labels], [{}, {}]);
    assert.match(panel.querySelector('.note.override').textContent, /^Editando Notas: lo que cambies aquí solo valdrá con esa app/);
  });

  test('archive sizes, and a read error kept until the device goes', async () => {
    assert.equal(archiveSize(1536), '2 KB');
    assert.equal(archiveSize(65536), '64 KB');
    assert.equal(archiveSize(300), '1 KB');
    let reads = 0;
    const archive = {
      archiveAvailable: () => true,
      archivedProfiles: () => null,
      loadArchive: async () => { reads++; throw new Error('sin respuesta'); },
      readArchiveUsage: async () => ({ used: 1536, max: 65536 }),
    };
    const r = await viewRig({ archive });
    await settle(10);
    r.editor.render();
    await settle(10);
    assert.equal(reads, 1);
    assert.match(r.body().textContent, /No se pudo leer: sin respuesta/);
    r.client.markDisconnected();
    let list = null;
    archive.archivedProfiles = () => list;
    archive.loadArchive = async () => { list = [{ uid: 'u1', name: 'Viejo', data: { pages: [{}, {}] } }]; };
    r.editor.render();
    await until(() => /Archivo del teclado: 2 KB de 64 KB/.test(r.body().textContent));
    assert.match(r.body().textContent, /Viejo2 páginas/);
  });
});

describe('inspector rules', () => {
  const macros = macroModel([
    { id: 1, kind: 'recording', actions: [] }, { id: 2, actions: [{ type: 'system_power', mode: 'lock' }] },
    { id: 3, actions: [{ type: 'plugin', plugin: 'p', op: 'x' }] }, { id: 4, actions: [{ type: 'text', text: 'a' }] },
    { id: 5, actions: [{ type: 'open_app', target: 'a' }] }, { id: 6, name: 'Build', actions: [{ type: 'hotkey' }] },
  ]);
  test('kind derivation', () => {
    const cases = [[0, 0, null], [254, 7, 'media'], [253, 2, 'pages'], [252, 0, 'pages'], [251, 1, 'record'], [251, 2, 'media'],
      [251, 3, 'media'], [251, 4, 'text'], [251, 5, 'app'], [251, 6, 'sequence'], [251, 99, 'sequence'], [3, 14, 'shortcut'], [0, 4, 'shortcut']];
    for (const [modifier, keycode, want] of cases) assert.equal(kindOfAction({ modifier, keycode }, macros), want, `${modifier}:${keycode}`);
  });

  test('toggle-mod, pick-keycode and set-goto-page', () => {
    assert.deepEqual(toggleModifier({ modifier: 254, keycode: 7 }, 2), { modifier: 2, keycode: 0 });
    assert.deepEqual(toggleModifier({ modifier: 251, keycode: 3 }, 2), { modifier: 2, keycode: 0 });
    assert.deepEqual(toggleModifier({ modifier: 1, keycode: 6 }, 2), { modifier: 3, keycode: 6 });
    assert.deepEqual(toggleModifier({ modifier: 3, keycode: 6 }, 1), { modifier: 2, keycode: 6 });
    assert.deepEqual(pickKeycode({ modifier: 1, keycode: 6 }, '25'), { modifier: 1, keycode: 25 });
    assert.deepEqual(pickKeycode({ modifier: 253, keycode: 2 }, '25'), { modifier: 0, keycode: 25 });
    assert.deepEqual(gotoPageAction('3'), { modifier: 253, keycode: 3 });
    assert.deepEqual(gotoPageAction('prev'), { modifier: 253, keycode: 254 });
    assert.deepEqual(gotoPageAction('next'), { modifier: 253, keycode: 255 });
  });

  test('MENU and PAGE offering', () => {
    const withMenu = { menukey: '1' };
    const types = (isPress, ctx) => offeredTypes(isPress, ctx).map((o) => o.type);
    assert.deepEqual(types(false, { info: withMenu, menuKeyMode: 0, menuEncoder: 0, current: 0 }), [0, 1, 2, 3, 4, 5, 6]);
    assert.deepEqual(types(false, { info: { fw: '4.0' }, menuKeyMode: 1, menuEncoder: 0, current: 0 }), [0, 1, 2, 3, 4, 5]);
    assert.deepEqual(types(true, { info: withMenu, menuKeyMode: 0, menuEncoder: 0, current: 0 }), [0, 1, 2]);
    assert.deepEqual(types(true, { info: withMenu, menuKeyMode: 1, menuEncoder: 0, current: 0 }), [0, 1, 2, 7]);
    assert.deepEqual(types(true, { info: withMenu, menuKeyMode: 1, menuEncoder: 2, current: 0 }), [0, 1, 2]);
    assert.deepEqual(types(true, { info: withMenu, menuKeyMode: 1, menuEncoder: 2, current: 7 }), [0, 1, 2, 7]);
    assert.deepEqual(types(true, { info: { fw: '4.0' }, menuKeyMode: 1, menuEncoder: 0, current: 7 }), [0, 1, 2]);
  });

  test('derived scroll values', () => {
    const cases = [[6, '60.0°', '0.176', '18'], [21, '17.1°', '0.615', '63'], [40, '9.0°', '1.172', '120'], [60, '6.0°', '1.758', '180']];
    for (const [d, deg, hid, lines] of cases) assert.deepEqual(scrollDerived(d), { degrees: deg, hid, lines });
  });
});

describe('the panel over the live view', () => {
  const key = (code, mods = {}) => new window.KeyboardEvent('keydown', { code, key: code, bubbles: true, cancelable: true, ...mods });

  test('capture: Ctrl alone waits, Ctrl+Shift+K sets {3, 14}, Escape changes nothing', async () => {
    const r = await viewRig({ view: 'view-dashboard' });
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'keys', { key: 0 });
    await r.click('[data-act="kp-open"][data-kind="shortcut"]', panel);
    await r.click('[data-act="capture"]', panel);
    assert.match(panel.querySelector('[data-act="capture"]').textContent, /Pulsa el atajo/);
    r.lines();
    doc.dispatchEvent(key('ControlLeft', { ctrlKey: true }));
    await settle(5);
    assert.equal(r.editor.editorState.st.capturing, true);
    doc.dispatchEvent(key('KeyK', { ctrlKey: true, shiftKey: true }));
    await until(() => r.bridge.sent.some((l) => l.startsWith('SET_KEYMAP')));
    await r.bridge.settle();
    assert.equal(r.lines()[0], 'SET_KEYMAP:0:0:3:14');
    await r.click('[data-act="capture"]', panel);
    doc.dispatchEvent(key('Escape'));
    await settle(5);
    assert.equal(r.editor.editorState.st.capturing, false);
    assert.deepEqual(r.lines(), []);
  });

  test('"Reproducción rápida" opens its page even without a recorder; key 12 shows only its role', async () => {
    const r = await viewRig({ view: 'view-dashboard' });
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'keys', { key: 0 });
    await r.click('[data-act="kp-open"][data-kind="record"]', panel);
    assert.match(panel.querySelector('.kp-sub-title').textContent, /Reproducción rápida/);
    r.editor.selectInPanel({ key: 11 });
    assert.match(panel.textContent, /Esta tecla no tiene pantalla ni acción propia: mantenida, cambia el resto del teclado a la capa SUPER\./);
    assert.equal(panel.querySelector('[data-act="copy-key"]'), null);
    assert.equal(panel.querySelector('[data-act="kp-open"]'), null);
  });

  test('multi-key selection with Ctrl-click', async () => {
    const r = await viewRig({ view: 'view-dashboard' });
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'keys', { key: 2 });
    r.editor.toggleMultiKey(5);
    assert.deepEqual([r.editor.panelMultiKeys(), r.editor.panelSelection()], [[2, 5], { key: 5 }]);
    r.editor.toggleMultiKey(11);
    assert.deepEqual(r.editor.panelMultiKeys(), [2, 5]);
    r.editor.toggleMultiKey(5);
    assert.deepEqual([r.editor.panelMultiKeys(), r.editor.panelSelection()], [[], { key: 2 }]);
    assert.match(panel.textContent, /Tecla 3/);
  });

  test('the wheel\'s "Rápido" preset on SUPER writes its sensitivity once', async () => {
    const r = await viewRig({ view: 'view-dashboard' });
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'wheel', { rotary: 6 });
    await r.click('[data-act="layer"][data-layer="super"]', panel);
    const slider = panel.querySelector('[data-act="scroll-slider"]');
    r.lines();
    slider.value = '33';
    slider.dispatchEvent(new window.Event('input', { bubbles: true }));
    await settle(5);
    assert.equal(panel.querySelector('#scroll-deg').textContent, '10.9°');
    assert.deepEqual(r.lines(), []);
    await r.click('[data-act="scroll-preset"][data-value="40"]', panel);
    assert.deepEqual(r.lines(), ['SET_PSCROLL:0:1:40:0']);
    assert.deepEqual(r.model.ram.profiles[0].pages[0].scroll[1], [40, 0]);
    assert.match(panel.querySelector('.chip.on').textContent, /Rápido/);
  });

  test('undo button and Ctrl+Z write the old values back', async () => {
    const r = await viewRig({ view: 'view-dashboard' });
    const panel = doc.getElementById('zoom-panel');
    r.editor.openPanel(panel, 'keys', { key: 0 });
    assert.equal(panel.querySelector('[data-act="undo"]').title, 'Nada que deshacer');
    await r.click('[data-act="kp-open"][data-kind="media"]', panel);
    await r.click('[data-act="set-consumer"][data-index="3"]', panel);
    assert.equal(panel.querySelector('[data-act="undo"]').title, 'Deshacer: Tecla 1 (Ctrl+Z)');
    r.lines();
    doc.dispatchEvent(key('KeyZ', { key: 'z', ctrlKey: true }));
    await until(() => r.toasts.some((t) => t[0] === 'Deshecho: Tecla 1'));
    await r.bridge.settle();
    assert.deepEqual(r.lines(), ['OLED_CLEAR:0:0', 'SET_LABEL:0:0:', 'SET_KEYMAP:0:0:0:0']);
  });
});

describe('recording keys', () => {

  // A screen image per text (the page draws the text in a canvas, which these tests have not).
  const keyScreenText = (text) => Uint8Array.from({ length: 360 }, (_, i) => text.charCodeAt(i % text.length));

  // The view with the real record panel on its macro service, as the page wires them.
  async function recordingRig(options) {
    const r = await viewRig({ view: 'view-dashboard', ...options });
    const macros = r.deps.macros;
    macros.dropMacroLocally = async (id) => { macros.list.splice(macros.list.findIndex((m) => m.id === id), 1); };
    attachRecordPanel(macros, createRecordPanel({ macros, screens: () => r.editor.recordingScreens, toast: r.deps.toast, keyScreenText }));
    const panel = doc.getElementById('zoom-panel');
    const page = () => r.model.ram.profiles[0].pages[0];
    return { ...r, macros, panel, page };
  }

  test('a free key in the normal layer gets a recording macro and a SUPER reset key, with RECORD and RESET on their screens; leaving the tab removes the reset key', async () => {
    const r = await recordingRig();
    r.editor.openPanel(r.panel, 'keys', { key: 0 });
    await r.click('[data-act="kp-open"][data-kind="record"]', r.panel);
    await until(() => r.page().icons[labelSlotOf(0, 'super')]);
    assert.deepEqual(r.macros.list.map((m) => [m.id, m.kind, m.target ?? null, m.resetId ?? null]), [[1, 'recording', null, 2], [2, 'recording-reset', 1, null]]);
    assert.deepEqual([r.page().keys[0], r.page().keys[12]], [[251, 1], [251, 2]]);
    await r.bridge.settle();
    assert.deepEqual(r.page().icons[labelSlotOf(0, 'normal')], keyScreenText('RECORD'));
    assert.deepEqual(r.page().icons[labelSlotOf(0, 'super')], keyScreenText('RESET'));
    assert.match(r.panel.textContent, /SUPER enseña RESET/);

    await r.click('[data-act="kp-back"]', r.panel);
    await r.click('[data-act="kp-open"][data-kind="shortcut"]', r.panel);
    await until(() => r.page().keys[12][0] === 0);
    await r.bridge.settle();
    assert.deepEqual(r.page().keys[12], [0, 0]);
    assert.equal(r.page().icons[labelSlotOf(0, 'super')], null);
    assert.deepEqual(r.macros.list.map((m) => m.id), [1]);
  });

  test('with the SUPER key in use, or from the SUPER layer, no reset key is made and the panel says why', async () => {
    const r = await recordingRig({ profiles: [{ name: 'P', pages: [{ keys: { 13: [0, 4] } }] }] });
    r.editor.openPanel(r.panel, 'keys', { key: 1 });
    await r.click('[data-act="kp-open"][data-kind="record"]', r.panel);
    await r.bridge.settle();
    assert.deepEqual(r.macros.list.map((m) => m.kind), ['recording']);
    assert.deepEqual([r.page().keys[1], r.page().keys[13]], [[251, 1], [0, 4]]);
    assert.match(r.panel.textContent, /La tecla de borrado solo se crea desde la capa normal/);
    await r.click('[data-act="kp-back"]', r.panel);
    await r.click('[data-act="layer"][data-layer="super"]', r.panel);
    r.editor.selectInPanel({ key: 2 });
    await r.click('[data-act="kp-open"][data-kind="record"]', r.panel);
    await r.bridge.settle();
    assert.deepEqual(r.macros.list.map((m) => m.kind), ['recording', 'recording']);
    assert.deepEqual([r.page().keys[14], r.page().keys[2]], [[251, 2], [0, 0]]);
  });
});

describe('a key\'s or knob\'s action that needs a new macro', () => {
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const listOf = (ids) => ids.map((id) => ({ id, name: `M${id}`, actions: [{ type: 'hotkey', modifier: 0, keycode: 4 }] }));
  // The page's macro service over the rig's keyboard, as the page wires it, its configuration file holding `list`.
  const fileWith = (list) => async (rig) => {
    const config = memoryConfig({ macros: structuredClone(list) });
    const service = createMacros(config, { state: rig.state, client: rig.client, timers: new FakeClock(), log: { info() {}, warn() {} } });
    await service.syncMacroStore();
    // the key's macro picker and its "Nueva macro…", as the page gives them (the Macros view's)
    const view = createMacrosView({ model: service, doc: () => doc, toast: () => {}, confirm: async () => true, requireDevice: () => true, isActive: () => false });
    return Object.assign(service, { file: () => config.doc.macros.map((m) => m.id), createMacroForKey: view.createMacroForKey, macroPicker: view.macroPicker });
  };
  const panel = () => doc.getElementById('zoom-panel');
  const keyKind = (kind) => async (r) => {
    r.editor.openPanel(panel(), 'keys', { key: 0 });
    await r.click(`[data-act="kp-open"][data-kind="${kind}"]`, panel());
  };
  // The right knob's clockwise turn (slot 3), "Secuencia".
  const knobSequence = async (r) => {
    r.editor.openPanel(panel(), 'wheel', { rotary: 3 });
    await r.click('[data-act="rp-open"][data-slot="3"]', panel());
    await r.click('[data-act="rotary-macro"]', panel());
  };
  // the panel as it was: the key's main page; the knob's turn with "Secuencia" not lit
  const keyPage = () => !panel().querySelector('.kp-sub-title') && !!panel().querySelector('[data-act="kp-open"]');
  const knobPage = () => !!panel().querySelector('[data-act="rotary-macro"]:not(.on)');
  const ACTIONS = [
    ['a key\'s "Escribir texto"', keyKind('text'), keyPage],
    ['a key\'s "Secuencia"', keyKind('sequence'), keyPage],
    ['a key\'s "Abrir app"', keyKind('app'), keyPage],
    ['a key\'s "Reproducción rápida"', keyKind('record'), keyPage],
    ['a knob\'s "Secuencia"', knobSequence, knobPage],
  ];
  const FILES = [['1–255', range(1, 255)], ['1–256', range(1, 256)], ['1–300', range(1, 300)]];
  const NONE_FREE = /^No queda ningún número libre para una macro nueva: una tecla o un mando solo puede usar las macros de número hasta el 255\. Borra alguna que no uses\.$/;

  for (const [file, ids] of FILES) {
    test(`a file holding macros ${file}: each action is refused before anything is made, and says why`, async () => {
      for (const [name, act, shown] of ACTIONS) {
        const r = await viewRig({ view: 'view-dashboard', macros: fileWith(listOf(ids)) });
        const page = () => r.model.ram.profiles[0].pages[0];
        const before = structuredClone([page().keys, page().rotary]);
        r.lines();
        await act(r);
        await act(r).catch(() => {});
        await r.bridge.settle();
        assert.deepEqual(r.deps.macros.file(), ids, `${name}: the file's list`);
        assert.deepEqual(r.deps.macros.getMacros().map((m) => m.id), ids, `${name}: the page's list`);
        assert.deepEqual(r.lines().filter((l) => /^SET_(KEYMAP|ROTARY):/.test(l)), [], name);
        assert.deepEqual([page().keys, page().rotary], before, name);
        assert.ok(shown(), `${name}: the panel as it was`);
        const told = r.toasts.filter(([, kind]) => kind === 'error');
        assert.ok(told.length >= 1 && told.every(([text]) => NONE_FREE.test(text)), `${name}: ${JSON.stringify(r.toasts)}`);
      }
    });
  }

  test('a file with only 255 free among 1–300: "Escribir texto" takes 255 and the key runs it; the next key is refused', async () => {
    const ids = [...range(1, 254), ...range(256, 300)];
    const r = await viewRig({ view: 'view-dashboard', macros: fileWith(listOf(ids)) });
    r.lines();
    await keyKind('text')(r);
    await r.bridge.settle();
    assert.deepEqual(r.lines().filter((l) => l.startsWith('SET_KEYMAP')), ['SET_KEYMAP:0:0:251:255']);
    assert.deepEqual(r.deps.macros.findMacro(255).actions, [{ type: 'text', text: '' }]);
    assert.deepEqual(r.deps.macros.file(), [...ids, 255]);
    assert.deepEqual(r.toasts.filter(([, kind]) => kind === 'error'), []);
    await r.click('[data-act="kp-back"]', panel());
    r.editor.selectInPanel({ key: 1 });
    await r.click('[data-act="kp-open"][data-kind="text"]', panel());
    await r.bridge.settle();
    assert.deepEqual(r.lines().filter((l) => l.startsWith('SET_KEYMAP')), []);
    assert.deepEqual(r.deps.macros.file(), [...ids, 255]);
    assert.equal(r.toasts.length, 1, JSON.stringify(r.toasts));
    assert.match(r.toasts[0][0], NONE_FREE);
  });

  // The macro made for a binding the keyboard then refuses runs nowhere: it goes again. One whose write went out
  // unanswered may be the key's on the keyboard: it stays, the key showing it.
  test('the binding\'s write refused afterwards takes the macro made for it away; one unanswered keeps it', async () => {
    const cases = [
      { name: 'a key refused', act: keyKind('text'), line: 'SET_KEYMAP', answer: ['ERR:FLASH'], kept: false, told: /^No se pudo escribir la asignación: .*\(ERR:FLASH\)$/ },
      { name: 'a knob refused', act: knobSequence, line: 'SET_ROTARY', answer: ['ERR:FLASH'], kept: false, told: /^No se pudo escribir la acción del mando: .*\(ERR:FLASH\)$/ },
      { name: 'a key unanswered', act: keyKind('text'), line: 'SET_KEYMAP', answer: [], kept: true, told: /^No se pudo escribir la asignación$/ },
      {
        name: 'the picker\'s "Nueva macro…" refused',
        async act(r) {
          await keyKind('macro')(r);
          await r.click('[data-act="macro-new-here"]', panel());
        },
        line: 'SET_KEYMAP', answer: ['ERR:FLASH'], kept: false, told: /^No se pudo escribir la asignación: .*\(ERR:FLASH\)$/,
      },
    ];
    for (const c of cases) {
      const ids = range(1, 3);
      const r = await viewRig({ view: 'view-dashboard', macros: fileWith(listOf(ids)) });
      const handle = r.model.handle.bind(r.model);
      r.model.handle = (line) => (line.startsWith(`${c.line}:`) && line.includes(':251:') ? c.answer : handle(line));
      await c.act(r);
      // an unanswered write is given up after the client's wait for an answer (seconds)
      await until(() => r.toasts.length > 0, 4000);
      await r.bridge.settle();
      assert.match(r.toasts[0][0], c.told, c.name);
      assert.deepEqual(r.deps.macros.file(), c.kept ? [...ids, 4] : ids, c.name);
      assert.deepEqual(r.deps.macros.getMacros().map((m) => m.id), c.kept ? [...ids, 4] : ids, c.name);
      assert.deepEqual(r.nav, [], c.name);
    }
  });
});

describe('typing in the editor\'s fields', () => {
  const panel = () => doc.getElementById('zoom-panel');
  const openKey = (r) => {
    r.editor.openPanel(panel(), 'keys', { key: 0 });
    return panel();
  };
  const firstText = (r) => r.saves.at(-1)?.actions?.[0]?.text;
  // Each field: the view it is in, how it is reached, a control beside it, and the text written so far (what
  // the keyboard holds, the first step of the macro as last saved, the variant's name); `paused: false` for a
  // field written only when left or passed over.
  const FIELDS = [
    {
      name: 'key name', view: 'view-dashboard', open: openKey, field: '[data-act="key-name"]',
      other: '[data-act="kp-open"][data-kind="shortcut"]', written: (r) => r.model.ram.profiles[0].pages[0].labels[labelSlotOf(0, 'normal')],
    },
    {
      name: 'profile name', view: 'view-profiles', open: (r) => r.body(), field: '.pm-name',
      other: '[data-act="library"]', written: (r) => r.model.ram.profiles[0].name,
    },
    {
      name: 'text of a key', view: 'view-dashboard',
      async open(r) {
        await r.click('[data-act="kp-open"][data-kind="text"]', openKey(r));
        return panel();
      },
      field: '[data-act="text-value"]', other: '[data-act="kp-back"]', written: firstText,
    },
    {
      name: 'text step of a sequence', view: 'view-dashboard',
      async open(r) {
        await r.click('[data-act="kp-open"][data-kind="sequence"]', openKey(r));
        await r.click('[data-act="seq-add-text"]', panel());
        return panel();
      },
      field: '[data-act="seq-text"][data-idx="0"]', other: '[data-act="kp-back"]', written: firstText,
    },
    {
      name: 'variant name', view: 'view-profiles', paused: false,
      rig: { variants: [{ id: 'v1', profile: 0, page: 0, name: 'Notas', matches: ['notepad'], field: 'any', keys: {}, rotary: {}, labels: {} }] },
      async open(r) {
        await r.click('[data-act="pick-variant"]');
        return r.body();
      },
      field: '[data-act="variant-name"]', other: '[data-act="add-match"]', written: (r) => r.deps.variants.list[0].name,
    },
  ];

  test('another key chosen while the name field has the focus: the name goes to its own key, the new key shows its own', async () => {
    const r = await viewRig({ view: 'view-dashboard', profiles: [{ name: 'P', pages: [{ labels: { [labelSlotOf(1, 'normal')]: 'Dos' } }] }] });
    const el = openKey(r).querySelector('[data-act="key-name"]');
    el.focus();
    await typeText(window, 'Cortar');
    r.editor.selectInPanel({ key: 1 });
    await r.bridge.settle();
    const labels = r.model.ram.profiles[0].pages[0].labels;
    assert.deepEqual([labels[labelSlotOf(0, 'normal')], labels[labelSlotOf(1, 'normal')]], ['Cortar', 'Dos']);
    assert.equal(panel().querySelector('[data-act="key-name"]').value, 'Dos');
  });

  typingTests({
    test, assert, window, until,
    fields: FIELDS.map((f) => ({
      name: f.name,
      paused: f.paused ?? true,
      // The view with the field focused and its text selected (what is typed replaces it).
      async open() {
        const r = await viewRig({ view: f.view, ...f.rig });
        const macros = r.deps.macros;
        const sequences = createSequencePanel({ model: macros, hostHasFeature: () => true, deviceHasFeature: () => true });
        macros.sequencePanel = (id, view) => sequences.renderSequencePanel(id, view);
        r.saves = [];
        macros.saveMacros = async (id) => { r.saves.push(structuredClone(macros.findMacro(id))); };
        const root = await f.open(r);
        const el = root.querySelector(f.field);
        assert.ok(el, `${f.name}: no field`);
        el.focus();
        el.setSelectionRange(0, el.value.length);
        return {
          el,
          other: () => root.querySelector(f.other),
          written: () => f.written(r),
          redraw: () => r.editor.render(),
          settle: async () => {
            await settle(10);
            await r.bridge.settle();
            await settle(5);
          },
        };
      },
    })),
  });
});
