// The per-application variant section of the profile page with its card, the inspectors' override notes and
// "Volver al valor base", and the list of deactivated profiles kept compressed on the keyboard.

import { escapeHtml } from '../kit.js';
import { icon } from '../icons.js';
import { deviceWords, isWheel } from '../features.js';
import { keySlotOf, labelSlotOf, rotarySlotOf } from '../profile-model.js';
import { describeKey, describeRotary } from '../keycodes.js';
import { JOB, REFUSED, UNHELD } from '../device-jobs.js';

export const ALREADY_LISTED_TEXT = 'Esa aplicación ya está en la lista';

// A size in the archive line: at least 1 KB.
export function archiveSize(bytes) {
  return `${Math.max(1, Math.round((Number(bytes) || 0) / 1024))} KB`;
}

// The variant name taken from a process: its name without a trailing ".exe".
export function variantNameOf(process) {
  return process ? process.replace(/\.exe$/i, '') : 'Variación';
}

export function createVariantSections(ctx) {
  const { deps, ed } = ctx;
  const { variants, state } = deps;
  const archive = deps.archive ?? {};
  // Archiving a profile, bringing one back and discarding one each write the keyboard at length: jobs.
  const jobs = deps.jobs ?? UNHELD;
  const store = state.store;
  const st = ed.st;
  const toast = deps.toast;
  const words = () => deviceWords(store.deviceInfo);
  const can = deps.hostHasFeature ?? (() => true);
  const texts = deps.texts ?? null;

  // --- variant section of the profile page

  function variantSection() {
    if (isWheel(store.deviceInfo)) return '';
    const profile = ed.editedProfile();
    const page = ed.editedPage();
    const list = variants.variantsOf?.(st.editingProfile, page) ?? [];
    const paged = state.pagesSupported() && state.pageCountOf(profile) > 1;
    let out = `<h3 class="pm-heading">Según la app${paged ? ` · página ${page + 1}` : ''}</h3><div class="pm-rows">`;
    for (const v of list) {
      const n = variants.overrideCount?.(v) ?? 0;
      const apps = v.matches?.length ? v.matches.join(', ') : 'sin apps';
      const applied = variants.isVariantApplied?.(v.id) ? ' · aplicada ahora' : '';
      out += `<button type="button" class="pm-row${st.variantId === v.id ? ' on' : ''}" data-act="pick-variant" data-id="${escapeHtml(v.id)}"><span><b>${escapeHtml(v.name)}</b><small>${n} cambios · ${escapeHtml(apps)}${applied}</small></span></button>`;
    }
    out += `<button type="button" class="pm-row" data-act="new-variant"${can('autoProfile') ? '' : ' disabled'}>${icon('plus', 16)}<span><b>Nueva variación</b></span></button></div>`;
    out += '<p class="note">Una variación cambia un par de teclas de este perfil cuando tienes delante una app concreta. Lo que cambia se edita en el Inicio, eligiéndola arriba del panel.</p>';
    const v = ed.editedVariant();
    if (v) out += variantCard(v, profile);
    return out;
  }

  function variantCard(v, profile) {
    const n = variants.overrideCount?.(v) ?? 0;
    const applied = variants.isVariantApplied?.(v.id);
    const chips = v.matches?.length
      ? v.matches.map((m) => `<span class="chip">${escapeHtml(m)}<button type="button" data-act="del-match" data-match="${escapeHtml(m)}" title="Quitar">×</button></span>`).join('')
      : '<p class="note">Todavía ninguna: la variación no se aplicará sola.</p>';
    const fields = [['any', 'Programa o título'], ['process', 'Solo programa'], ['title', 'Solo título']]
      .map(([value, label]) => `<option value="${value}"${(v.field ?? 'any') === value ? ' selected' : ''}>${label}</option>`).join('');
    return `<div class="card variant-card"><div class="card-head"><b>Variación de ${escapeHtml(profile?.name ?? '')}</b>`
      + '<span class="desk-badge" title="Las variaciones por aplicación las pone la app Teko al ver qué ventana tienes delante: sin ella abierta, el teclado usa el perfil base.">PC</span>'
      + `<span class="tag">${applied ? 'Aplicada ahora' : `${n} cambios`}</span></div>`
      + `<label class="field-label">Nombre</label><input type="text" data-act="variant-name" value="${escapeHtml(v.name)}">`
      + `<label class="field-label">Comparar contra</label><select data-act="variant-field">${fields}</select>`
      + `<label class="field-label">Se aplica con estas aplicaciones</label><div class="chips">${chips}</div>`
      + '<div class="row"><input type="text" id="variant-new-match" data-act="variant-new-match" placeholder="p. ej. notepad"><button type="button" data-act="add-match">Añadir</button><button type="button" data-act="add-match-current">La app de delante</button></div>'
      + '<p class="note">Estás editando <b>solo las diferencias</b>: lo que cambies aquí se guarda como excepción de este perfil para esas apps, y todo lo demás lo sigue mandando el perfil base. Las teclas y mandos redefinidos salen marcados abajo.'
      + `${n === 0 ? ' Todavía no hay ninguna diferencia: cambia una tecla para empezar.' : ''}</p>`
      + '<button type="button" class="danger" data-act="del-variant">Eliminar variación</button></div>';
  }

  // --- override notes of the inspectors

  function overrideNote(kind) {
    const v = ed.editedVariant();
    if (!v) return '';
    const page = ed.pageModel();
    if (kind === 'key') {
      const key = ed.selectedKey();
      if (key == null) return '';
      const ks = keySlotOf(key, st.layer);
      const ls = labelSlotOf(key, st.layer);
      const over = variants.variantOverride(v, 'keys', ks) != null || (ls >= 0 && variants.variantOverride(v, 'labels', ls) != null);
      if (!over) return `<p class="note override">Editando ${escapeHtml(v.name)}: lo que cambies aquí solo valdrá con esa app</p>`;
      const base = page?.keys?.[ks] ?? { modifier: 0, keycode: 0 };
      return `<p class="note override">Cambiada en ${escapeHtml(v.name)} · el perfil base hace ${escapeHtml(describeKey(base.modifier, base.keycode))} <button type="button" data-act="clear-override">Volver al valor base</button></p>`;
    }
    const slot = ed.selectedSlot();
    if (slot == null) return '';
    const rs = rotarySlotOf(slot, st.layer);
    if (variants.variantOverride(v, 'rotary', rs) == null) return `<p class="note override">Editando ${escapeHtml(v.name)}: solo valdrá con esa app</p>`;
    const base = page?.rotary?.[rs];
    const desc = deps.macros.describeRotaryAction?.(base) ?? describeRotary(base);
    return `<p class="note override">Cambiado en ${escapeHtml(v.name)} · el perfil base hace ${escapeHtml(desc)} <button type="button" data-act="clear-override">Volver al valor base</button></p>`;
  }

  async function clearOverride() {
    const v = ed.editedVariant();
    if (!v) return;
    const removed = [];
    if (st.selected?.kind === 'key') {
      const key = st.selected.index;
      removed.push(['keys', keySlotOf(key, st.layer)]);
      const ls = labelSlotOf(key, st.layer);
      if (ls >= 0) removed.push(['labels', ls]);
    } else if (st.selected?.kind === 'rotary') {
      removed.push(['rotary', rotarySlotOf(st.selected.slot, st.layer)]);
    }
    for (const [kind, slot] of removed) variants.removeVariantOverride(v.id, kind, slot);
    if (variants.isVariantApplied?.(v.id)) {
      try {
        for (const [kind, slot] of removed) await variants.restoreVariantSlot(v.id, kind, slot);
      } catch {
        toast(`${words().El} no confirmó la vuelta al valor base`, 'error');
      }
    }
    if (st.selected?.kind === 'key') st.tab = ctx.keyInspector.kindNow() ?? 'shortcut';
    ed.hooks.render();
  }

  // --- variant actions

  async function newVariant() {
    let process = null;
    try {
      const app = await ctx.edit.foregroundApp();
      process = app?.process ? String(app.process).toLowerCase() : null;
    } catch {
      process = null;
    }
    const v = variants.createVariant(st.editingProfile, {
      page: ed.editedPage(), name: variantNameOf(process), matches: process ? [process] : [], field: 'any',
    });
    if (!v) return;
    st.variantId = v.id;
    st.selected = null;
    ed.hooks.render();
    toast(process ? `Variación creada para "${process}"` : 'Variación creada: indícale a qué app se aplica');
  }

  function addMatch(text) {
    const v = ed.editedVariant();
    const t = String(text ?? '').trim();
    if (!v || !t) return;
    if (v.matches?.includes(t.toLowerCase())) {
      toast(ALREADY_LISTED_TEXT, 'info');
      return;
    }
    variants.addVariantMatch(v.id, t);
    ed.hooks.render();
    const field = deps.doc()?.getElementById('variant-new-match');
    if (field) {
      field.value = '';
      field.focus?.();
    }
  }

  async function addCurrentMatch() {
    const v = ed.editedVariant();
    if (!v) return;
    let app;
    try {
      app = await ctx.edit.foregroundApp();
    } catch {
      toast('El detector de aplicaciones no está disponible', 'error');
      return;
    }
    const process = app?.process ? String(app.process).toLowerCase() : '';
    if (!process) {
      toast('Aún no se ha detectado ninguna ventana', 'error');
      return;
    }
    if (v.matches?.includes(process)) {
      toast(ALREADY_LISTED_TEXT, 'info');
      return;
    }
    variants.addVariantMatch(v.id, process);
    ed.hooks.render();
  }

  async function deleteVariant() {
    const v = ed.editedVariant();
    if (!v) return;
    const n = variants.overrideCount?.(v) ?? 0;
    const ok = await deps.confirm({ titulo: `¿Borrar la variación «${v.name}»?`, mensaje: `Se van sus ${n} cambios. El perfil base no se toca.`, aceptar: 'Borrar', peligro: true });
    if (!ok) return;
    await variants.deleteVariant(v.id);
    st.variantId = null;
    st.selected = null;
    ed.hooks.render();
    toast('Variación eliminada');
  }

  // --- deactivated profiles

  function startArchiveRead() {
    if (st.archiveLoading || st.archiveError) return;
    st.archiveLoading = true;
    Promise.resolve().then(() => archive.loadArchive())
      .then(() => archive.readArchiveUsage?.())
      .then((usage) => { st.archiveUsage = usage ?? null; }, (err) => { st.archiveError = err?.message ?? String(err); })
      .finally(() => {
        st.archiveLoading = false;
        ed.hooks.render();
      });
  }

  function readUsage() {
    Promise.resolve().then(() => archive.readArchiveUsage?.())
      .then((usage) => { st.archiveUsage = usage ?? null; ed.hooks.render(); }, () => {});
  }

  function archiveSection(full) {
    if (!archive.archiveAvailable?.() || store.rodajeActivo) return '';
    let out = '<h3 class="pm-heading">Desactivados</h3>';
    const list = archive.archivedProfiles?.() ?? null;
    if (st.archiveError) return `${out}<p class="note error">No se pudo leer: ${escapeHtml(st.archiveError)}</p>`;
    if (!list) {
      startArchiveRead();
      return `${out}<p class="note">Leyendo…</p>`;
    }
    out += '<div class="pm-rows">';
    for (const a of list) {
      const pages = a.data?.pages?.length ?? 1;
      out += `<div class="pm-row archived"><span><b>${escapeHtml(a.name)}</b><small>${pages === 1 ? '1 página' : `${pages} páginas`}</small></span>`
        + `<button type="button" data-act="arch-activate" data-uid="${escapeHtml(a.uid)}" title="${full ? 'Desactiva otro perfil antes' : 'Volver a ponerlo en el teclado'}"${st.busy || full ? ' disabled' : ''}>Activar</button>`
        + `<button type="button" class="icon-btn" data-act="arch-discard" data-uid="${escapeHtml(a.uid)}" title="Eliminar para siempre"${st.busy ? ' disabled' : ''}>${icon('trash', 15)}</button></div>`;
    }
    if (!list.length) out += '<p class="note">Ninguno. Desactiva un perfil para guardarlo comprimido en el teclado.</p>';
    out += '</div>';
    if (st.archiveUsage) out += `<p class="note">Archivo del teclado: ${archiveSize(st.archiveUsage.used)} de ${archiveSize(st.archiveUsage.max)}</p>`;
    return out;
  }

  async function busyRun(op) {
    if (st.busy) return;
    ctx.commitRename();
    st.busy = true;
    ed.hooks.render();
    try {
      await op();
    } finally {
      st.busy = false;
      ed.hooks.render();
    }
  }

  const findArchived = (uid) => (archive.archivedProfiles?.() ?? []).find((a) => String(a.uid) === String(uid));

  function deactivate() {
    return busyRun(async () => {
      if (!store.connected) {
        toast('Teclado no conectado', 'error');
        return;
      }
      if (jobs.refuse()) return;
      const profile = ed.editedProfile();
      const index = st.editingProfile;
      const ok = await deps.confirm({
        titulo: `¿Desactivar «${profile?.name ?? ''}» ${words().del}?`,
        mensaje: `Se guarda comprimido ${words().en}, tal cual está, y deja de estar entre los perfiles activos. Podrás activarlo cuando quieras, también desde otro PC.\n\nLas variaciones por aplicación de este perfil no se conservan.`,
        aceptar: 'Desactivar',
        premise: () => ctx.profileGone(index, profile),
      });
      if (!ok) return;
      try {
        if ((await jobs.run(JOB.archive, () => archive.archiveProfile(index, () => {}))) === REFUSED) return;
        st.editingProfile = Math.min(st.editingProfile, store.profiles.length - 1);
        st.variantId = null;
        st.selected = null;
        readUsage();
        toast('Perfil desactivado');
      } catch (err) {
        toast(`No se pudo desactivar: ${err?.message ?? err}`, 'error');
      }
    });
  }

  function activate(uid) {
    return busyRun(async () => {
      if (!store.connected) {
        toast('Teclado no conectado', 'error');
        return;
      }
      try {
        const index = await jobs.run(JOB.unarchive, () => archive.restoreProfile(uid, () => {}));
        if (index === REFUSED) return;
        if (Number.isInteger(index)) st.editingProfile = index;
        st.variantId = null;
        st.selected = null;
        readUsage();
        toast('Perfil activado');
      } catch (err) {
        toast(`No se pudo activar: ${err?.message ?? err}`, 'error');
      }
    });
  }

  function discard(uid) {
    return busyRun(async () => {
      if (!store.connected) {
        toast('Teclado no conectado', 'error');
        return;
      }
      if (jobs.refuse()) return;
      const a = findArchived(uid);
      const ok = await deps.confirm({
        titulo: `¿Eliminar «${a?.name ?? ''}» para siempre?`,
        mensaje: `Es un perfil desactivado ${words().del}: se va con sus atajos, mandos e iconos y no hay forma de recuperarlo.`,
        aceptar: 'Eliminar',
        peligro: true,
        premise: () => (findArchived(uid) ? null : `«${a?.name ?? ''}» ya no está entre los desactivados`),
      });
      if (!ok) return;
      try {
        if ((await jobs.run(JOB.discardArchived, () => archive.discardArchived(uid))) === REFUSED) return;
        readUsage();
        toast('Perfil eliminado');
      } catch (err) {
        toast(`No se pudo eliminar: ${err?.message ?? err}`, 'error');
      }
    });
  }

  function onDisconnected() {
    st.archiveError = null;
    st.archiveUsage = null;
  }

  async function handle(act, el, event) {
    const data = (n) => el?.getAttribute?.(`data-${n}`);
    switch (act) {
      case 'pick-variant':
        st.variantId = st.variantId === data('id') ? null : data('id');
        ed.hooks.render();
        return true;
      case 'new-variant': await newVariant(); return true;
      case 'panel-variant':
        st.variantId = el.value || null;
        st.panelNav = null;
        ed.hooks.render();
        return true;
      case 'variant-name': {
        const v = ed.editedVariant();
        if (!v) return true;
        // The name is written on leaving the field, on Enter, or before another control acts.
        const write = (text) => {
          variants.updateVariant(v.id, { name: String(text).trim() });
          ed.hooks.render();
        };
        if (event?.type === 'change') {
          texts?.drop('variant-name');
          write(el.value);
        } else texts?.hold('variant-name', el, write);
        return true;
      }
      case 'variant-field': {
        const v = ed.editedVariant();
        if (v) variants.updateVariant(v.id, { field: el.value });
        return true;
      }
      case 'add-match': addMatch(deps.doc()?.getElementById('variant-new-match')?.value); return true;
      case 'variant-new-match': return true;
      case 'add-match-current': await addCurrentMatch(); return true;
      case 'del-match': {
        const v = ed.editedVariant();
        if (v) variants.removeVariantMatch(v.id, data('match'));
        ed.hooks.render();
        return true;
      }
      case 'del-variant': await deleteVariant(); return true;
      case 'clear-override': await clearOverride(); return true;
      case 'profile-archive': await deactivate(); return true;
      case 'arch-activate': await activate(data('uid')); return true;
      case 'arch-discard': await discard(data('uid')); return true;
      default: return false;
    }
  }

  return { variantSection, overrideNote, archiveSection, handle, addMatch, onDisconnected, busyRun };
}
