// The built-in template library: headers, pages and titles, entry counts, labels, sequences, knob and wheel rules
// per group, the test templates' fourth pages, and the LTspice page as given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { profileTemplates } from '../../web/src/template-library.js';

const HEADERS = [
  ['altium', 'Altium', 'Altium Designer', 'Ingeniería', 'x2.exe', 'Esquemático, PCB, Vista y salida'],
  ['kicad', 'KiCad', 'KiCad', 'Ingeniería', 'eeschema.exe, pcbnew.exe, kicad.exe', 'Esquemático, PCB'],
  ['fusion', 'Fusion', 'Fusion 360', 'Ingeniería', 'fusion360.exe', 'Boceto, Sólidos'],
  ['ltspice', 'LTspice', 'LTspice', 'Ingeniería', 'ltspice.exe, xviix64.exe', 'Esquema'],
  ['vscode', 'VSCode', 'Visual Studio Code', 'Programación', 'code.exe', 'Edición, Paneles, Depuración'],
  ['windows', 'Windows', 'Windows', 'Programación', '', 'Ventanas, Multimedia'],
  ['web', 'Web', 'Navegador (Chrome, Edge, Firefox)', 'Programación', 'chrome.exe, msedge.exe, firefox.exe, brave.exe, opera.exe', 'Pestañas, YouTube'],
  ['excel', 'Excel', 'Microsoft Excel', 'Office', 'excel.exe', 'Edición, Filas y hojas'],
  ['word', 'Word', 'Microsoft Word', 'Office', 'winword.exe', 'Texto, Documento'],
  ['ppoint', 'PPoint', 'Microsoft PowerPoint', 'Office', 'powerpnt.exe', 'Presentar'],
  ['pshop', 'PShop', 'Adobe Photoshop', 'Creativos', 'photoshop.exe', 'Herramientas, Capas, Ajustes'],
  ['premier', 'Premier', 'Adobe Premiere Pro', 'Creativos', 'adobe premiere pro.exe', 'Montaje, Herramientas'],
  ['test-altium', 'T-Altiu', 'Prueba: Altium Designer', 'Pruebas', 'x2.exe', 'Esquemático, PCB, Vista y salida, Pruebas'],
  ['test-kicad', 'T-KiCad', 'Prueba: KiCad', 'Pruebas', 'eeschema.exe, pcbnew.exe, kicad.exe', 'Esquemático, PCB, Esquemático 2, Pruebas'],
  ['test-fusion', 'T-Fusio', 'Prueba: Fusion 360', 'Pruebas', 'fusion360.exe', 'Boceto, Sólidos, Boceto 2, Pruebas'],
  ['test-ltspice', 'T-LTspi', 'Prueba: LTspice', 'Pruebas', 'ltspice.exe, xviix64.exe', 'Esquema, Esquema 2, Esquema 2, Pruebas'],
  ['test-vscode', 'T-VSCod', 'Prueba: Visual Studio Code', 'Pruebas', 'code.exe', 'Edición, Paneles, Depuración, Pruebas'],
  ['test-windows', 'T-Windo', 'Prueba: Windows', 'Pruebas', '', 'Ventanas, Multimedia, Ventanas 2, Pruebas'],
  ['test-web', 'T-Web', 'Prueba: Navegador (Chrome, Edge, Firefox)', 'Pruebas', 'chrome.exe, msedge.exe, firefox.exe, brave.exe, opera.exe', 'Pestañas, YouTube, Pestañas 2, Pruebas'],
  ['test-excel', 'T-Excel', 'Prueba: Microsoft Excel', 'Pruebas', 'excel.exe', 'Edición, Filas y hojas, Edición 2, Pruebas'],
  ['test-word', 'T-Word', 'Prueba: Microsoft Word', 'Pruebas', 'winword.exe', 'Texto, Documento, Texto 2, Pruebas'],
  ['test-ppoint', 'T-PPoin', 'Prueba: Microsoft PowerPoint', 'Pruebas', 'powerpnt.exe', 'Presentar, Presentar 2, Presentar 2, Pruebas'],
  ['test-pshop', 'T-PShop', 'Prueba: Adobe Photoshop', 'Pruebas', 'photoshop.exe', 'Herramientas, Capas, Ajustes, Pruebas'],
  ['test-premier', 'T-Premi', 'Prueba: Adobe Premiere Pro', 'Pruebas', 'adobe premiere pro.exe', 'Montaje, Herramientas, Montaje 2, Pruebas'],
];
const DESCRIPTIONS = {
  altium: 'Esquemático, rutado de PCB y vista/fabricación, una página cada uno.',
  ltspice: 'Dibujo del esquema y componentes básicos.',
  ppoint: 'Presentar con puntero y tinta; con SUPER, editar diapositivas.',
};

const apps = profileTemplates.filter((t) => t.group !== 'Pruebas');
const tests = profileTemplates.filter((t) => t.group === 'Pruebas');
const allPages = profileTemplates.flatMap((t) => t.pages.map((p) => [t, p]));

test('24 templates with their headers, pages and titles; 73 pages', () => {
  assert.deepEqual(profileTemplates.map((t) => [t.id, t.name, t.app, t.group, t.processes.join(', '), t.pages.map((p) => p.title).join(', ')]), HEADERS);
  assert.equal(allPages.length, 73);
  assert.equal(apps.reduce((n, t) => n + t.pages.length, 0), 25);
  for (const [id, text] of Object.entries(DESCRIPTIONS)) assert.equal(profileTemplates.find((t) => t.id === id).description, text);
  for (const t of tests) {
    assert.equal(t.description, `PRUEBA de ${t.app.slice('Prueba: '.length)}. Páginas 1-3 con los atajos reales de la app; la 4 con multimedia, cambio de página, estado de página, varios modificadores y una secuencia. Cada página trae otros mandos y rueda (los 7 tipos), y con SUPER cambian pantallas, mandos y rueda.`);
  }
  assert.ok(profileTemplates.every((t) => t.name.length <= 7));
});

test('every page: 20 labels of at most 7 upper-case characters, 24 keys, 16 knobs, 2 scroll settings, no icons', () => {
  for (const [t, p] of allPages) {
    const where = `${t.id} ${p.title}`;
    assert.deepEqual(Object.keys(p).sort(), ['keys', 'labels', 'rotary', 'scroll', 'title'], where);
    assert.deepEqual([p.labels.length, p.keys.length, p.rotary.length, p.scroll.length], [20, 24, 16, 2], where);
    for (const l of p.labels) assert.ok(typeof l === 'string' && l.length <= 7 && l === l.toUpperCase() && !/\s/.test(l), `${where}: "${l}"`);
    for (const k of p.keys) {
      if (k.sequence) assert.ok(k.sequence.every((s) => s.modifier < 16 && s.keycode > 0 && s.keycode < 256), where);
      else assert.ok(Number.isInteger(k.modifier) && Number.isInteger(k.keycode), where);
    }
    // a labelled screen has an action and an empty one has none (keys 1-9 and 11 on both layers)
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 10].forEach((key, screen) => {
      for (const layer of [0, 1]) {
        const k = p.keys[key + layer * 12];
        const acts = !!k.sequence || k.modifier !== 0 || k.keycode !== 0;
        assert.equal(acts, p.labels[screen + layer * 10] !== '', `${where} key ${key} layer ${layer}`);
      }
    });
    for (const key of [9, 11, 21, 23]) assert.deepEqual(p.keys[key], { modifier: 0, keycode: 0 }, where);
  }
});

test('86 sequences: 80 of two keystrokes and 6 of three', () => {
  const lengths = allPages.flatMap(([, p]) => p.keys.filter((k) => k.sequence).map((k) => k.sequence.length));
  assert.equal(lengths.length, 86);
  assert.equal(lengths.filter((n) => n === 2).length, 80);
  assert.equal(lengths.filter((n) => n === 3).length, 6);
});

test('knobs and wheel: application templates use types 0-5 and 21 detents; test templates all seven types and varied wheels', () => {
  for (const t of apps) {
    for (const p of t.pages) {
      assert.ok(p.rotary.every((r) => r.type >= 0 && r.type <= 5), `${t.id} ${p.title}`);
      assert.deepEqual(p.scroll, [{ detentsPerRev: 21, invert: false }, { detentsPerRev: 21, invert: false }], `${t.id} ${p.title}`);
    }
  }
  for (const t of tests) {
    const types = new Set(t.pages.flatMap((p) => p.rotary.map((r) => r.type)));
    assert.deepEqual([...types].sort(), [1, 2, 3, 4, 5, 6, 7], t.id);
    for (const p of t.pages) {
      assert.ok(p.scroll.every((s) => [12, 15, 24, 30].includes(s.detentsPerRev)), `${t.id} ${p.title}`);
      assert.notDeepEqual(p.rotary.slice(0, 8), p.rotary.slice(8), 'SUPER changes the knobs');
      assert.notDeepEqual(p.scroll[0], p.scroll[1], 'SUPER changes the wheel');
    }
    assert.ok(t.pages.some((p) => p.scroll.some((s) => s.invert)), t.id);
  }
});

test('the test templates\' fourth page: media, page and page-state keys, modifier combinations and a sequence', () => {
  const bits = (m) => [1, 2, 4, 8].filter((b) => m & b).length;
  for (const t of tests) {
    const keys = t.pages[3].keys;
    for (const mod of [254, 253, 252]) assert.ok(keys.some((k) => k.modifier === mod), `${t.id} ${mod}`);
    assert.ok(keys.some((k) => k.modifier === 253 && k.keycode === 255) && keys.some((k) => k.modifier === 253 && k.keycode === 254), t.id);
    assert.ok(keys.some((k) => k.modifier < 16 && bits(k.modifier) >= 2), t.id);
    assert.equal(keys.filter((k) => k.sequence).length, 1, t.id);
  }
});

test('LTspice "Esquema" as given', () => {
  const [p] = profileTemplates.find((t) => t.id === 'ltspice').pages;
  assert.deepEqual(p.labels, ['WIRE', 'COMP', 'NETLBL', 'RES', 'CAP', 'IND', 'UNDO', 'ROTATE', 'REDO', 'GND', 'DIODE', 'SPICE', 'TEXT',
    'MOVE', 'DRAG', 'DUPL', 'MIRROR', 'DELETE', 'FIT', 'SAVE']);
  assert.deepEqual(p.keys.map((k) => `${k.modifier}:${k.keycode}`).join(' '),
    '0:60 0:59 0:61 0:21 0:6 0:15 0:66 1:21 2:66 0:0 0:10 0:0 0:7 0:22 0:23 0:64 0:65 0:63 1:8 0:62 0:44 0:0 1:22 0:0');
  const knobs = '1:0:7 1:0:8 1:0:9 3:0:0 3:0:0 2:0:44 3:0:0 3:0:0';
  assert.equal(p.rotary.map((r) => `${r.type}:${r.modifier}:${r.keycode}`).join(' '), `${knobs} ${knobs}`);
  assert.deepEqual(p.scroll, [{ detentsPerRev: 21, invert: false }, { detentsPerRev: 21, invert: false }]);
});
