// The profile editor as the live view's side panel and the page shell use it; the editor's own module
// provides the bodies.
export function openPanel() {}
export function closePanel() {}
export function renderPanel() {}
export function panelLayer() {
  return 'normal';
}
export function panelVariant() {
  return null;
}
export function panelSelection() {
  return null;
}
export function panelMultiKeys() {
  return [];
}
export function selectInPanel() {}
// Goes one page back inside the panel; false when there is nothing to go back to.
export function panelBack() {
  return false;
}
export function toggleMultiKey() {}
export async function reorderKeys() {}
