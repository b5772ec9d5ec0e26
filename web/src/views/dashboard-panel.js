// The live view's hook for the editor's side panel: opening a zone (keys, or wheel and knobs) zooms the camera
// onto it and opens the panel beside it, the drawing marks what the panel edits, and clicks, arrow keys, Escape
// and dragging keys on the drawing drive the panel.
import { LabelSlotOfKey } from '../profile-model.js';
import { pressToDrag, startSort } from '../sortable.js';
import { KEY_HOLD_MS, KEY_DRAG_THRESHOLD } from './dashboard-board.js';

// ctx: the live view's shared context: store, editor, doc, $(id), dash(), table, board (deviceKind, render).
export function createPanelHook(ctx) {
  const { store, editor, $, dash } = ctx;
  const { table } = ctx;
  const deviceKind = () => ctx.board.deviceKind();
  const render = () => ctx.board.render();
  let zoom = null;

  // --- zones and the editor panel

  function markEdited() {
    const d = dash();
    if (!d) return;
    for (const el of d.querySelectorAll('.is-editing')) el.classList.remove('is-editing');
    if (!zoom) return;
    const sel = editor.panelSelection();
    if (!sel) return;
    const mark = (id) => $(id)?.classList.add('is-editing');
    if (deviceKind() === 'rueda') {
      if (sel.key != null) mark(`rw-key-${sel.key + 1}`);
      else mark('rw-scroll');
      return;
    }
    if (sel.key != null) {
      mark(`hw-key-${sel.key + 1}`);
      for (const k of editor.panelMultiKeys() ?? []) mark(`hw-key-${k + 1}`);
    } else if (sel.rotary != null) {
      if (sel.rotary <= 2) mark('hw-enc-1');
      else if (sel.rotary <= 5) mark('hw-enc-2');
      else mark('hw-scroll');
    }
  }

  function openZone(zone, target) {
    if (!store.connected) return;
    const d = dash();
    if (!d) return;
    if (zoom === zone) {
      editor.selectInPanel(target);
      return;
    }
    const wasClosed = zoom === null;
    zoom = zone;
    if (table.listed().length >= 2 && table.focusedPort() === null) table.focusPort(table.activePort());
    const view = $('view-dashboard');
    if (view) {
      view.classList.add('holds-editor');
      view.scrollTop = 0;
      view.scrollLeft = 0;
    }
    d.classList.add('editing');
    d.setAttribute('data-zoom', zone);
    $('zoom-panel')?.setAttribute('aria-hidden', 'false');
    editor.openPanel(zone, target, () => {
      markEdited();
      render();
    });
    table.updateCamera();
    if (wasClosed) $('zp-scroll')?.focus?.({ preventScroll: true });
  }

  function closeZoom() {
    zoom = null;
    const d = dash();
    d?.classList.remove('editing');
    d?.removeAttribute('data-zoom');
    const view = $('view-dashboard');
    if (view) {
      view.classList.remove('holds-editor');
      view.scrollLeft = 0;
    }
    $('zoom-panel')?.setAttribute('aria-hidden', 'true');
    table.updateCamera();
    editor.closePanel();
    markEdited();
    render();
  }

  function openTarget(target) {
    render();
    const zone = target?.zoom === 'wheel' ? 'wheel' : 'keys';
    openZone(zone, zone === 'keys' ? { key: 0 } : { rotary: 6 });
  }

  // --- clicks, keys and dragging

  function inField(target) {
    const tag = target?.tagName;
    return tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA' || target?.isContentEditable;
  }

  function onVisualizerClick(e) {
    const target = e.target;
    const slot = target.closest?.('.mesa-slot');
    const copy = target.closest?.('.mesa-copia');
    if (slot && table.listed().length >= 2 && table.focusedPort() === null) {
      table.focusPort(slot.dataset.port);
      return;
    }
    if (copy && slot && zoom === null) {
      table.cambiarAparato(slot.dataset.port, { mesa: true });
      return;
    }
    if (!slot) {
      if (table.focusedPort() !== null && !table.isSwitching() && zoom === null) {
        table.focusPort(null);
      }
      return;
    }
    const zoneButton = target.closest?.('[data-zone]');
    if (zoneButton) {
      const zone = zoneButton.getAttribute('data-zone');
      openZone(zone, zone === 'keys' ? { key: 0 } : { rotary: 6 });
      return;
    }
    const keyEl = target.closest?.('[data-key]');
    if (keyEl) {
      const index = Number(keyEl.getAttribute('data-key'));
      if ((e.ctrlKey || e.metaKey) && zoom === 'keys' && deviceKind() === 'teclado') {
        editor.toggleMultiKey(index);
        return;
      }
      openZone('keys', { key: index });
      return;
    }
    const rotary = target.closest?.('[data-rotary]');
    if (rotary) openZone('wheel', { rotary: Number(rotary.getAttribute('data-rotary')) });
  }

  function onViewClick(e) {
    if (zoom === null) return;
    const target = e.target;
    if (target.closest?.('#zoom-panel')) return;
    if (target.closest?.('.mesa-slot .dalu-rig')) return;
    closeZoom();
  }

  const KEY_GRID = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

  function onKey(e) {
    if (inField(e.target) || !$('view-dashboard')?.classList.contains('active')) return;
    if (e.key === 'Escape') {
      if (zoom === null) {
        if (table.focusedPort() !== null && !table.isSwitching()) table.focusPort(null);
        return;
      }
      if (!editor.panelBack()) closeZoom();
      return;
    }
    const step = KEY_GRID[e.key];
    if (!step || zoom !== 'keys' || deviceKind() !== 'teclado') return;
    const sel = editor.panelSelection();
    if (!sel || sel.key == null) return;
    e.preventDefault();
    const col = Math.min(2, Math.max(0, (sel.key % 3) + step[0]));
    const row = Math.min(3, Math.max(0, Math.floor(sel.key / 3) + step[1]));
    editor.selectInPanel({ key: row * 3 + col });
  }

  function onPointerDown(e) {
    if (zoom !== 'keys' || !store.connected || deviceKind() !== 'teclado') return;
    const keyEl = e.target.closest?.('.hw-key');
    if (!keyEl || !keyEl.closest('.mesa-slot') || keyEl.closest('.mesa-copia')) return;
    const withScreens = [];
    for (let i = 0; i < 12; i++) if (LabelSlotOfKey[i]) withScreens.push(i);
    const caps = withScreens.map((i) => $(`hw-key-${i + 1}`)?.querySelector('.key-cap'));
    if (caps.some((c) => !c)) return;
    const index = Number(keyEl.getAttribute('data-key'));
    const fromIndex = withScreens.indexOf(index);
    if (fromIndex < 0) return;
    const cap = caps[fromIndex];
    pressToDrag(e, {
      holdMs: KEY_HOLD_MS,
      threshold: KEY_DRAG_THRESHOLD,
      pressEl: cap,
      start: (latest) => startSort({
        items: caps,
        fromIndex,
        event: latest,
        layout: 'grid',
        container: keyEl.closest('.dalu-board'),
        onDrop: (from, to) => {
          Promise.resolve(editor.reorderKeys(from, to)).catch(() => {});
        },
      }),
    });
  }

  return {
    zone: () => zoom,
    openZone,
    closeZoom,
    openTarget,
    onVisualizerClick,
    onViewClick,
    onKey,
    onPointerDown,
  };
}
