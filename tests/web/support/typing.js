// Typing as a keyboard types in a happy-dom page: each key goes to whatever has the focus then, as a keydown
// that the page may refuse, and a text field that takes it gets the character at its caret and an input event.
// A key that finds no text field with the focus is lost, as it is in a browser.

const isText = (el) => el?.tagName === 'TEXTAREA' || (el?.tagName === 'INPUT' && /^(text|search|)$/.test(el.getAttribute('type') ?? ''));

// Presses `key` ('a', 'Backspace', or a key that types nothing, 'Enter' in a one-line field); `timeStamp` stamps the keydown with the time it was pressed, where that is
// earlier than the time it reaches the page. Answers true when a field took it.
export function press(window, key, timeStamp = null) {
  const doc = window.document;
  const target = doc.activeElement ?? doc.body;
  const down = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
  if (timeStamp != null) Object.defineProperty(down, 'timeStamp', { value: timeStamp });
  target.dispatchEvent(down);
  if (down.defaultPrevented || !isText(target) || (key.length > 1 && key !== 'Backspace')) return false;
  const v = target.value;
  const from = target.selectionStart ?? v.length;
  const to = target.selectionEnd ?? from;
  let caret;
  if (key === 'Backspace') {
    const at = from === to ? Math.max(0, from - 1) : from;
    target.value = v.slice(0, at) + v.slice(to);
    caret = at;
  } else {
    target.value = v.slice(0, from) + key + v.slice(to);
    caret = from + key.length;
  }
  target.setSelectionRange(caret, caret);
  target.dispatchEvent(new window.Event('input', { bubbles: true }));
  return true;
}

// Types `text` key by key, letting the page run between keys.
export async function typeText(window, text) {
  for (const ch of text) {
    press(window, ch);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// A mouse press on `el` as a browser makes it: mousedown, the focus leaving the field that had it, click. The
// mousedown's time stamp is answered, for keys pressed before it.
export function mousePress(window, el) {
  const down = new window.MouseEvent('mousedown', { bubbles: true, cancelable: true });
  el.dispatchEvent(down);
  const focused = window.document.activeElement;
  if (focused && focused !== window.document.body) focused.blur();
  el.click();
  return down.timeStamp;
}

// The tests of the editors' text fields, over a table of fields. Each field: name, paused (true when a pause
// in typing writes the text), and open() → { el (the field, focused, its text selected), other (a control
// beside it), written() (the text written so far), redraw() (the view drawn again), settle() }.
export function typingTests({ test, assert, window, fields, until }) {
  const doc = window.document;

  test('a control used right after typing finds the whole text written', async () => {
    for (const f of fields) {
      const x = await f.open();
      await typeText(window, 'Cortar');
      x.other().click();
      await x.settle();
      assert.equal(x.written(), 'Cortar', f.name);
    }
  });

  test('a redraw after half a word (written, where a pause writes) leaves the rest to the same field', async () => {
    for (const f of fields) {
      const x = await f.open();
      await typeText(window, 'Co');
      if (f.paused) await until(() => x.written() === 'Co');
      x.redraw();
      await typeText(window, 'rtar');
      assert.equal(doc.activeElement, x.el, f.name);
      assert.equal(x.el.isConnected, true, f.name);
      assert.equal(x.el.value, 'Cortar', f.name);
      x.el.blur();
      await until(() => x.written() === 'Cortar');
    }
  });

  test('a redraw while typing keeps the text and the caret; Enter or leaving the field writes it at once', async () => {
    for (const f of fields) {
      const x = await f.open();
      await typeText(window, 'Cotar');
      x.el.setSelectionRange(2, 2);
      x.redraw();
      assert.equal(doc.activeElement, x.el, f.name);
      assert.deepEqual([x.el.selectionStart, x.el.selectionEnd], [2, 2], f.name);
      press(window, 'r');
      assert.equal(x.el.value, 'Cortar', f.name);
      // a one-line field takes Enter; a text area keeps Enter as a line of its text and is left instead
      if (x.el.tagName === 'INPUT') press(window, 'Enter');
      else x.el.blur();
      await x.settle();
      assert.equal(x.written(), 'Cortar', f.name);
    }
  });

  test('keys pressed before a click but reaching the page after it go into the field they were typed in', async () => {
    for (const f of fields) {
      const x = await f.open();
      await typeText(window, 'C');
      const clicked = mousePress(window, x.other());
      await x.settle();
      // the web view passed the click ahead of the keys that were waiting
      [...'ortar'].forEach((ch, i) => press(window, ch, clicked - 50 + i));
      await until(() => x.written() === 'Cortar');
      await typeText(window, 'x');
      await x.settle();
      assert.equal(x.written(), 'Cortar', `${f.name}: a key pressed after the click is not the field's`);
    }
  });
}
