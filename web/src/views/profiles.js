// The profile editor: the full view "view-profiles" (profiles on the left, the chosen profile's page on the
// right) and the live view's side panel (the keys, or the knobs and wheel, of the active profile's current
// page), over one editor state and one set of handlers.
//
// `createProfileEditor(deps)` is called once by the page's composition root. deps: state (store and its
// operations), client, sync, icons, variants, macros, plugins, archive, templates (service modules), toast,
// confirm, hostHasFeature, navigate(view, target), currentView(), closeZoom() (the live view's), doc(),
// bridge(), keyScreenImage(profile, index, key, layer, page, overrides), drawPreview(bytes, canvas, opts),
// drawProfileIcons(container, profiles), profileScreenIcon(profile, index); texts (optional: the held writes of
// typed text, shared with the inspectors; made here when not given).

import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { deviceWords, hasFeature, isWheel, nameLength, FeatureTable } from '../features.js';
import { lineSafeText, unanswered } from '../device-client.js';
import { eventToKey } from '../keycodes.js';
import { labelSlotOf } from '../profile-model.js';
import { pressToDrag, startSort } from '../sortable.js';
import { createEditorState, toggleInSelection } from '../editor-state.js';
import { createKeyEdit, cutToBytes } from '../key-edit.js';
import { createKeyActions } from '../key-actions.js';
import { createKeyInspector, kindOfAction, shortcutMarkup } from './key-inspector.js';
import { createKnobInspector } from './knob-inspector.js';
import { createVariantSections } from './variant-sections.js';
import { createRecordingKeys } from './recording-keys.js';
import { onceAFrame } from '../progress.js';
import { createTextCommits, isStaleField, replaceContent } from '../text-fields.js';

export const RENAME_DELAY_MS = 250;
export const EMPTY_FULL_TEXT = 'Conecta el Teko una vez: a partir de ahí queda una copia en el PC y podrás verlos aunque no lo tengas enchufado.';
export const NOT_CONNECTED_PROFILE_TEXT = 'Teclado no conectado';
const DEVICE_REQUIRED_TEXT = 'Conecta el Dalu por USB para poder editar la configuración';
const FILMING_TEXT = 'Modo grabación: estos no son tus perfiles. Lo que cambies aquí no se guarda en el teclado y se descarta al quitar el modo, que deja tu configuración tal como estaba.';

const isEditable = (el) => !!el && (/^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName ?? '') || el.isContentEditable === true);

export function createProfileEditor(deps) {
  const d = {
    toast: () => {},
    confirm: async () => false,
    hostHasFeature: () => true,
    navigate: () => {},
    currentView: () => null,
    closeZoom: () => {},
    doc: () => globalThis.document,
    bridge: () => null,
    ...deps,
  };
  const { state, client, sync, icons, variants, macros } = d;
  const plugins = d.plugins ?? {};
  const store = state.store;
  d.requireDevice = d.requireDevice ?? (() => {
    if (store.connected) return true;
    d.toast(DEVICE_REQUIRED_TEXT, 'error', 4000);
    return false;
  });

  // Text typed in the editor's fields, written before any other control acts.
  d.texts = d.texts ?? createTextCommits();
  const texts = d.texts;
  const ed = createEditorState(d);
  const edit = createKeyEdit(d, ed);
  const actions = createKeyActions(d, ed, edit);
  const st = ed.st;
  const ctx = { deps: d, ed, edit, actions };
  ctx.sections = createVariantSections(ctx);
  ctx.recordingKeys = createRecordingKeys(ctx);
  ctx.keyInspector = createKeyInspector(ctx);
  ctx.knobInspector = createKnobInspector(ctx);

  const words = () => deviceWords(store.deviceInfo);
  const wheel = () => isWheel(store.deviceInfo);
  const $ = (id) => d.doc()?.getElementById(id) ?? null;
  const body = () => $('profiles-body');

  let onPanelRender = null;
  let lastPanelKey = null;
  const attached = new WeakSet();
  const rename = { pending: null };
  const seen = { count: -1, active: -1, page: -1 };

  // --- selection

  function applySelection(sel) {
    st.capturing = false;
    st.panelNav = null;
    st.navDir = null;
    st.multiKeys = [];
    if (sel && sel.key != null) {
      st.selected = { kind: 'key', index: sel.key };
      st.tab = kindOfAction(ed.currentKeyAction(), macros) ?? 'shortcut';
    } else if (sel && sel.rotary != null) {
      st.selected = { kind: 'rotary', slot: sel.rotary };
    }
  }
  ctx.applySelection = applySelection;
  ctx.shortcutEditor = (a, { modAct, keyAct }) => shortcutMarkup(a, modAct, keyAct, st.capturing === true);

  // --- rename

  function commitRename() {
    texts.drop('profile-name');
    const p = rename.pending;
    rename.pending = null;
    if (!p) return Promise.resolve(false);
    const profile = store.profiles[p.index];
    if (!profile || profile.name === p.text) return Promise.resolve(false);
    if (!d.requireDevice()) return Promise.resolve(false);
    profile.name = p.text;
    return Promise.resolve(client.setProfileName(p.index, lineSafeText(p.text))).then(() => {
      state.markEdited();
      store.notify();
      const row = body()?.querySelector(`[data-act="pick-profile"][data-idx="${p.index}"] .pm-prof-name`);
      if (row) row.textContent = p.text;
      return true;
    }, (err) => {
      // Sent, and its answer lost with the link or never given: the keyboard may hold the name all the same, so
      // it counts as a change its flash lacks (the same keyboard back is saved; another drops it).
      if (unanswered(err)) state.markEdited();
      d.toast(`${words().El} no confirmó el nombre`, 'error');
      return false;
    });
  }
  ctx.commitRename = () => { commitRename(); };

  function nameInput(el) {
    if (isStaleField(el)) return;
    const cut = cutToBytes(el.value, nameLength(store.deviceInfo));
    if (cut !== el.value) el.value = cut;
    const index = st.editingProfile;
    rename.pending = { index, text: cut };
    texts.hold('profile-name', el, (text) => {
      rename.pending = { index, text: cutToBytes(text, nameLength(store.deviceInfo)) };
      return commitRename();
    }, RENAME_DELAY_MS);
  }

  // --- profile operations

  async function busyOp(op) {
    if (st.busy) return;
    commitRename();
    st.busy = true;
    render();
    try {
      await op();
    } finally {
      st.busy = false;
      render();
    }
  }

  async function activate() {
    if (!d.requireDevice()) return false;
    try {
      await client.setProfile(st.editingProfile);
      store.activeProfileIdx = st.editingProfile;
      store.notify();
      render();
      return true;
    } catch {
      d.toast(`${words().El} no confirmó el cambio de perfil`, 'error');
      return false;
    }
  }

  async function editKeys() {
    if (st.editingProfile !== store.activeProfileIdx && !(await activate())) return;
    d.navigate('view-dashboard', { zoom: 'keys' });
  }

  function newOrDuplicate(dup) {
    return busyOp(async () => {
      if (!store.connected) {
        d.toast(NOT_CONNECTED_PROFILE_TEXT, 'error');
        return;
      }
      if (store.profiles.length >= store.maxProfiles) {
        d.toast(`${words().El} admite como máximo ${store.maxProfiles} perfiles`, 'error');
        return;
      }
      try {
        const index = dup
          ? await variants.withoutVariant(() => client.duplicateProfile(st.editingProfile))
          : await client.addProfile();
        icons.clearIcons();
        await sync.syncProfiles();
        st.editingProfile = Number.isInteger(index) ? index : store.profiles.length - 1;
        st.selected = null;
        state.markEdited();
        d.toast(dup ? 'Perfil duplicado' : 'Perfil creado');
      } catch (err) {
        d.toast(`No se pudo crear el perfil: ${err?.message ?? err}`, 'error');
      }
    });
  }

  function deleteProfile() {
    return busyOp(async () => {
      if (!store.connected) {
        d.toast(NOT_CONNECTED_PROFILE_TEXT, 'error');
        return;
      }
      if (store.profiles.length <= 1) {
        d.toast('Tiene que quedar al menos un perfil', 'error');
        return;
      }
      const profile = ed.editedProfile();
      const index = st.editingProfile;
      const ok = await d.confirm({
        titulo: `¿Eliminar ${words().del} el perfil «${profile?.name ?? ''}»?`,
        mensaje: `Se van con él sus atajos, mandos e iconos.\n\nEl cambio se escribirá en la memoria ${words().del} en unos segundos.`,
        aceptar: 'Eliminar',
        peligro: true,
        premise: () => profileGone(index, profile),
      });
      if (!ok) return;
      try {
        await client.deleteProfile(index);
        variants.variantsProfileDeleted?.(index);
        macros.profileRemovedFromRules?.(index);
        st.variantId = null;
        icons.clearIcons();
        await sync.syncProfiles();
        st.editingProfile = Math.max(0, Math.min(st.editingProfile, store.profiles.length - 1));
        st.selected = null;
        state.markEdited();
        d.toast('Perfil eliminado');
      } catch (err) {
        d.toast(`No se pudo eliminar: ${err?.message ?? err}`, 'error');
      }
    });
  }

  // Why a question about `profile`, at `index` when it was asked, no longer stands; null while it does.
  function profileGone(index, profile) {
    const now = store.profiles[index];
    if (now && now.name === profile?.name) return null;
    return `El perfil «${profile?.name ?? ''}» ya no está en ${words().el}`;
  }
  ctx.profileGone = profileGone;

  function pickProfile(index) {
    texts.commit();
    commitRename();
    st.editingProfile = index;
    st.variantId = null;
    st.libraryOpen = false;
    render();
  }

  // --- page operations

  async function pickPage(page) {
    const profile = ed.editedProfile();
    if (!profile || (profile.pageIdx ?? 0) === page) return;
    const active = st.editingProfile === store.activeProfileIdx;
    if (store.connected && !active) {
      d.toast(`Para editar otra página, activa antes este perfil ${words().en}`, 'success');
      return;
    }
    st.selected = null;
    st.variantId = null;
    if (!store.connected) {
      if (active) await sync.selectPage(page);
      else profile.pageIdx = page;
      render();
      return;
    }
    try {
      await sync.selectPage(page);
      icons.loadProfileIcons(st.editingProfile);
    } catch (err) {
      d.toast(`No he podido cambiar de página: ${err?.message ?? err}`, 'error');
    }
    render();
  }

  async function addPage() {
    if (!d.requireDevice()) return;
    const profile = ed.editedProfile();
    if (st.editingProfile !== store.activeProfileIdx) {
      d.toast(`Activa este perfil ${words().en} para añadirle páginas`, 'success');
      return;
    }
    const max = state.maxPagesAllowed();
    if (state.pageCountOf(profile) >= max) {
      d.toast(`El tope es de ${max} páginas por perfil`, 'success');
      return;
    }
    try {
      await sync.addPageAndSync();
      const count = state.pageCountOf(state.profileAt());
      await sync.selectPage(count - 1);
      icons.loadProfileIcons(st.editingProfile);
      d.toast(`Página ${count} añadida, vacía`);
    } catch (err) {
      d.toast(`No he podido añadir la página: ${err?.message ?? err}`, 'error');
    }
    render();
  }

  async function deletePage(page) {
    const profile = ed.editedProfile();
    if (!profile || state.pageCountOf(profile) <= 1) return;
    if (!d.requireDevice()) return;
    if (st.editingProfile !== store.activeProfileIdx) {
      d.toast(`Activa este perfil ${words().en} para borrarle páginas`, 'success');
      return;
    }
    const index = st.editingProfile;
    const ok = await d.confirm({
      titulo: `¿Eliminar ${words().del} la página ${page + 1} de ${profile.name}?`,
      mensaje: 'Se van sus teclas, etiquetas, mandos e iconos. Las páginas siguientes se recolocan.',
      aceptar: 'Eliminar',
      peligro: true,
      premise: () => profileGone(index, profile)
        ?? (store.activeProfileIdx === index && state.pageCountOf(store.profiles[index]) > Math.max(1, page)
          ? null : `La página ${page + 1} de ${profile.name} ya no se puede eliminar`),
    });
    if (!ok) return;
    try {
      if (!(await sync.deletePageAndSync(page))) throw new Error(`${profile.name} ya solo tiene una página`);
      variants.variantsPageDeleted?.(index, page);
      icons.loadProfileIcons(index);
      st.selected = null;
      st.variantId = null;
      d.toast(`Página ${page + 1} eliminada`);
    } catch (err) {
      d.toast(`No he podido eliminar la página: ${err?.message ?? err}`, 'error');
    }
    render();
  }

  // --- multi-selection

  function toggleMultiKey(key) {
    texts.commit();
    if (!st.panel || ed.isRoleKey(key)) return;
    const sel = ed.selectedKey();
    const anchor = sel != null && !ed.isRoleKey(sel) ? sel : null;
    const list = toggleInSelection(st.multiKeys, anchor, key);
    st.multiKeys = list.length > 1 ? list : [];
    const added = list.includes(key);
    const next = added ? key : list.length ? list[list.length - 1] : anchor ?? key;
    st.selected = { kind: 'key', index: next };
    st.capturing = false;
    st.panelNav = null;
    st.navDir = null;
    st.tab = kindOfAction(ed.currentKeyAction(), macros) ?? 'shortcut';
    render();
  }

  // --- full view markup

  function profilePicture(profile, index) {
    const style = state.profileStyle(index);
    const picture = d.profileScreenIcon?.(profile, index);
    if (picture && !wheel()) return `<canvas class="pm-pic" data-profile-screen="${index}" width="72" height="40"></canvas>`;
    return `<span class="pm-pic pm-style" style="--accent:${style.accent}">${icon(style.icon, 18)}</span>`;
  }

  function profileRows() {
    const paged = state.pagesSupported();
    return store.profiles.map((p, i) => {
      const bits = [];
      if (i === store.activeProfileIdx) bits.push('En uso');
      const n = state.pageCountOf(p);
      if (paged && n > 1) bits.push(`${n} páginas`);
      const on = i === st.editingProfile && !st.libraryOpen ? ' on' : '';
      return `<button type="button" class="pm-prof${on}" data-act="pick-profile" data-idx="${i}">${profilePicture(p, i)}<span><b class="pm-prof-name">${escapeHtml(p.name)}</b><small>${bits.join(' · ')}</small></span></button>`;
    }).join('');
  }

  function pagesSection(profile) {
    if (!state.pagesSupported()) return '';
    const count = state.pageCountOf(profile);
    const max = state.maxPagesAllowed();
    const active = st.editingProfile === store.activeProfileIdx;
    const current = profile.pageIdx ?? 0;
    let out = '<h3 class="pm-heading" id="pm-pages">Páginas</h3><div class="pm-rows pm-pages">';
    for (let i = 0; i < count; i++) {
      out += `<div class="pm-page-row"><button type="button" class="pm-row${i === current ? ' on' : ''}" data-act="page" data-page="${i}"${active ? '' : ' disabled'}>${i === current ? icon('check', 15) : ''}<span><b>Página ${i + 1}</b></span></button>`;
      if (count > 1) out += `<button type="button" class="icon-btn" data-act="page-del" data-page="${i}" title="Eliminar la página ${i + 1}"${active ? '' : ' disabled'}>${icon('trash', 15)}</button>`;
      out += '</div>';
    }
    const full = count >= max;
    out += `<button type="button" class="pm-row" data-act="page-add"${active && !full ? '' : ' disabled'}>${icon('plus', 15)}<span><b>Añadir página</b>${full ? `<small>Ya tiene el máximo de ${max} páginas</small>` : ''}</span></button></div>`;
    const note = !active ? `Las páginas se cambian sobre el perfil que tiene puesto ${words().el}: úsalo primero.`
      : wheel() ? 'Cada página tiene sus botones y su rueda.'
        : 'Cada página tiene sus teclas, mandos, rueda e iconos. En el teclado se pasa de una a otra con una pulsación corta del botón de menú.';
    return `${out}<p class="note">${note}</p>`;
  }

  function profilePage(profile) {
    const active = st.editingProfile === store.activeProfileIdx;
    const full = store.profiles.length >= store.maxProfiles;
    const w = words();
    const hasIconFeature = hasFeature(store.deviceInfo, 'profileIcon');
    const iconSince = FeatureTable.find((r) => r.key === 'profileIcon')?.since ?? '';
    let out = `<div class="pm-top">${profilePicture(profile, st.editingProfile)}<input type="text" class="pm-name" data-act="edit-name" aria-label="Nombre del perfil" value="${escapeHtml(profile.name)}">`
      + `${active ? '<span class="tag">En uso</span>' : `<button type="button" data-act="activate">Usar ${w.en}</button>`}</div><div class="pm-rows">`
      + `<button type="button" class="pm-row" data-act="pm-edit-keys">${icon('keyboard', 18)}<span><b>${wheel() ? 'Configurar botones y rueda' : 'Configurar teclas, rueda y mandos'}</b><small>${active ? 'En el Inicio, sobre la réplica' : `Lo pone ${w.en} y te lleva al Inicio`}</small></span></button>`;
    if (!wheel()) {
      out += `<button type="button" class="pm-row" data-act="profile-icon"${hasIconFeature ? '' : ' disabled'}>${icon('oled', 18)}<span><b>Icono del perfil</b><small>${hasIconFeature ? 'El que enseña el menú de perfiles del teclado' : `Necesita firmware ${iconSince} o posterior`}</small></span></button>`;
    }
    out += `<button type="button" class="pm-row" data-act="profile-dup"${full || st.busy ? ' disabled' : ''}>${icon('copy', 18)}<span><b>Duplicar</b><small>${wheel() ? 'Una copia, al final de la lista' : 'Una copia con sus iconos, al final de la lista'}</small></span></button>`;
    if (d.archive?.archiveAvailable?.() && !store.rodajeActivo) {
      out += `<button type="button" class="pm-row" data-act="profile-archive"${store.profiles.length < 2 || st.busy ? ' disabled' : ''}>${icon('download', 18)}<span><b>Desactivar</b><small>Lo guarda comprimido en el teclado y libera un hueco</small></span></button>`;
    }
    out += '</div>';
    out += pagesSection(profile);
    out += ctx.sections.variantSection();
    out += `<button type="button" class="danger pm-del" data-act="profile-del"${store.profiles.length <= 1 || st.busy ? ' disabled' : ''}>${icon('trash', 16)}Eliminar perfil</button>`;
    return out;
  }

  function fullMarkup() {
    if (!store.profiles.length) {
      return `<div class="pm-empty card"><h3>Sin perfiles cargados</h3><p>${EMPTY_FULL_TEXT}</p></div>`;
    }
    // A profile gone from under the editor shows the first one; while a profile operation runs (the list is
    // being read again after a delete or a deactivation) the nearest one stays, as the operation settles it.
    if (st.editingProfile >= store.profiles.length) st.editingProfile = st.busy ? store.profiles.length - 1 : 0;
    const full = store.profiles.length >= store.maxProfiles;
    const filming = state.filmingLocked();
    const foot = `<div class="pm-foot"><button type="button" data-act="profile-new" title="${full ? `Máximo ${store.maxProfiles} perfiles` : 'Crear un perfil vacío'}"${full || st.busy ? ' disabled' : ''}>${icon('plus', 15)}Nuevo</button>`
      + `${store.rodajeActivo ? '' : `<button type="button" data-act="library" class="${st.libraryOpen ? 'on' : ''}" title="Perfiles listos para Altium, KiCad, VS Code, Office, Photoshop...">Biblioteca</button>`}`
      + `<span class="pm-count"${full ? ' title="Desactiva alguno para poder crear más"' : ''}>${store.profiles.length} / ${store.maxProfiles}</span></div>`;
    let detail = filming ? `<p class="note filming">${FILMING_TEXT}</p>` : '';
    if (st.libraryOpen && !store.rodajeActivo) detail += d.templates?.templatePanel?.(ctx) ?? '';
    else detail += profilePage(ed.editedProfile());
    return `<div class="pm"><div class="pm-list">${profileRows()}${ctx.sections.archiveSection(full)}${foot}</div><div class="pm-detail">${detail}</div></div>`;
  }

  function renderFull() {
    const root = body();
    if (!root) return;
    const list = root.querySelector('.pm-list');
    const detail = root.querySelector('.pm-detail');
    const keep = [list?.scrollTop ?? 0, detail?.scrollTop ?? 0];
    replaceContent(root, fullMarkup(), JSON.stringify([st.editingProfile, st.libraryOpen, st.variantId]));
    icons.paintCachedIcons?.(root);
    d.drawProfileIcons?.(root, store.profiles);
    const nl = root.querySelector('.pm-list');
    const nd = root.querySelector('.pm-detail');
    if (nl) nl.scrollTop = keep[0];
    if (nd) nd.scrollTop = keep[1];
    updateUndoButtons();
  }

  // --- panel markup

  function panelMarkup() {
    const keys = st.zone === 'keys';
    const title = keys ? (wheel() ? 'Botones' : 'Teclas') : (wheel() ? 'Rueda' : 'Rueda y mandos');
    const done = '<button type="button" class="zp-done" data-act="zp-done">Listo</button>';
    if (!store.profiles.length) {
      return `<div class="zp-head"><div class="zp-title"><b>Sin perfiles</b></div>${done}</div><div class="zp-body"><p class="note">Conecta el Teko una vez y quedará una copia en el PC.</p></div>`;
    }
    const profile = ed.editedProfile();
    const count = state.pageCountOf(profile);
    const paged = state.pagesSupported();
    const sub = paged && count > 1 ? `${profile.name} · página ${(profile.pageIdx ?? 0) + 1} de ${count}` : profile.name;
    let out = `<div class="zp-head"><div class="zp-title"><b>${title}</b><small>${escapeHtml(sub)}</small></div>`
      + `<button type="button" class="icon-btn" data-act="undo">${icon('undo', 16)}</button>`
      + `${paged ? `<button type="button" data-act="go-pages" title="Añadir, quitar o cambiar de página">Páginas</button>` : ''}${done}</div><div class="zp-bar">`;
    if (!(wheel() && !keys)) {
      const [n, s] = wheel() ? ['CORTA', 'LARGA'] : ['NORMAL', 'SUPER'];
      out += `<div class="seg"><button type="button" class="${st.layer === 'normal' ? 'on' : ''}" data-act="layer" data-layer="normal">${n}</button><button type="button" class="${st.layer === 'super' ? 'on' : ''}" data-act="layer" data-layer="super">${s}</button></div>`;
    }
    const list = wheel() ? [] : variants.variantsOf?.(st.editingProfile, ed.editedPage()) ?? [];
    if (list.length) {
      const v = ed.editedVariant();
      out += `<select data-act="panel-variant" title="Qué se edita"><option value="">Perfil base</option>${list.map((x) => `<option value="${escapeHtml(x.id)}"${v?.id === x.id ? ' selected' : ''}>Variación: ${escapeHtml(x.name)}</option>`).join('')}</select>`;
    }
    if (!keys) out += ctx.knobInspector.pieceSwitch();
    out += '</div>';
    const inner = keys ? ctx.keyInspector.render() : ctx.knobInspector.render();
    out += `<div class="zp-body${st.navDir ? ` nav-${st.navDir}` : ''}" id="zp-scroll" tabindex="-1">${inner}</div>`;
    return out;
  }

  function drawKeyScreens(root) {
    if (!d.keyScreenImage || !d.drawPreview) return;
    for (const canvas of root.querySelectorAll('canvas[data-key-screen]')) {
      const key = Number(canvas.getAttribute('data-key-screen'));
      const profile = ed.editedProfile();
      const v = ed.editedVariant();
      const overrides = v ? { action: ed.keyActionOf(key), label: ed.labelOf(ctx.labelSlot(key)) } : null;
      const picture = d.keyScreenImage(profile, st.editingProfile, key, st.layer, ed.editedPage(), overrides);
      if (picture && canvas.getContext?.('2d')) d.drawPreview(picture, canvas, { zoom: 2, grid: false });
    }
  }

  function renderPanel() {
    const panel = st.panel;
    if (!panel) return;
    if (st.editingProfile !== store.activeProfileIdx) {
      st.editingProfile = store.activeProfileIdx;
      st.variantId = null;
      st.multiKeys = [];
    }
    if (wheel() && st.zone === 'wheel') st.layer = 'normal';
    if (st.capturing !== 'position') actions.stopPositionPolling();
    const scroller = panel.querySelector('#zp-scroll');
    const keyNow = JSON.stringify([st.zone, st.selected, st.panelNav]);
    const keep = keyNow === lastPanelKey ? scroller?.scrollTop ?? 0 : 0;
    lastPanelKey = keyNow;
    // A field being typed in stays while the same thing is edited.
    const scope = JSON.stringify([st.zone, st.selected, st.panelNav, st.layer, st.editingProfile, st.variantId, ed.editedPage()]);
    replaceContent(panel, panelMarkup(), scope);
    st.navDir = null;
    icons.paintCachedIcons?.(panel);
    drawKeyScreens(panel);
    ctx.knobInspector.fillDerived(panel);
    const ns = panel.querySelector('#zp-scroll');
    if (ns) ns.scrollTop = keep;
    updateUndoButtons();
    onPanelRender?.();
  }

  const panelMode = () => ed.panelMode();

  function render() {
    if (st.panel && d.currentView() !== 'view-profiles') renderPanel();
    else renderFull();
  }

  function updateUndoButtons() {
    const roots = [body(), st.panel].filter(Boolean);
    const can = ed.canUndo();
    const tip = ed.undoTooltip();
    for (const root of roots) {
      for (const b of root.querySelectorAll('[data-act="undo"]')) {
        b.disabled = !can;
        b.title = tip;
      }
    }
  }

  // --- input

  async function runAction(act, el, event) {
    const data = (n) => el?.getAttribute?.(`data-${n}`);
    switch (act) {
      case 'undo': await ed.undoLastChange(); return;
      case 'edit-name': if (event.type === 'input') nameInput(el); return;
      case 'activate': await activate(); return;
      case 'pm-edit-keys': await editKeys(); return;
      case 'profile-new': await newOrDuplicate(false); return;
      case 'profile-dup': await newOrDuplicate(true); return;
      case 'profile-del': await deleteProfile(); return;
      case 'profile-icon': d.navigate('view-oled', { profile: st.editingProfile, kind: 'profile' }); return;
      case 'pick-profile': pickProfile(Number(data('idx'))); return;
      case 'library': st.libraryOpen = !st.libraryOpen; render(); return;
      case 'library-toggle': st.libraryOpen = false; render(); return;
      case 'library-add': await d.templates?.libraryAdd?.({ st, render, commitRename }, data('id')); return;
      case 'page': await pickPage(Number(data('page'))); return;
      case 'page-add': await addPage(); return;
      case 'page-del': await deletePage(Number(data('page'))); return;
      case 'go-pages': d.navigate('view-profiles', { profile: store.activeProfileIdx, section: 'pages' }); return;
      case 'zp-done': d.closeZoom(); return;
      case 'layer':
        st.layer = data('layer') === 'super' ? 'super' : 'normal';
        if (!st.panel) st.selected = null;
        render();
        return;
      case 'capture':
        st.capturing = st.capturing === true ? false : true;
        render();
        return;
      case 'kp-back': panelBack(); return;
      default:
    }
    if (await ctx.sections.handle(act, el, event)) return;
    if (await ctx.keyInspector.handle(act, el, event)) return;
    if (await ctx.knobInspector.handle(act, el, event)) return;
    await actions.handle(act, el, event);
  }

  function onClick(e) {
    const root = e.currentTarget;
    const target = e.target;
    if (target === root || target?.classList?.contains('pm') || target?.classList?.contains('pm-detail')) {
      if (root === body()) d.navigate('view-dashboard');
      return;
    }
    const el = target?.closest?.('[data-act]');
    if (!el || !root.contains(el) || el.disabled || isEditable(el)) return;
    const act = el.getAttribute('data-act');
    // A re-render detaches the clicked element before the click bubbles on; the live view would take a click
    // from outside its panel for a click on the stage and close the zoom.
    if (root === st.panel) e.stopPropagation();
    // What was typed in a field is written before the control acts (the writes start here, in order).
    texts.commit();
    if (act !== 'undo') ed.beginGesture();
    runAction(act, el, e).catch((err) => console.error('[editor]', err));
  }

  function onField(e) {
    const el = e.target?.closest?.('[data-act]');
    // A field drawn for what was shown before another device came into use writes nothing.
    if (!el || !isEditable(el) || isStaleField(el)) return;
    texts.commitExcept(el);
    ed.beginGesture();
    runAction(el.getAttribute('data-act'), el, e).catch((err) => console.error('[editor]', err));
  }

  function onKeyDownField(e) {
    if (e.key === 'Enter' && e.target?.id === 'variant-new-match') {
      e.preventDefault();
      ed.beginGesture();
      ctx.sections.addMatch(e.target.value);
    }
  }

  function onPointerDown(e) {
    const row = e.target?.closest?.('.seq-step');
    if (!row || e.target.closest('button, input, select, textarea')) return;
    const list = row.parentElement;
    const items = [...list.querySelectorAll('.seq-step')];
    const from = items.indexOf(row);
    pressToDrag(e, {
      threshold: 4,
      start: (ev) => startSort({
        items, fromIndex: from, event: ev, layout: 'list', container: list,
        onDrop: (a, b) => {
          ed.beginGesture();
          actions.moveSequenceStep(a, b);
        },
      }),
    });
  }

  function attach(el) {
    if (!el || attached.has(el)) return;
    attached.add(el);
    texts.attach(el);
    el.addEventListener('click', onClick);
    el.addEventListener('change', onField);
    el.addEventListener('input', onField);
    el.addEventListener('keydown', onKeyDownField);
    el.addEventListener('pointerdown', onPointerDown);
  }

  // Shortcut capture, sequence recording and position capture: capture phase, before anything else.
  function onCaptureKey(e) {
    if (!st.capturing) return;
    if (!ed.editorVisible()) {
      st.capturing = false;
      actions.stopPositionPolling();
      return;
    }
    if (!st.selected) return;
    e.preventDefault();
    e.stopPropagation();
    const key = eventToKey(e);
    if (actions.captureKey(e, key)) return;
    if (e.code === 'Escape') {
      st.capturing = false;
      render();
      return;
    }
    if (!key.keycode) return;
    ctx.keyInspector.captured(key);
  }

  function onShortcut(e) {
    if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey || st.capturing) return;
    const focus = d.doc()?.activeElement;
    if (isEditable(focus)) return;
    const k = e.key?.toLowerCase?.();
    if (k === 'z' && ed.editorVisible()) {
      e.preventDefault();
      ed.undoLastChange();
      return;
    }
    if ((k === 'c' || k === 'v') && st.panel && d.currentView() === 'view-dashboard' && st.zone === 'keys' && ed.selectedKey() != null) {
      if (k === 'c' && String(d.doc()?.getSelection?.() ?? '') !== '') return;
      e.preventDefault();
      ed.beginGesture();
      if (k === 'c') edit.copyKeys();
      else edit.pasteKeys();
    }
  }

  // --- module operations

  let inited = false;
  function init() {
    if (inited) return;
    inited = true;
    ed.hooks.render = render;
    ed.hooks.renderKeyGrid = () => { if (panelMode()) onPanelRender?.(); };
    attach(body());
    const doc = d.doc();
    doc?.addEventListener('keydown', onCaptureKey, true);
    doc?.addEventListener('keydown', onShortcut);
    store.subscribe(() => {
      const changed = seen.count !== store.profiles.length || seen.active !== store.activeProfileIdx || seen.page !== store.pageIdx;
      seen.count = store.profiles.length;
      seen.active = store.activeProfileIdx;
      seen.page = store.pageIdx;
      if (changed && ed.editorShown()) render();
    });
    icons.onIconsChanged?.(onceAFrame(() => {
      if (!ed.editorShown()) return;
      if (panelMode()) {
        onPanelRender?.();
        return;
      }
      const root = body();
      const drawn = root?.querySelectorAll('canvas[data-profile-screen]').length ?? 0;
      const want = store.profiles.filter((p, i) => d.profileScreenIcon?.(p, i)).length;
      if (drawn !== want) renderFull();
      else d.drawProfileIcons?.(root, store.profiles);
    }));
    macros.onMacrosLoaded?.(() => { if (ed.editorShown() && st.selected) render(); });
    plugins.whenPluginsLoaded?.(() => { if (ed.editorShown()) render(); });
    variants.onVariantsChange?.((kind) => { if (kind === 'applied' && ed.editorShown()) render(); });
    try {
      d.bridge()?.recorder?.onState?.((s) => {
        Promise.resolve().then(() => macros.onRecorderState?.(s)).catch((err) => console.error('Grabación:', err));
      });
    } catch (err) {
      console.error('Grabación:', err);
    }
    client.onDeviceEvent?.('disconnected', () => ctx.sections.onDisconnected());
    ed.onUndoChange(updateUndoButtons);
  }

  function openTarget(target = {}) {
    texts.commit();
    st.editingProfile = Number.isInteger(target.profile) ? target.profile : store.activeProfileIdx;
    st.variantId = null;
    if (target.section === 'library') st.libraryOpen = true;
    renderFull();
    if (target.section === 'pages') {
      const h = body()?.querySelector('#pm-pages');
      h?.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
      const list = body()?.querySelector('.pm-pages');
      if (list) {
        list.classList.remove('flash');
        void list.offsetWidth;
        list.classList.add('flash');
      }
    }
  }

  function openPanel(panel, zone, selection, { onRender } = {}) {
    texts.commit();
    attach(panel);
    if (st.panel !== panel || st.zone !== zone) panel.innerHTML = '';
    st.panel = panel;
    st.zone = zone;
    onPanelRender = onRender ?? null;
    st.editingProfile = store.activeProfileIdx;
    st.variantId = null;
    applySelection(selection);
    render();
  }

  function selectInPanel(selection) {
    if (!st.panel) return;
    texts.commit();
    applySelection(selection);
    render();
  }

  function closePanel() {
    texts.commit();
    actions.stopPositionPolling();
    st.capturing = false;
    st.layer = 'normal';
    st.panel = null;
    st.zone = null;
    onPanelRender = null;
  }

  function panelBack() {
    if (!st.panel || !st.panelNav) return false;
    texts.commit();
    st.panelNav = null;
    st.navDir = 'back';
    st.capturing = false;
    render();
    return true;
  }

  ctx.labelSlot = (key) => labelSlotOf(key, st.layer);

  // Another device in use, or none: a rename typed for the previous one and a capture under way end here.
  function deviceChanged() {
    rename.pending = null;
    st.capturing = false;
    actions.stopPositionPolling();
  }

  return {
    init,
    render,
    openTarget,
    openPanel,
    selectInPanel,
    closePanel,
    deviceChanged,
    panelBack,
    toggleMultiKey,
    renderPanel: () => renderPanel(),
    reorderKeys: (from, to) => edit.reorderKeys(from, to),
    panelSelection: () => (st.panel ? (st.selected?.kind === 'key' ? { key: st.selected.index } : st.selected?.kind === 'rotary' ? { rotary: st.selected.slot } : null) : null),
    panelMultiKeys: () => (st.panel ? [...st.multiKeys] : []),
    panelLayer: () => (st.panel ? st.layer : null),
    panelVariant: () => (st.panel ? ed.editedVariant() : null),
    commitRename,
    editorState: ed,
    recordingScreens: ctx.recordingKeys.screens,
    keyEdit: edit,
    keyActions: actions,
    loadArchive: (...a) => d.archive?.loadArchive?.(...a),
    pruneUnusedMacros: (...a) => macros.pruneUnusedMacros?.(...a),
    syncAllMacrosToDevice: (...a) => macros.syncAllMacrosToDevice?.(...a),
    syncMacroStore: (...a) => macros.syncMacroStore?.(...a),
  };
}
