// The icon editor's arithmetic: zoom steps, mask bits, the selection rectangle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { zoomIn, zoomOut, withMaskBit, initialEditorState, ZOOM_MIN, ZOOM_MAX } from '../../web/src/views/oled.js';
import { selectionRect } from '../../web/src/views/oled-layers.js';

test('zoom steps from 3, 9 and 28', () => {
  const walk = (from, step) => {
    const out = [];
    for (let z = from, n = 0; n < 14; n++) {
      z = step(z);
      out.push(z);
    }
    return out;
  };
  assert.deepEqual(walk(3, zoomIn), [4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 28, 28]);
  assert.deepEqual(walk(9, zoomIn).slice(0, 8), [11, 13, 15, 17, 21, 25, 28, 28]);
  assert.deepEqual(walk(9, zoomOut).slice(0, 8), [7, 6, 5, 4, 3, 3, 3, 3]);
  assert.deepEqual(walk(28, zoomOut), [24, 20, 16, 14, 12, 10, 8, 7, 6, 5, 4, 3, 3, 3]);
  assert.equal(zoomIn(8), 10);
  assert.deepEqual([ZOOM_MIN, ZOOM_MAX, initialEditorState().zoom], [3, 28, 9]);
});

test('mask bits set and cleared, beyond 32 bits too, without touching the others', () => {
  assert.equal(withMaskBit(0, 20, true), 2 ** 20);
  assert.equal(withMaskBit(2 ** 20, 20, true), 2 ** 20);
  assert.equal(withMaskBit(2 ** 20 + 8, 20, false), 8);
  assert.equal(withMaskBit(8, 20, false), 8);
  assert.equal(withMaskBit(2 ** 40, 3, true), 2 ** 40 + 8);
  assert.equal(withMaskBit(undefined, 0, true), 1);
});

test('a selection rectangle widens to whole pixels inside the screen', () => {
  assert.deepEqual(selectionRect({ x0: 10.4, y0: 5.7, x1: 3.2, y1: 20.9 }), { left: 3, top: 5, right: 11, bottom: 21 });
  assert.deepEqual(selectionRect({ x0: -4, y0: -1, x1: 80.2, y1: 45 }), { left: 0, top: 0, right: 72, bottom: 40 });
});

