// The icon library's data and search: entries, categories and order, the drawing convention (solid parts, every
// body drawing something), the three given bodies, the search rules and the SVG markup.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { iconLibrary, iconCategories, searchIcons, iconSvg, iconById } from '../../web/src/icon-library.js';
import { EXPECTED_LIBRARY } from './support/icon-library-expected.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const { Resvg } = require('@resvg/resvg-js');
const { Window } = require('happy-dom');

const SOLID = 'fill="currentColor" stroke="none"';

describe('library data', () => {
  test('216 entries in order, with names, categories and labels; ids unique', () => {
    assert.deepEqual(iconCategories.map((c) => [c.id, c.label]), EXPECTED_LIBRARY.map(([id, label]) => [id, label]));
    const expected = EXPECTED_LIBRARY.flatMap(([cat, , rows]) => rows.map(([id, name]) => [id, name, cat]));
    assert.equal(iconLibrary.length, 216);
    assert.deepEqual(iconLibrary.map((e) => [e.id, e.name, e.cat]), expected);
    assert.equal(new Set(iconLibrary.map((e) => e.id)).size, 216);
    assert.deepEqual(iconCategories.map((c) => searchIcons('', c.id).length), [38, 26, 30, 57, 14, 11, 40]);
  });

  test('the given rows keep their keywords and bodies', () => {
    const rows = {
      'arrow-up': ['subir norte', '<path d="M12 20V4M5 11l7-7 7 7"/>'],
      check: ['ok aceptar tick visto', '<path d="M4 12.5l5.5 5.5L20 6"/>'],
      code: ['programar corchetes', '<path d="M9 18l-6-6 6-6M15 6l6 6-6 6"/>'],
    };
    for (const [id, [keywords, body]] of Object.entries(rows)) assert.deepEqual([iconById(id).keywords, iconById(id).body], [keywords, body]);
    assert.equal(iconById('volume-high').keywords, 'sonido subir altavoz');
    assert.equal(iconById('cloud-up').keywords, 'backup copia');
    assert.equal(iconById('lightbulb').keywords, 'bombilla consejo');
    assert.equal(iconById('nope'), null);
  });

  test('exactly 40 entries have solid parts; keywords are one to four words', () => {
    const solid = iconLibrary.filter((e) => e.body.includes(SOLID)).map((e) => e.id);
    assert.equal(solid.length, 40);
    for (const id of ['circle-fill', 'play', 'pause', 'record', 'battery', 'battery-charging', 'smiley']) assert.ok(solid.includes(id), id);
    assert.ok(!solid.includes('circle') && !solid.includes('arrow-up'));
    for (const e of iconLibrary) {
      const n = e.keywords.split(' ').length;
      assert.ok(n >= 1 && n <= 4 && !/\s{2}|^\s|\s$/.test(e.keywords), `${e.id}: "${e.keywords}"`);
      assert.doesNotMatch(e.body, /<svg|fill="(?!currentColor)/, e.id);
    }
  });

  test('every body draws something', () => {
    for (const e of iconLibrary) {
      const svg = iconSvg(e, { size: 48, color: '#fff' });
      const { pixels } = new Resvg(svg, { background: 'rgba(0,0,0,0)' }).render();
      let ink = 0;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 127) ink++;
      assert.ok(ink > 20, `${e.id} draws ${ink} pixels`);
    }
  });
});

describe('search', () => {
  const ids = (list) => list.map((e) => e.id);
  test('case, accents and several words', () => {
    assert.deepEqual(ids(searchIcons('MUSICA')), ['music']);
    assert.deepEqual(ids(searchIcons('Música')), ['music']);
    assert.deepEqual(ids(searchIcons('flecha arriba')), ['arrow-up', 'arrow-ul', 'arrow-ur']);
    assert.deepEqual(ids(searchIcons('  arriba   flecha ')), ['arrow-up', 'arrow-ul', 'arrow-ur']);
    assert.ok(ids(searchIcons('anadir')).includes('plus'));
    assert.deepEqual(ids(searchIcons('zzzz')), []);
  });

  test('blanks are an empty query; a category limits the results in library order', () => {
    assert.equal(searchIcons('   ').length, 216);
    assert.deepEqual(ids(searchIcons('', 'all')), ids(iconLibrary));
    assert.deepEqual(ids(searchIcons('', 'media')), ids(iconLibrary.filter((e) => e.cat === 'media')));
    assert.equal(searchIcons('', 'media').length, 26);
    assert.deepEqual(ids(searchIcons('flecha', 'media')), []);
    assert.deepEqual(ids(searchIcons('volumen', 'media')), ['volume-high', 'volume-low']);
  });
});

test('iconSvg: attributes of the drawing convention, colour only when given', () => {
  const { document } = new Window();
  const parse = (markup) => {
    const host = document.createElement('div');
    host.innerHTML = markup;
    return host.firstElementChild;
  };
  const svg = parse(iconSvg(iconById('check'), { size: 256, color: '#fff', strokeWidth: 3 }));
  const attrs = Object.fromEntries([...svg.attributes].map((a) => [a.name, a.value]));
  assert.deepEqual(attrs, {
    xmlns: 'http://www.w3.org/2000/svg', width: '256', height: '256', viewBox: '0 0 24 24', style: 'color:#fff',
    fill: 'none', stroke: 'currentColor', 'stroke-width': '3', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
  });
  assert.equal(svg.children.length, 1);
  assert.equal(svg.children[0].getAttribute('d'), 'M4 12.5l5.5 5.5L20 6');
  const plain = parse(iconSvg(iconById('check')));
  assert.equal(plain.getAttribute('width'), '24');
  assert.equal(plain.getAttribute('stroke-width'), '2');
  assert.equal(plain.hasAttribute('style'), false);
});
