// Appearance ("auto", "light", "dark", kept in local storage) and the applied theme on the root element.
// Importing the module applies the theme at once and follows the system preference from then on.

export const APPEARANCE_KEY = 'dalu.apariencia';
const APPEARANCES = ['auto', 'light', 'dark'];
const LIGHT_QUERY = '(prefers-color-scheme: light)';

// A theme bound to a storage, a root element and a media-query function.
export function createTheme({ storage, root, matchMedia }) {
  const query = typeof matchMedia === 'function' ? matchMedia(LIGHT_QUERY) : null;

  function getAppearance() {
    try {
      const v = storage ? storage.getItem(APPEARANCE_KEY) : null;
      return APPEARANCES.includes(v) ? v : 'auto';
    } catch {
      return 'auto';
    }
  }

  function apply() {
    const appearance = getAppearance();
    const theme = appearance === 'auto' ? (query && query.matches ? 'light' : 'dark') : appearance;
    root.setAttribute('data-theme', theme);
    return theme;
  }

  function setAppearance(value) {
    if (!APPEARANCES.includes(value)) return;
    try {
      storage.setItem(APPEARANCE_KEY, value);
    } catch {
      // Storage that cannot be written leaves the stored appearance as it was.
    }
    apply();
  }

  if (query) {
    if (typeof query.addEventListener === 'function') query.addEventListener('change', apply);
    else if (typeof query.addListener === 'function') query.addListener(apply);
  }
  apply();
  return { getAppearance, setAppearance, apply };
}

function pageStorage() {
  try {
    return globalThis.localStorage;
  } catch {
    return null;
  }
}

const pageTheme =
  typeof document !== 'undefined'
    ? createTheme({
        storage: pageStorage(),
        root: document.documentElement,
        matchMedia: typeof globalThis.matchMedia === 'function' ? (q) => globalThis.matchMedia(q) : null,
      })
    : null;

export function getAppearance() {
  return pageTheme ? pageTheme.getAppearance() : 'auto';
}

export function setAppearance(value) {
  if (pageTheme) pageTheme.setAppearance(value);
}
