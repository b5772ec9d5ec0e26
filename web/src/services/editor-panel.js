// The profile editor as the live view's side panel: the live view calls these, the page's composition root
// binds the editor (views/profiles.js) with `bindEditorPanel`. The panel element is "zoom-panel".
let editor = null;

export function bindEditorPanel(instance) {
  editor = instance ?? null;
}

export function openPanel(zone, selection, onRender) {
  const panel = globalThis.document?.getElementById('zoom-panel');
  if (editor && panel) editor.openPanel(panel, zone, selection, { onRender });
}
export const closePanel = () => editor?.closePanel();
export const renderPanel = () => editor?.renderPanel();
export const panelLayer = () => editor?.panelLayer() ?? 'normal';
export const panelVariant = () => editor?.panelVariant() ?? null;
export const panelSelection = () => editor?.panelSelection() ?? null;
export const panelMultiKeys = () => editor?.panelMultiKeys() ?? [];
export const selectInPanel = (selection) => editor?.selectInPanel(selection);
// Goes one page back inside the panel; false when there is nothing to go back to.
export const panelBack = () => editor?.panelBack() ?? false;
export const toggleMultiKey = (key) => editor?.toggleMultiKey(key);
export const reorderKeys = async (from, to) => editor?.reorderKeys(from, to);
