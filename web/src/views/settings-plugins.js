// The "Complementos" card of the settings view: the installed plugins with their switches and uninstall
// buttons, install and open-folder buttons, and one settings card per usable plugin with its fields and
// its test. Every text of a plugin summary goes through escapeHtml, attributes included.
//
// createPluginsPane(deps) answers { init(card), render() }. deps:
//   bridge()      window.dalu (its `plugins` member)
//   catalog       the plugin catalog (plugins.js): refreshPluginCatalog, onPluginCatalogChange, allPlugins,
//                 usablePlugins, findPlugin
//   ui            { toast(text, kind, ms), confirm(opts), escapeHtml(text), icon(name, size), appMark(tip) }
//   hostHasFeature(name)

const APP_TIP = 'Los complementos los ejecuta la app Teko en el PC: sin ella abierta no hacen nada.';

export function createPluginsPane(deps) {
  const { catalog, ui } = deps;
  const esc = ui.escapeHtml;
  const plugins = () => deps.bridge()?.plugins;
  const featureOn = () => deps.hostHasFeature?.('plugins') ?? true;
  // Sends a call now without waiting for its reply; its failure is not shown.
  const fire = (call) => {
    try {
      Promise.resolve(call()).catch(() => {});
    } catch {
      // not shown
    }
  };
  let card = null;
  let list = null;
  let host = null;
  let installBtn = null;

  function cardMarkup() {
    return `<div class="settings-card-head"><span class="settings-card-icon">${ui.icon('plug', 16)}</span>`
      + `<h3 class="settings-card-title">Complementos</h3>${ui.appMark?.(APP_TIP) ?? ''}</div>`
      + '<div class="settings-card-body">'
      + '<p class="setting-desc">Amplían el teclado para que pueda controlar cosas que Teko no conoce de serie: una '
      + 'lámpara de la red, un programa concreto, lo que haga falta. Sus acciones aparecen luego en la pestaña '
      + '<em>Multimedia</em> de una tecla y en el tipo de acción de un mando.</p>'
      + '<div id="plugin-list"></div>'
      + '<div class="row-inline">'
      + `<button id="btn-plugin-install" class="primary-btn" type="button">${ui.icon('download', 16)}<span>Instalar complemento</span></button>`
      + `<button id="btn-plugin-folder" class="secondary-btn" type="button">${ui.icon('upload', 16)}<span>Abrir carpeta</span></button>`
      + '</div>'
      + '<p class="setting-desc">Un complemento se ejecuta dentro de Teko con tus mismos permisos: puede leer tus '
      + 'archivos, salir a internet y abrir programas. Instala solo los que vengan de un origen que conozcas.</p>'
      + '</div>';
  }

  function renderPluginList() {
    if (!list) return;
    const all = catalog.allPlugins();
    if (all.length === 0) {
      list.innerHTML = '<p class="plugin-empty">Todavía no hay ninguno instalado.</p>';
      return;
    }
    list.innerHTML = all.map((p) => {
      const broken = p.error != null;
      const id = esc(p.id);
      const sw = broken ? ''
        : `<button type="button" class="switch${p.enabled ? ' on' : ''}" data-act="plugin-enable" data-plugin="${id}" `
          + `title="${p.enabled ? 'Desactivar' : 'Activar'}"><span class="switch-knob"></span></button>`;
      const desc = broken ? `No se pudo cargar: ${esc(p.error)}` : esc(p.description);
      return `<div class="plugin-row${broken ? ' has-error' : ''}">`
        + `<span class="plugin-row-icon">${ui.icon(p.icon, 18)}</span>`
        + `<div class="plugin-row-text"><div class="plugin-row-name">${esc(p.name)} <b>${esc(p.version)}</b></div>`
        + `<div class="plugin-row-desc">${desc}</div></div>`
        + `<div class="plugin-row-actions">${sw}<button type="button" class="tool-btn small danger" data-act="plugin-remove" `
        + `data-plugin="${id}" title="Desinstalar">${ui.icon('trash', 14)}</button></div></div>`;
    }).join('');
  }

  function renderSettingsField(plugin, field) {
    const value = plugin.values?.[field.key];
    const data = `data-plugin="${esc(plugin.id)}" data-key="${esc(field.key)}"`;
    const hint = field.hint ? `<p class="setting-desc">${esc(field.hint)}</p>` : '';
    if (field.type === 'toggle') {
      return `<div class="row-inline"><button type="button" class="switch${value ? ' on' : ''}" data-act="plugin-toggle-field" ${data}>`
        + `<span class="switch-knob"></span></button><span class="switch-label">${esc(field.label)}</span></div>${hint}`;
    }
    const label = `<span class="field-label">${esc(field.label)}</span>`;
    if (field.type === 'select') {
      const current = value == null ? '' : String(value);
      const options = (field.options ?? []).map((o) => `<option value="${esc(o.value)}"${String(o.value) === current ? ' selected' : ''}>${esc(o.label)}</option>`).join('');
      return `<label class="field">${label}<select class="select-input" ${data}>${options}</select></label>${hint}`;
    }
    const type = field.type === 'number' ? 'number' : field.type === 'password' ? 'password' : 'text';
    const extra = type === 'password' ? ' autocomplete="off"' : '';
    return `<label class="field">${label}<input class="text-input" type="${type}" ${data} value="${esc(value ?? '')}" `
      + `placeholder="${esc(field.placeholder)}" spellcheck="false"${extra}></label>${hint}`;
  }

  function renderPluginSettingsCards() {
    if (!host) return;
    host.innerHTML = catalog.usablePlugins().filter((p) => p.settings && ((p.settings.fields ?? []).length > 0 || p.settings.hasTest)).map((p) => {
      const fields = (p.settings.fields ?? []).map((f) => renderSettingsField(p, f)).join('');
      const test = p.settings.hasTest
        ? `<div class="row-inline"><button type="button" class="secondary-btn" data-act="plugin-test" data-plugin="${esc(p.id)}">Probar</button>`
          + `<span id="plugin-status-${esc(p.id)}" class="setting-desc"></span></div>` : '';
      const desc = p.settings.description ? `<p class="setting-desc">${esc(p.settings.description)}</p>` : '';
      return `<div class="settings-card glass-panel"><div class="settings-card-head"><span class="settings-card-icon">${ui.icon(p.icon, 22)}</span>`
        + `<h3 class="settings-card-title">${esc(p.name)}</h3></div><div class="settings-card-body">${fields}${test}${desc}</div></div>`;
    }).join('');
  }

  function render() {
    if (!featureOn()) return;
    renderPluginList();
    renderPluginSettingsCards();
  }

  const controlValue = (c) => (c.classList.contains('switch') ? c.classList.contains('on')
    : c.type === 'number' ? Number(c.value) : c.value);

  async function testPluginSettings(id, button) {
    const values = {};
    for (const c of host.querySelectorAll('[data-plugin][data-key]')) {
      if (c.dataset.plugin === id) values[c.dataset.key] = controlValue(c);
    }
    fire(() => plugins().setSettings(id, values));
    const status = [...host.querySelectorAll('[id^="plugin-status-"]')].find((e) => e.id === `plugin-status-${id}`);
    if (status) status.textContent = 'Probando…';
    button.disabled = true;
    let reply;
    try {
      reply = await plugins().test(id, values);
    } catch (err) {
      reply = { ok: false, error: String(err?.message ?? err) };
    }
    button.disabled = false;
    const ok = reply?.ok === true;
    if (status) status.textContent = ok ? String(reply.detail ?? '') : `Sin respuesta (${reply?.error ?? ''})`;
    ui.toast(ok ? 'El complemento responde' : 'El complemento no responde', ok ? 'success' : 'error');
  }

  async function onInstall() {
    installBtn.disabled = true;
    let reply;
    try {
      reply = await plugins().install();
    } catch (err) {
      reply = { ok: false, error: String(err?.message ?? err) };
    } finally {
      installBtn.disabled = false;
    }
    if (reply?.canceled) return;
    if (!reply?.ok) {
      ui.toast(`No se pudo instalar: ${reply?.error ?? ''}`, 'error', 6000);
      return;
    }
    await catalog.refreshPluginCatalog();
    ui.toast(`Complemento «${reply.plugin?.name ?? ''}» instalado`, 'success');
  }

  async function onListClick(event) {
    const el = event.target.closest?.('[data-act]');
    if (!el || !list.contains(el)) return;
    const id = el.dataset.plugin;
    if (el.dataset.act === 'plugin-enable') {
      const p = catalog.findPlugin(id);
      try {
        await plugins().setEnabled(id, p ? !p.enabled : true);
      } catch {
        // not shown
      }
      await catalog.refreshPluginCatalog();
    } else if (el.dataset.act === 'plugin-remove') {
      const name = catalog.findPlugin(id)?.name ?? id;
      const accepted = await ui.confirm({
        titulo: `¿Desinstalar «${name}»?`,
        mensaje: 'Las teclas y mandos que lo usaran dejarán de hacer nada, pero conservarán su ajuste: si vuelves a instalarlo, volverán a funcionar.',
        aceptar: 'Desinstalar',
        peligro: true,
      });
      if (!accepted) return;
      let reply;
      try {
        reply = await plugins().uninstall(id);
      } catch (err) {
        reply = { ok: false, error: String(err?.message ?? err) };
      }
      if (!reply?.ok) {
        ui.toast(`No se pudo desinstalar: ${reply?.error ?? ''}`, 'error', 5000);
        return;
      }
      await catalog.refreshPluginCatalog();
      ui.toast('Complemento desinstalado', 'success');
    }
  }

  function onCardsChange(event) {
    const c = event.target;
    if (!c?.dataset?.plugin || c.dataset.key == null || c.classList.contains('switch')) return;
    const value = c.type === 'number' ? Number(c.value) : c.value;
    fire(() => plugins().setSettings(c.dataset.plugin, { [c.dataset.key]: value }));
  }

  function onCardsClick(event) {
    const el = event.target.closest?.('[data-act]');
    if (!el || !host.contains(el)) return;
    if (el.dataset.act === 'plugin-toggle-field') {
      const on = el.classList.toggle('on');
      fire(() => plugins().setSettings(el.dataset.plugin, { [el.dataset.key]: on }));
    } else if (el.dataset.act === 'plugin-test') {
      testPluginSettings(el.dataset.plugin, el);
    }
  }

  // Fills the card it is given and puts the per-plugin cards' host right after it.
  function init(target) {
    if (!target || !featureOn()) return;
    card = target;
    card.classList.add('settings-card', 'glass-panel');
    card.dataset.tint = 'pink';
    card.innerHTML = cardMarkup();
    list = card.querySelector('#plugin-list');
    installBtn = card.querySelector('#btn-plugin-install');
    const folderBtn = card.querySelector('#btn-plugin-folder');
    host = card.ownerDocument.createElement('div');
    host.id = 'plugin-settings-cards';
    host.className = 'settings-card-host';
    card.after(host);
    installBtn.addEventListener('click', () => onInstall());
    folderBtn.addEventListener('click', () => fire(() => plugins().openFolder()));
    list.addEventListener('click', (e) => onListClick(e));
    host.addEventListener('change', (e) => onCardsChange(e));
    host.addEventListener('click', (e) => onCardsClick(e));
    catalog.onPluginCatalogChange(render);
  }

  return { init, render, renderPluginList, renderPluginSettingsCards, renderSettingsField, testPluginSettings };
}
