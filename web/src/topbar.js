// The top bar's profile strip on the home view (one tab per profile of the connected device, the active tab
// with its page dots) and the filming-mode tag.
import { findProfileIcon, drawProfileScreen } from './key-screen.js';
import { drawIconPreview } from './oled-bitmap.js';
import { deviceWords } from './features.js';
import { icon } from './icons.js';
import { escapeHtml } from './kit.js';
import { onceAFrame } from './progress.js';

// options: state (store and its operations), client, sync, icons, toast, requireDevice, doc, win.
export function createTopBar(options) {
  const { state, client, sync, icons, toast, requireDevice } = options;
  const store = state.store;
  const doc = options.doc ?? (() => globalThis.document);

  let strip = null;
  let signature = '';

  function profileScreenIcon(profile, index) {
    const cached = icons.profileIconOf(index);
    if (cached) return cached;
    if (profile && findProfileIcon(profile.name ?? '') >= 0) return drawProfileScreen(profile.name ?? '');
    return null;
  }

  function drawProfileIcons(container, profiles) {
    if (!container?.querySelectorAll) return;
    for (const canvas of container.querySelectorAll('canvas[data-profile-screen]')) {
      const index = Number(canvas.getAttribute('data-profile-screen'));
      const picture = profileScreenIcon(profiles?.[index], index);
      if (picture && canvas.getContext?.('2d')) drawIconPreview(picture, canvas, { zoom: 1, grid: false });
    }
  }

  // Names of the other profiles give way first; when even that does not fit, the strip scrolls and keeps the
  // active tab in sight.
  function fitProfileStrip() {
    if (!strip || strip.classList.contains('hidden')) return;
    strip.classList.remove('compact');
    if (strip.scrollWidth > strip.clientWidth + 1) strip.classList.add('compact');
    const on = strip.querySelector('.strip-tab.on');
    if (!on || strip.scrollWidth <= strip.clientWidth + 1) return;
    const left = on.offsetLeft - strip.offsetLeft;
    if (left < strip.scrollLeft) strip.scrollLeft = left;
    else if (left + on.offsetWidth > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = left + on.offsetWidth - strip.clientWidth;
  }

  // The mouse wheel over a strip that scrolls moves it sideways.
  function onWheel(e) {
    if (!strip || strip.scrollWidth <= strip.clientWidth + 1 || !e.deltaY || e.deltaX) return;
    e.preventDefault();
    strip.scrollLeft += e.deltaY;
  }

  // The tab at a place is made again only when its markup changes; the tabs are kept while the strip is empty, so
  // a device that comes back with the same profiles gets the same tabs.
  const tabs = [];
  function tab(i, markup) {
    if (tabs[i]?.markup !== markup) {
      const holder = doc().createElement('div');
      holder.innerHTML = markup;
      tabs[i] = { markup, el: holder.firstElementChild };
    }
    return tabs[i].el;
  }

  function renderProfileStrip() {
    const tag = doc()?.getElementById('rodaje-tag');
    if (tag) tag.classList.toggle('hidden', !(store.rodajeActivo && store.rodajeUi?.verEtiqueta !== false));
    if (!strip) return;
    const profiles = store.connected ? store.profiles ?? [] : [];
    const active = store.activeProfileIdx;
    const activeProfile = profiles[active] ?? null;
    const pageCount = activeProfile ? state.pageCountOf(activeProfile) : 1;
    const paged = state.pagesSupported();
    const sig = JSON.stringify([
      profiles.map((p, i) => [p?.name ?? '', !!icons.profileIconOf(i), !!profileScreenIcon(p, i)]),
      active, store.pageIdx, pageCount, paged,
    ]);
    if (sig === signature) {
      drawProfileIcons(strip, profiles);
      return;
    }
    signature = sig;
    const shown = profiles.map((profile, i) => {
      const on = i === active;
      const name = String(profile?.name ?? '');
      const count = state.pageCountOf(profile);
      const many = paged && count > 1;
      const tip = on ? `${name} · perfil activo${many ? ' (pulsa para pasar de página)' : ''}` : `Cambiar el teclado a ${name}`;
      const style = state.profileStyle(i);
      const tile = profileScreenIcon(profile, i)
        ? `<span class="strip-icon is-oled"><canvas data-profile-screen="${i}" width="72" height="40"></canvas></span>`
        : `<span class="strip-icon" style="--accent:${style.accent}">${icon(style.icon, 14)}</span>`;
      let dots = '';
      if (on && many) {
        const current = Math.min(store.pageIdx, count - 1);
        dots = '<span class="strip-dots">' + Array.from({ length: count }, (_, g) => {
          const cur = g === current;
          return `<span class="strip-dot${cur ? ' on' : ''}" role="button" data-page="${g}" ` +
            `data-tip="Página ${g + 1} de ${count}" aria-label="Página ${g + 1}"${cur ? ' aria-current="true"' : ''}></span>`;
        }).join('') + '</span>';
      }
      return tab(i, `<button type="button" class="strip-tab${on ? ' on' : ''}" role="tab" aria-selected="${on}" data-profile="${i}" ` +
        `data-tip="${escapeHtml(tip)}">${tile}<span class="strip-name">${escapeHtml(name)}</span>${dots}</button>`);
    });
    if (shown.length !== strip.children.length || shown.some((el, i) => strip.children[i] !== el)) strip.replaceChildren(...shown);
    drawProfileIcons(strip, profiles);
    fitProfileStrip();
  }

  async function goToPage(page) {
    if (page === store.pageIdx || !requireDevice()) return;
    try {
      await sync.selectPage(page);
      Promise.resolve(icons.loadProfileIcons(store.activeProfileIdx)).catch(() => {});
    } catch (err) {
      toast(`No he podido cambiar de página: ${err?.message ?? err}`, 'error');
    }
  }

  async function onClick(e) {
    const target = e.target;
    const dot = target?.closest?.('.strip-dot');
    if (dot) {
      e.stopPropagation();
      await goToPage(Number(dot.getAttribute('data-page')));
      return;
    }
    const tab = target?.closest?.('.strip-tab');
    if (!tab) return;
    const index = Number(tab.getAttribute('data-profile'));
    if (index === store.activeProfileIdx) {
      const count = state.pageCountOf(store.profiles[index]);
      if (state.pagesSupported() && count > 1) await goToPage((Math.min(store.pageIdx, count - 1) + 1) % count);
      return;
    }
    if (!requireDevice()) return;
    try {
      await client.setProfile(index);
      sync.applyContext(index, 0, state.pageCountOf(store.profiles[index]));
      Promise.resolve(icons.loadProfileIcons(index)).catch(() => {});
    } catch {
      toast(`${deviceWords(store.deviceInfo).El} no confirmó el cambio de perfil`, 'error');
    }
  }

  let started = false;
  function initTopBar() {
    if (started) return;
    started = true;
    strip = doc()?.getElementById('profile-strip') ?? null;
    strip?.addEventListener('click', (e) => {
      onClick(e);
    });
    strip?.addEventListener('wheel', onWheel, { passive: false });
    store.subscribe(renderProfileStrip);
    icons.onIconsChanged(onceAFrame(() => renderProfileStrip()));
    doc()?.defaultView?.addEventListener('resize', fitProfileStrip);
    renderProfileStrip();
  }

  return { initTopBar, fitProfileStrip, renderProfileStrip, profileScreenIcon, drawProfileIcons };
}

// The update badge of the top bar ("btn-update"): shown while a new version downloads or waits to be
// installed (never in filming mode); a click on a downloaded version asks, then installs it.
// options: updater (updater.js), store, hostHasFeature(name), confirm(opts), doc.
export function createUpdateBadge(options) {
  const u = options.updater;
  const store = options.store;
  const platformHas = options.hostHasFeature ?? (() => true);
  const doc = options.doc ?? (() => globalThis.document);

  function renderUpdateBadge() {
    if (!platformHas('appUpdate')) return;
    const badge = doc()?.getElementById('btn-update');
    if (!badge) return;
    const m = u.updaterMirror;
    const show = !store.rodajeActivo && (m.status === 'downloading' || m.status === 'downloaded');
    badge.classList.toggle('hidden', !show);
    if (!show) return;
    badge.classList.toggle('ready', m.status === 'downloaded');
    const label = badge.querySelector('.update-label');
    if (m.status === 'downloading') {
      if (label) label.textContent = `Descargando ${m.percent}%`;
      badge.dataset.tip = `Bajando Teko ${m.newVersion}`;
    } else {
      if (label) label.textContent = `Actualizar a ${m.newVersion}`;
      badge.dataset.tip = `Teko ${m.newVersion} descargada. Se instalará sola en cuanto se guarden los cambios en la Flash; haz clic para instalarla ahora`;
    }
  }

  let started = null;
  // Answers once the mirror has its first state.
  function initUpdateBadge() {
    if (started) return started;
    doc()?.getElementById('btn-update')?.addEventListener('click', async () => {
      const m = u.updaterMirror;
      if (m.status !== 'downloaded') return;
      const ok = await options.confirm({
        titulo: `¿Instalar Teko ${m.newVersion}?`,
        mensaje: 'La app se cerrará y volverá a abrirse sola.',
        aceptar: 'Instalar',
      });
      if (ok) await u.installUpdate();
    });
    u.onUpdaterMirror(renderUpdateBadge);
    store.subscribe(renderUpdateBadge);
    started = u.startUpdaterMirror();
    renderUpdateBadge();
    return started;
  }

  return { initUpdateBadge, renderUpdateBadge };
}
