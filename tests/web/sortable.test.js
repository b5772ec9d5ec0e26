// Drag-and-drop reordering: the target under the pointer, the slide of the other items, and the press, drop and
// cancel flows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { installPage } from './support/dom.js';

const window = installPage();
const doc = window.document;
const { targetIndex, shifts, pressToDrag, startSort, isSorting, SETTLE_MS } = await import('../../web/src/sortable.js');

const rect = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height });
// A 3 × 2 grid of 50 px cells with 10 px gaps, and a list of rows 30 px high with 6 px gaps.
const grid = [0, 1, 2, 3, 4, 5].map((i) => rect((i % 3) * 60, Math.floor(i / 3) * 60, 50, 50));
const list = [0, 1, 2, 3].map((i) => rect(0, i * 36, 200, 30));
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('targets and slides', () => {
  test('grid: the nearest centre wins, the lowest index on a tie', () => {
    assert.equal(targetIndex('grid', grid, 0, 0, 0), 0);
    assert.equal(targetIndex('grid', grid, 0, 62, 58), 4);
    assert.equal(targetIndex('grid', grid, 0, 30, 0), 0, 'half way between 0 and 1');
  });

  test('list: the count of other rows whose centre lies above the moved centre', () => {
    assert.equal(targetIndex('list', list, 0, 0, 40), 1);
    assert.equal(targetIndex('list', list, 3, 0, -80), 1);
    assert.equal(targetIndex('list', list, 1, 0, 500), 3);
  });

  test('moving 0 to 2 in the grid slides 1 and 2 back one cell', () => {
    const m = shifts('grid', grid, 0, 2);
    assert.deepEqual(m.slice(0, 4), [{ x: 120, y: 0 }, { x: -60, y: 0 }, { x: -60, y: 0 }, { x: 0, y: 0 }]);
  });

  test('list rows restack from the first top with their heights and the gap', () => {
    const m = shifts('list', list, 3, 0, 6);
    assert.deepEqual(m.map((v) => v.y), [36, 36, 36, -108]);
  });
});

describe('pointer flows', () => {
  function items() {
    const box = doc.createElement('div');
    box.innerHTML = '<div class="it">a</div><div class="it">b</div><div class="it">c</div>';
    doc.body.appendChild(box);
    const els = [...box.children];
    // happy-dom lays nothing out: the rows get the list's boxes.
    els.forEach((el, i) => { el.getBoundingClientRect = () => list[i]; });
    return { box, els };
  }
  const pointer = (type, x, y) => window.dispatchEvent(new window.PointerEvent(type, { clientX: x, clientY: y, bubbles: true }));
  const down = (el, x = 10, y = 10) => ({ button: 0, clientX: x, clientY: y, target: el });

  test('a press held 380 ms starts the drag; moving more than 6 px first abandons it', async () => {
    const { els } = items();
    let started = 0;
    pressToDrag(down(els[0]), { holdMs: 380, threshold: 6, pressEl: els[0], start: () => started++ });
    assert.ok(els[0].classList.contains('is-pressing'));
    pointer('pointermove', 20, 10);
    assert.ok(!els[0].classList.contains('is-pressing'));
    await wait(420);
    assert.equal(started, 0);
    pressToDrag(down(els[0]), { holdMs: 380, threshold: 6, pressEl: els[0], start: () => started++ });
    pointer('pointermove', 13, 12);
    await wait(420);
    assert.equal(started, 1);
  });

  test('without a hold, moving past the threshold starts at once; other buttons never', () => {
    const { els } = items();
    let started = null;
    pressToDrag({ ...down(els[0]), button: 2 }, { start: () => { started = 'right'; } });
    pointer('pointermove', 100, 100);
    assert.equal(started, null);
    pressToDrag(down(els[0]), { threshold: 4, start: (e) => { started = e.clientX; } });
    pointer('pointermove', 12, 10);
    assert.equal(started, null);
    pointer('pointermove', 16, 10);
    assert.equal(started, 16);
  });

  test('Escape mid-drag puts every item back and calls no onDrop', async () => {
    const { box, els } = items();
    const calls = [];
    startSort({ items: els, fromIndex: 0, event: { clientX: 0, clientY: 0 }, layout: 'list', container: box, onDrop: (a, b) => calls.push(['drop', a, b]), onEnd: () => calls.push(['end']) });
    assert.ok(box.classList.contains('is-sorting'));
    assert.ok(els[0].classList.contains('is-dragging'));
    assert.ok(doc.body.classList.contains('is-sort-dragging'));
    await wait(20);
    window.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape' }));
    assert.deepEqual(calls, [['end']]);
    assert.equal(isSorting(), false);
    assert.ok(els.every((el) => el.style.transform === '' && !el.className.includes('is-')));
  });

  // Released where it started: settles, calls onEnd and no onDrop. The click that follows the release is
  // swallowed once the pointer has moved; with nothing moved it was a click held long, and reaches the item.
  for (const [what, moves, clicks] of [['after moving away and back', [[5, 480], [5, 400]], 0], ['without moving', [], 1]]) {
    test(`releasing where it started ${what}: onEnd, no onDrop, ${clicks ? 'the click answered' : 'the click swallowed'}`, async () => {
      const { box, els } = items();
      const calls = [];
      // Far from the window's edges, so nothing scrolls.
      startSort({ items: els, fromIndex: 1, event: { clientX: 5, clientY: 400 }, layout: 'list', container: box, onDrop: (a, b) => calls.push(['drop', a, b]), onEnd: () => calls.push(['end']) });
      for (const [x, y] of moves) {
        pointer('pointermove', x, y);
        await wait(20);
      }
      pointer('pointerup', 5, 400);
      let clicked = 0;
      els[1].addEventListener('click', () => clicked++);
      els[1].dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
      assert.equal(clicked, clicks);
      assert.ok(els[1].classList.contains('is-dropping'));
      await wait(SETTLE_MS + 30);
      assert.deepEqual(calls, [['end']]);
      assert.ok(!box.classList.contains('is-sorting'));
      els[1].dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
      assert.equal(clicked, clicks + 1, 'a later click is always answered');
    });
  }

  test('dragging the first row down by 80 px drops it at index 2', async () => {
    const { box, els } = items();
    const calls = [];
    startSort({ items: els, fromIndex: 0, event: { clientX: 5, clientY: 400 }, layout: 'list', container: box, onDrop: (a, b) => calls.push(['drop', a, b]), onEnd: () => calls.push(['end']) });
    pointer('pointermove', 5, 480);
    await wait(30);
    assert.match(els[0].style.transform, /translate\(0px, 80px\) scale\(1.06\)/);
    assert.equal(els[1].style.transform, 'translate(0px, -36px)');
    pointer('pointerup', 5, 480);
    await wait(SETTLE_MS + 30);
    assert.deepEqual(calls, [['drop', 0, 2], ['end']]);
  });

  test('a re-render that removes the dragged element cancels the sort', async () => {
    const { box, els } = items();
    const calls = [];
    startSort({ items: els, fromIndex: 0, event: { clientX: 0, clientY: 0 }, layout: 'list', container: box, onEnd: () => calls.push('end') });
    box.innerHTML = '<div>nuevo</div>';
    await wait(20);
    assert.deepEqual(calls, ['end']);
    assert.equal(isSorting(), false);
  });
});
