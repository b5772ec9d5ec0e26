// Drawing a view again around the field being typed in, and the text a late key makes; the editors' fields
// themselves are tested in their views (profiles-view, macros-view).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installPage } from './support/dom.js';

const window = installPage({ html: '<div id="root"></div>' });
const doc = window.document;
const { createTextCommits, endTextScope, replaceContent, typedInto } = await import('../../web/src/text-fields.js');

const root = doc.getElementById('root');
const FIELD = '<input type="text" data-act="name" value="Uno">';

test('a redraw keeps the focused field only for the same scope; a field moved elsewhere comes back with its text and caret', () => {
  const cases = [
    // [what, scope of the redraw, new markup, the same element kept]
    ['same scope, same place', 'a', `<p class="x">uno</p><div class="box">${FIELD}<b>dos</b></div>`, true],
    ['another scope', 'b', `<div class="box">${FIELD}</div>`, false],
    ['same scope, another place', 'a', `<section>${FIELD}</section>`, false],
  ];
  for (const [what, scope, markup, kept] of cases) {
    replaceContent(root, `<div class="box" data-n="1">${FIELD}</div>`, 'a');
    const el = root.querySelector('input');
    el.focus();
    el.value = 'Cortar';
    el.setSelectionRange(2, 4);
    replaceContent(root, markup, scope);
    const now = root.querySelector('input');
    assert.equal(now === el, kept, what);
    if (scope === 'a') {
      assert.equal(doc.activeElement, now, what);
      assert.equal(now.value, 'Cortar', what);
      assert.deepEqual([now.selectionStart, now.selectionEnd], [2, 4], what);
    } else {
      assert.equal(now.value, 'Uno', what);
    }
    // everything but the field is the new drawing
    assert.equal(root.innerHTML.replace(/ value="[^"]*"/g, ''), markup.replace(/ value="[^"]*"/g, ''), what);
  }
  // the attributes of the kept field and its parents follow the new drawing
  replaceContent(root, `<div class="box" data-n="1">${FIELD}</div>`, 'c');
  const el = root.querySelector('input');
  el.focus();
  replaceContent(root, '<div class="box on"><input type="text" data-act="name" value="Uno" maxlength="7"></div>', 'c');
  assert.equal(root.querySelector('input'), el);
  assert.deepEqual([root.firstChild.getAttribute('class'), root.firstChild.hasAttribute('data-n'), el.getAttribute('maxlength')], ['box on', false, '7']);
});

test('a late key typed into a field: characters at the caret, Backspace and Delete, nothing past the length', () => {
  const field = doc.createElement('input');
  field.setAttribute('maxlength', '6');
  const cases = [
    // [text, caret from, caret to, key, answer]
    ['Cotar', 2, 2, 'r', { value: 'Cortar', caret: 3 }],
    ['Cortar', 6, 6, 'x', null],
    ['Cortar', 0, 6, 'ñ', { value: 'ñ', caret: 1 }],
    ['Cortar', 3, 3, 'Backspace', { value: 'Cotar', caret: 2 }],
    ['Cortar', 0, 0, 'Backspace', null],
    ['Cortar', 0, 0, 'Delete', { value: 'ortar', caret: 0 }],
    ['Cortar', 1, 4, 'Delete', { value: 'Car', caret: 1 }],
    ['Cortar', 2, 2, 'Shift', null],
  ];
  for (const [text, from, to, key, answer] of cases) {
    field.value = text;
    field.setSelectionRange(from, to);
    assert.deepEqual(typedInto(field, key), answer, `${text} ${from}-${to} ${key}`);
  }
});

test('the end of the text scope: held writes are dropped, earlier fields hold nothing, the focused field is drawn anew', async () => {
  const timers = { setTimeout: () => 0, clearTimeout: () => {} };
  const written = [];
  const scoped = createTextCommits({ timers });
  const own = createTextCommits({ timers, scoped: false });
  replaceContent(root, FIELD, 'p');
  const el = root.querySelector('input');
  el.focus();
  el.value = 'Tres';
  assert.equal(scoped.hold('name', el, (t) => written.push(['scoped', t])), true);
  own.hold('name', el, (t) => written.push(['own', t]));

  // It tells of the held write it dropped; the PC's own are not its to drop.
  assert.equal(endTextScope(doc), 1);
  // What was held for the scope that ended never runs; the PC's own texts do.
  await scoped.commit();
  await own.commit();
  assert.deepEqual(written, [['own', 'Tres']]);
  // The field drawn before holds nothing more, even while it is still on the page.
  el.value = 'Cuatro';
  assert.equal(scoped.hold('name', el, (t) => written.push(['scoped', t])), false);
  assert.equal(await scoped.commit(), null);
  // The next drawing of the same scope does not keep the focused field and its old text.
  replaceContent(root, FIELD.replace('Uno', 'Otro'), 'p');
  const now = root.querySelector('input');
  assert.notEqual(now, el);
  assert.equal(now.value, 'Otro');
  // A field drawn after the end holds and writes as before.
  now.value = 'Cinco';
  assert.equal(scoped.hold('name', now, (t) => written.push(['scoped', t])), true);
  await scoped.commit();
  assert.deepEqual(written, [['own', 'Tres'], ['scoped', 'Cinco']]);
  // A write that ran, or was dropped by its own editor, is not one dropped by the end of the scope.
  now.value = 'Seis';
  scoped.hold('other', now, (t) => written.push(['dropped', t]));
  scoped.drop('other');
  assert.equal(endTextScope(doc), 0);
});
