// The settings view's application card: the installed version, the updater's status, a check and the
// install of a downloaded version. The settings view hands it its container ("settings-app") through
// `init(el)` and redraws it with `render()`.

export const APP_UPDATE_DESC = 'Se comprueba al arrancar y cada seis horas. Las versiones nuevas se descargan e instalan solas: la app se cierra un momento y vuelve a abrirse sola. Si hay cambios sin guardar en la Flash del teclado, espera a que se guarden.';

const ic = (name, size) => `<span data-icon="${name}" data-icon-size="${size}"></span>`;

export function appCardMarkup() {
  return `
    <div class="s-card-head"><span class="s-card-icon">${ic('download', 16)}</span><h3 class="s-card-title">Aplicación</h3></div>
    <dl class="s-info-list">
      <dt>Versión instalada</dt><dd id="app-version">—</dd>
      <dt>Actualizaciones</dt><dd id="app-update-status" role="status">—</dd>
    </dl>
    <div class="s-actions">
      <button id="btn-check-update" class="s-btn" type="button">${ic('refresh', 14)}<span>Buscar actualizaciones</span></button>
      <button id="btn-install-update" class="s-btn primary hidden" type="button">Instalar y reiniciar</button>
    </div>
    <p id="app-update-desc" class="s-card-text"></p>`;
}

// deps: updater (updater.js), hostHasFeature(name), toast(text, kind, ms), fillIcons(root).
export function createAppCard(deps) {
  const u = deps.updater;
  const platformHas = deps.hostHasFeature ?? (() => true);
  const toast = deps.toast;
  let root = null;
  const $ = (id) => root?.querySelector?.(`#${id}`) ?? null;

  function renderAppCard() {
    if (!platformHas('appUpdate')) return;
    const version = $('app-version');
    const status = $('app-update-status');
    const install = $('btn-install-update');
    if (!version || !status || !install) return;
    const m = u.updaterMirror;
    version.textContent = m.version ? String(m.version) : '—';
    status.textContent = u.updateStatusText();
    status.style.color = m.status === 'error' ? 'var(--danger)' : '';
    status.style.overflowWrap = 'anywhere';
    install.classList.toggle('hidden', m.status !== 'downloaded');
  }

  let started = false;
  function initAppCard(el) {
    if (!el || started) return;
    started = true;
    root = el;
    el.innerHTML = appCardMarkup();
    deps.fillIcons?.(el);
    $('app-update-desc').textContent = APP_UPDATE_DESC;
    $('btn-check-update').addEventListener('click', () => {
      if (u.updaterMirror.status === 'dev') {
        toast('En modo desarrollo no hay actualizaciones que buscar', 'info');
        return;
      }
      Promise.resolve().then(() => u.checkForUpdate()).catch(() => {});
      toast('Buscando actualizaciones…', 'info');
    });
    $('btn-install-update').addEventListener('click', () => {
      Promise.resolve().then(() => u.installUpdate()).catch(() => {});
    });
    u.onUpdaterMirror(renderAppCard);
    // The status names what holds a downloaded version, a firmware update among them.
    u.onFirmwareState?.(renderAppCard);
    renderAppCard();
  }

  return { init: initAppCard, render: renderAppCard, initAppCard, renderAppCard };
}
