// The editors' text fields. What is typed is held and written a moment after the last key; it is written at
// once when the field is left, when Enter is pressed in a one-line field, and before any other control of the
// editor acts. A view drawn again while a text field has the focus keeps that very element in place, so its
// text, caret and selection stay and the next key lands where the last one did.

const ONE_LINE = new Set(['text', 'search', 'url', 'email', 'tel', 'password', '']);

// A field that takes typed text: a text-like input or a textarea.
export function isTextField(el) {
  const tag = el?.tagName;
  if (tag === 'TEXTAREA') return true;
  return tag === 'INPUT' && ONE_LINE.has(String(el.getAttribute('type') ?? '').toLowerCase());
}

// --- a document's text scope
//
// What a document's views show can be replaced wholesale (another device taken into use, or the same one read
// again). That ends the document's text scope: writes held until then are dropped, never run against what is
// shown now; the text fields drawn until then hold no more writes (their text is what was shown before); and
// every view drawn through `replaceContent` is drawn anew, a focused field included.
// document → {n, stale: fields drawn before the last end, held: the writes held in this scope and not yet run}
const scopes = new WeakMap();
const detached = { n: 0, stale: new WeakSet(), held: new Set() };

function scopeOf(doc) {
  if (!doc || typeof doc !== 'object') return detached;
  let s = scopes.get(doc);
  if (!s) {
    s = { n: 0, stale: new WeakSet(), held: new Set() };
    scopes.set(doc, s);
  }
  return s;
}

// Answers how many held writes it dropped: text typed and never written.
export function endTextScope(doc) {
  const s = scopeOf(doc);
  s.n += 1;
  for (const el of doc?.querySelectorAll?.('input, textarea') ?? []) if (isTextField(el)) s.stale.add(el);
  const dropped = s.held.size;
  s.held.clear();
  return dropped;
}

// True for a text field drawn before its document's text scope last ended: what it holds belongs to what was
// shown then, and nothing typed into it is written.
export function isStaleField(el) {
  return !!el && scopeOf(el.ownerDocument).stale.has(el);
}

// The number of the document's text scope: a write prepared in one scope runs only in the same one.
export const textScope = (doc) => scopeOf(doc).n;

// Each field's last held write, held again for the keys that reach the field after it was left (`lateKeys`).
const writers = new WeakMap();
// The pause after such a key before its field is written, for a field that otherwise waits to be left.
const LATE_MS = 300;

// Held writes of typed text, one per key. timers: {setTimeout, clearTimeout}; log(err) for a write that fails;
// scoped: the writes follow the document's text scope (false for texts that are the PC's own, whatever device
// is in use).
export function createTextCommits({ timers = globalThis, log = (err) => console.error('[texto]', err), scoped = true } = {}) {
  const held = new Map(); // key → { timer, write, field, scope }

  // Takes a write out of those held (it runs, is dropped or is replaced).
  function release(key) {
    const h = held.get(key);
    if (!h) return null;
    held.delete(key);
    if (h.timer != null) timers.clearTimeout(h.timer);
    scopeOf(h.field.ownerDocument).held.delete(h);
    return h;
  }

  function run(key) {
    const h = release(key);
    if (!h) return null;
    if (scoped && h.scope !== textScope(h.field.ownerDocument)) return null;
    try {
      return Promise.resolve(h.write(h.field.value)).catch(log);
    } catch (err) {
      log(err);
      return Promise.resolve();
    }
  }

  const runAll = (keys) => {
    const writes = keys.map(run).filter(Boolean);
    return writes.length ? Promise.all(writes) : null;
  };
  const keysOf = (test) => [...held].filter(([, h]) => test(h.field)).map(([k]) => k);

  const api = {
    // Holds the write of `field` under `key`, in place of the one held before: write(text) gets the field's
    // text when it runs, after `ms` (never by itself when ms is null) or sooner through a commit. The write
    // takes what it writes to (the item, the slot) from where it was made, not from what is edited then.
    // A field drawn before the text scope ended holds nothing, and a write held in an ended scope never runs.
    // Answers whether the write is held.
    hold(key, field, write, ms = null) {
      release(key);
      if (scoped && isStaleField(field)) return false;
      const h = { timer: null, write, field, scope: textScope(field.ownerDocument) };
      if (ms != null) h.timer = timers.setTimeout(() => { if (held.get(key) === h) run(key); }, ms);
      held.set(key, h);
      if (scoped) scopeOf(field.ownerDocument).held.add(h);
      writers.set(field, () => api.hold(key, field, write, ms ?? LATE_MS));
      return true;
    },
    // Runs every held write now. Answers a promise of them all, or null when none was held.
    commit: () => runAll([...held.keys()]),
    // The held writes of every field but one.
    commitExcept: (field) => runAll(keysOf((f) => f !== field)),
    // Forgets a held write without running it.
    drop(key) {
      release(key);
    },
    // Leaving a field inside `root`, or Enter in a one-line field there, writes what it holds.
    attach(root) {
      root.addEventListener('focusout', (e) => { runAll(keysOf((f) => f === e.target)); });
      root.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && e.target?.tagName === 'INPUT' && !e.isComposing) runAll(keysOf((f) => f === e.target));
      });
      lateKeys(root.ownerDocument);
    },
  };
  return api;
}

// Keys typed before a click can reach the page after it: the web view hands over key presses one at a time
// and a click may pass them while the page is busy. A key press stamped earlier than the last mouse press,
// arriving where the focus is now (the click may have drawn the field away or focused another one), is typed
// into the text field that had the focus at that mouse press, and that field's last write is held again (it
// runs with the field's text after the pause, or before the next control acts). Only plain typing is taken:
// characters, Backspace and Delete.
const watched = new WeakSet();

function lateKeys(doc) {
  if (!doc || watched.has(doc)) return;
  watched.add(doc);
  let press = null; // { at, field }
  doc.addEventListener('mousedown', (e) => {
    const f = doc.activeElement;
    press = { at: e.timeStamp, field: isTextField(f) ? f : null };
  }, true);
  doc.addEventListener('keydown', (e) => {
    const field = press?.field;
    if (!field || !(e.timeStamp < press.at) || doc.activeElement === field) return;
    if (e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
    const again = writers.get(field);
    const text = typedInto(field, e.key);
    if (text == null || !again) return;
    e.preventDefault();
    e.stopPropagation();
    // A field whose writes follow the text scope and whose scope ended takes no more typing.
    if (!again()) return;
    field.value = text.value;
    field.setSelectionRange?.(text.caret, text.caret);
  }, true);
}

// The text and caret of `field` after the key `key` at its caret; null for a key that types nothing.
export function typedInto(field, key) {
  const value = String(field.value ?? '');
  const from = field.selectionStart ?? value.length;
  const to = field.selectionEnd ?? from;
  const max = Number(field.getAttribute?.('maxlength') ?? -1);
  if (key === 'Backspace' || key === 'Delete') {
    if (from !== to) return { value: value.slice(0, from) + value.slice(to), caret: from };
    if (key === 'Backspace') return from > 0 ? { value: value.slice(0, from - 1) + value.slice(from), caret: from - 1 } : null;
    return to < value.length ? { value: value.slice(0, from) + value.slice(to + 1), caret: from } : null;
  }
  if ([...String(key ?? '')].length !== 1) return null;
  const next = value.slice(0, from) + key + value.slice(to);
  if (max >= 0 && next.length > max) return null;
  return { value: next, caret: from + key.length };
}

// --- drawing a view again around the focused field

const drawnScope = new WeakMap();

const fieldKey = (el) => [el.tagName, el.id, ...['data-act', 'data-idx', 'data-key', 'name'].map((a) => el.getAttribute(a) ?? '')].join('\u0000');

function copyAttributes(from, to, field) {
  for (const a of [...to.attributes]) {
    if (field && a.name === 'value') continue;
    if (!from.hasAttribute(a.name)) to.removeAttribute(a.name);
  }
  for (const a of [...from.attributes]) {
    if (field && a.name === 'value') continue;
    if (to.getAttribute(a.name) !== a.value) to.setAttribute(a.name, a.value);
  }
}

const chainUp = (node, top) => {
  const chain = [];
  for (let n = node; n && n !== top; n = n.parentNode) chain.unshift(n);
  return chain;
};

// Puts `html` in `root` in place of what it holds. `scope` names what the drawing shows (the item edited,
// say), within the document's text scope: when both are those of root's last drawing and a text field
// inside root has the focus, the new
// drawing's field of the same name (tag, id, data-act, data-idx, data-key, name) is not drawn: the focused
// element stays in its place, with what was typed in it, its caret and its selection, and only the rest is
// new. Answers the field kept, or null.
export function replaceContent(root, html, scope = '') {
  const doc = root.ownerDocument;
  const focused = doc?.activeElement;
  const whole = `${textScope(doc)}\u0000${scope}`;
  const same = drawnScope.has(root) && drawnScope.get(root) === whole;
  drawnScope.set(root, whole);
  if (!same || !focused || focused === root || !root.contains(focused) || !isTextField(focused)) {
    root.innerHTML = html;
    return null;
  }
  const tpl = doc.createElement('template');
  tpl.innerHTML = html;
  const fresh = tpl.content;
  const key = fieldKey(focused);
  const twin = [...fresh.querySelectorAll(focused.tagName)].find((el) => fieldKey(el) === key);
  if (!twin) {
    root.innerHTML = html;
    return null;
  }
  const keep = chainUp(focused, root);
  const put = chainUp(twin, fresh);
  if (keep.length !== put.length || keep.some((n, i) => n.nodeName !== put[i].nodeName)) {
    // The field sits elsewhere in the new drawing: it is drawn anew and given back the text, caret and focus.
    const { value } = focused;
    const [from, to, dir] = [focused.selectionStart, focused.selectionEnd, focused.selectionDirection];
    root.innerHTML = html;
    const again = [...root.querySelectorAll(focused.tagName)].find((el) => fieldKey(el) === key);
    if (!again) return null;
    again.value = value;
    again.focus({ preventScroll: true });
    if (from != null) again.setSelectionRange?.(from, to, dir ?? 'none');
    return again;
  }
  // Level by level from root down: every node beside the kept one goes, the new ones come around it.
  let parent = root;
  let source = fresh;
  for (let i = 0; i < keep.length; i++) {
    const stay = keep[i];
    for (const c of [...parent.childNodes]) if (c !== stay) c.remove();
    let after = false;
    for (const c of [...source.childNodes]) {
      if (c === put[i]) after = true;
      else if (after) parent.appendChild(c);
      else parent.insertBefore(c, stay);
    }
    copyAttributes(put[i], stay, i === keep.length - 1);
    parent = stay;
    source = put[i];
  }
  return focused;
}
