// The home view: the connected device drawn live (keys go down, knobs and wheel light up, the wheel's marker
// turns, the key screens mirror the device's), the zones that open the editor beside a zoomed drawing, and the
// table that shows every plugged-in device with a camera that focuses or zooms. The board, the table and the
// panel hook are modules of their own beside this one; this one joins them into the view.
import { deviceWords } from '../features.js';
import { createBoard } from './dashboard-board.js';
import { createTable } from './dashboard-table.js';
import { createPanelHook } from './dashboard-panel.js';
import { onceAFrame } from '../progress.js';

export {
  KEYBOARD_BOARD, WHEEL_BOARD, LARGEST_WIDTH, KEY_HOLD_MS, KEY_DRAG_THRESHOLD, KEYBOARD_PARTS, ZONE_BUTTONS, ZOOM_FRAMES,
  boardPosition, keyPosition, wheelPuckGeometry,
} from './dashboard-board.js';

// options: state, client, icons, sync, mirror (the live drawing's engine), dial, editor, variants, games, macros,
// toast, answer (the answer to a click, shown while filming mode mutes notices), doc, animator (the spring animator),
// bridge, jobs, saveUnderWay() (whether the device in use has changes on their way to its memory).
export function createDashboard(options) {
  const { state, client, icons, sync, dial, editor, variants, games, macros, toast } = options;
  const store = state.store;
  const mainEngine = options.mirror;
  const doc = options.doc ?? (() => globalThis.document);
  const anim = options.animator;
  const bridge = typeof options.bridge === 'function' ? options.bridge : () => options.bridge;
  const $ = (id) => doc()?.getElementById(id) ?? null;
  let started = false;

  // The parts reach each other through this context (each is made once, below).
  const ctx = {
    state, store, client, icons, mirror: mainEngine, dial, editor, variants, games, macros, toast, doc, anim, bridge, $,
    jobs: options.jobs,
    answer: options.answer,
    saveUnderWay: options.saveUnderWay,
    dash: () => $('dash'),
    zoom: () => ctx.panel.zone(),
    closeZoom: () => ctx.panel.closeZoom(),
  };
  const board = createBoard(ctx);
  ctx.board = board;
  const table = createTable(ctx);
  ctx.table = table;
  const panel = createPanelHook(ctx);
  ctx.panel = panel;
  const render = () => board.render();

  async function stopDemo() {
    try {
      await client.setDemo(false);
    } catch {
      toast(`${deviceWords(store.deviceInfo).El} no respondió`, 'error');
      return;
    }
    store.demoActive = false;
    store.demoTouch = false;
    store.notify();
    try {
      if (await sync.refreshContext()) await icons.loadProfileIcons(store.activeProfileIdx);
    } catch {
      // the next context line corrects it
    }
  }

  function init() {
    if (started) return;
    started = true;
    board.buildMarkup();
    const canvases = [];
    for (const c of $('keyboard-visualizer')?.querySelectorAll('.rig-teclado canvas[data-screen]') ?? []) {
      canvases[Number(c.getAttribute('data-screen'))] = c;
    }
    mainEngine.attach(canvases);
    mainEngine.onLiveChange(() => render());
    client.onDeviceEvent('telemetry', board.onLine);
    dial.onWheelAngle(board.turnMarkers);
    icons.onIconsChanged(onceAFrame(() => render()));
    games.onGamesEvent('estado', () => render());
    $('rig-demo-stop')?.addEventListener('click', (e) => {
      e.stopPropagation();
      stopDemo();
    });
    $('keyboard-visualizer')?.addEventListener('click', panel.onVisualizerClick);
    $('keyboard-visualizer')?.addEventListener('pointerdown', panel.onPointerDown);
    $('view-dashboard')?.addEventListener('click', panel.onViewClick);
    $('view-dashboard')?.addEventListener('scroll', (e) => {
      if (panel.zone() && (e.currentTarget.scrollTop || e.currentTarget.scrollLeft)) e.currentTarget.scrollTo(0, 0);
    });
    doc().defaultView?.addEventListener('keydown', panel.onKey);
    doc().defaultView?.addEventListener('resize', () => table.updateCamera());
    client.onDeviceEvent('devices', (list) => table.setDevices(list));
    client.onDeviceEvent('telemetria', table.onOtherDeviceLine);
    client.onDeviceEvent('disconnected', () => {
      table.forgetLayout();
      table.followSwitch();
    });
    store.subscribe(table.followSwitch);
    Promise.resolve()
      .then(() => client.listDevices())
      .then((list) => table.setDevices(list), () => {});
    render();
    table.layoutTable();
  }

  function shown() {
    if (panel.zone()) {
      editor.renderPanel();
      table.updateCamera();
    }
  }

  return {
    init,
    render,
    shown,
    openTarget: panel.openTarget,
    closeZoom: panel.closeZoom,
    isZoomed: () => panel.zone() !== null,
    refreshMarker: board.refreshMarker,
    cambiarAparato: table.cambiarAparato,
    keyScreenImage: board.keyScreenImage,
    layoutTable: table.layoutTable,
    updateCamera: table.updateCamera,
    setDevices: table.setDevices,
    speeds: board.speeds,
    zoomZone: panel.zone,
    focusedPort: table.focusedPort,
    switchState: table.switchState,
    copyOf: table.copyOf,
    onLine: board.onLine,
  };
}
