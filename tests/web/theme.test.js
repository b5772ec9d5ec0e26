import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from '../../web/node_modules/happy-dom/lib/index.js';
import { createTheme, APPEARANCE_KEY } from '../../web/src/theme.js';

// A system preference that the test can flip, with change listeners.
function fakePreference(light) {
  const listeners = [];
  const query = {
    matches: light,
    addEventListener: (type, fn) => type === 'change' && listeners.push(fn),
  };
  return {
    matchMedia: (q) => {
      assert.equal(q, '(prefers-color-scheme: light)');
      return query;
    },
    set(light2) {
      query.matches = light2;
      for (const fn of listeners) fn({ matches: light2 });
    },
  };
}

function page() {
  const win = new Window();
  return { root: win.document.documentElement, storage: win.localStorage };
}

test('stored appearance decides the theme; anything else counts as auto', () => {
  const cases = [
    { stored: null, light: true, theme: 'light', appearance: 'auto' },
    { stored: null, light: false, theme: 'dark', appearance: 'auto' },
    { stored: 'dark', light: true, theme: 'dark', appearance: 'dark' },
    { stored: 'light', light: false, theme: 'light', appearance: 'light' },
    { stored: 'Dark', light: true, theme: 'light', appearance: 'auto' },
    { stored: 'sepia', light: false, theme: 'dark', appearance: 'auto' },
    { stored: '', light: true, theme: 'light', appearance: 'auto' },
  ];
  for (const c of cases) {
    const { root, storage } = page();
    if (c.stored !== null) storage.setItem(APPEARANCE_KEY, c.stored);
    const theme = createTheme({ storage, root, matchMedia: fakePreference(c.light).matchMedia });
    assert.equal(root.getAttribute('data-theme'), c.theme, JSON.stringify(c));
    assert.equal(theme.getAppearance(), c.appearance, JSON.stringify(c));
  }
});

test('under auto a system change re-themes at once; under dark it does not', () => {
  const { root, storage } = page();
  const pref = fakePreference(false);
  const theme = createTheme({ storage, root, matchMedia: pref.matchMedia });
  assert.equal(root.getAttribute('data-theme'), 'dark');
  pref.set(true);
  assert.equal(root.getAttribute('data-theme'), 'light');
  theme.setAppearance('dark');
  assert.equal(storage.getItem(APPEARANCE_KEY), 'dark');
  assert.equal(root.getAttribute('data-theme'), 'dark');
  pref.set(false);
  pref.set(true);
  assert.equal(root.getAttribute('data-theme'), 'dark');
  theme.setAppearance('auto');
  assert.equal(root.getAttribute('data-theme'), 'light');
});

test('setAppearance ignores other values', () => {
  const { root, storage } = page();
  const theme = createTheme({ storage, root, matchMedia: fakePreference(false).matchMedia });
  theme.setAppearance('light');
  for (const v of ['Light', 'system', '', null, undefined, 1]) theme.setAppearance(v);
  assert.equal(storage.getItem(APPEARANCE_KEY), 'light');
  assert.equal(root.getAttribute('data-theme'), 'light');
});

test('storage that cannot be read gives auto; one that cannot be written keeps the stored choice', () => {
  const { root } = page();
  const broken = {
    getItem() {
      throw new Error('denied');
    },
    setItem() {
      throw new Error('denied');
    },
  };
  const theme = createTheme({ storage: broken, root, matchMedia: fakePreference(true).matchMedia });
  assert.equal(theme.getAppearance(), 'auto');
  assert.equal(root.getAttribute('data-theme'), 'light');
  theme.setAppearance('dark');
  assert.equal(root.getAttribute('data-theme'), 'light');

  const store = new Map([[APPEARANCE_KEY, 'dark']]);
  const readOnly = { getItem: (k) => store.get(k) ?? null, setItem() { throw new Error('lleno'); } };
  const t2 = createTheme({ storage: readOnly, root, matchMedia: fakePreference(true).matchMedia });
  t2.setAppearance('light');
  assert.equal(t2.getAppearance(), 'dark');
  assert.equal(root.getAttribute('data-theme'), 'dark');
});

test('importing the module applies the theme to the page', async () => {
  const win = new Window();
  win.localStorage.setItem(APPEARANCE_KEY, 'light');
  const saved = { document: globalThis.document, localStorage: globalThis.localStorage, matchMedia: globalThis.matchMedia };
  globalThis.document = win.document;
  Object.defineProperty(globalThis, 'localStorage', { value: win.localStorage, configurable: true });
  globalThis.matchMedia = () => ({ matches: false, addEventListener() {} });
  try {
    const mod = await import('../../web/src/theme.js?page');
    assert.equal(win.document.documentElement.getAttribute('data-theme'), 'light');
    mod.setAppearance('dark');
    assert.equal(win.document.documentElement.getAttribute('data-theme'), 'dark');
    assert.equal(mod.getAppearance(), 'dark');
  } finally {
    globalThis.document = saved.document;
    Object.defineProperty(globalThis, 'localStorage', { value: saved.localStorage, configurable: true });
    globalThis.matchMedia = saved.matchMedia;
  }
});
