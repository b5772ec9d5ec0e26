// Navigation hooks for modules that must change the view without importing the page shell.
// They do nothing until the application start sets them.
let showHook = () => {};
let backHook = () => {};

export function navigate(viewId, target) {
  return showHook(viewId, target);
}

export function navigateBack() {
  return backHook();
}

export function setNavigation({ show, back } = {}) {
  if (typeof show === 'function') showHook = show;
  if (typeof back === 'function') backHook = back;
}
