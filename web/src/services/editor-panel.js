// The profile editor as the live view's side panel: the live view calls these; the page shell makes the panel
// with `createEditorPanel` and binds the editor (views/profiles.js) to it. The panel element is "zoom-panel".
// options: doc() (the document).
export function createEditorPanel(options = {}) {
  const doc = options.doc ?? (() => globalThis.document);
  let editor = null;

  function openPanel(zone, selection, onRender) {
    const panel = doc()?.getElementById('zoom-panel');
    if (editor && panel) editor.openPanel(panel, zone, selection, { onRender });
  }

  return {
    bind(instance) {
      editor = instance ?? null;
    },
    openPanel,
    closePanel: () => editor?.closePanel(),
    renderPanel: () => editor?.renderPanel(),
    panelLayer: () => editor?.panelLayer() ?? 'normal',
    panelVariant: () => editor?.panelVariant() ?? null,
    panelSelection: () => editor?.panelSelection() ?? null,
    panelMultiKeys: () => editor?.panelMultiKeys() ?? [],
    selectInPanel: (selection) => editor?.selectInPanel(selection),
    // Goes one page back inside the panel; false when there is nothing to go back to.
    panelBack: () => editor?.panelBack() ?? false,
    toggleMultiKey: (key) => editor?.toggleMultiKey(key),
    reorderKeys: async (from, to) => editor?.reorderKeys(from, to),
  };
}
