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
