// Automatic profile switching: rules tie programs to keyboard profiles. Each time the backend's watcher
// announces another window in front, the first rule whose text is found in the program's name or the
// window's title makes its profile the keyboard's active one, or the default profile applies when no rule
// fits. The rules live in the configuration on this PC ("autoProfile"), so switching happens only while
// the app runs. Each window record also goes to the per-application variants.
import { escapeHtml } from '../kit.js';
import { icon as defaultIcon } from '../icons.js';
import { isWheel } from '../features.js';
import { desktopAppBadge } from '../tooltips.js';

export const NEEDS_APP_TEXT = 'El cambio automático lo hace la ventana de Teko al ver qué ventana tienes delante: con Teko cerrado o solo en la bandeja, el teclado se queda en el perfil que tenga.';
export const START_FAILED_TEXT = 'No se pudo iniciar el detector de aplicaciones';
// A window in front whose process cannot be read (it does not say which it is, or it runs on another machine).
export const NO_PROGRAM_TEXT = 'La ventana que tienes delante no tiene un programa que Teko pueda reconocer';
export const RECONNECT_APPLY_MS = 1500;
// Without a window manager yet (one that starts after the app), availability is asked again this often.
export const AVAILABLE_RETRY_MS = 2000;

// Quick suggestions: match text and chip label.
export const quickApps = Object.freeze([
  ['gimp', 'GIMP'],
  ['kicad', 'KiCad'],
  ['kdenlive', 'Kdenlive'],
  ['code', 'VS Code'],
  ['libreoffice calc', 'Calc'],
  ['libreoffice writer', 'Writer'],
  ['chrome', 'Chrome'],
  ['blender', 'Blender'],
].map(([match, label]) => Object.freeze({ match, label })));

// The text of a window record that a rule's match is searched in.
export function ruleText(field, record) {
  if (!record) return '';
  const process = String(record.process ?? '');
  const title = String(record.title ?? '');
  if (field === 'title') return title.toLowerCase();
  if (field === 'process') return process.toLowerCase();
  return `${process} ${title}`.toLowerCase();
}

// The first rule (in list order) whose trimmed, lower-cased match occurs in the record's text.
export function matchRule(rules, record) {
  for (const rule of Array.isArray(rules) ? rules : []) {
    const m = String(rule?.match ?? '').trim().toLowerCase();
    if (m && ruleText(rule.field, record).includes(m)) return rule;
  }
  return null;
}

export function newRuleId() {
  return `r${Date.now()}${Math.random().toString(36).slice(2, 6)}`;
}

const isIndex = (v) => Number.isInteger(v) && v >= 0;

// options: bridge() (the host's window.dalu), state (the page's store operations), client (device client:
// setProfile), sync (applyContext), icons (loadProfileIcons), variants, config (page configuration),
// toast(text, kind), onConnected(listener), doc(), icon(name, size), later(fn, ms).
export function createAutoView(options) {
  const { state, client, sync, variants, config } = options;
  const store = state.store;
  const bridge = options.bridge ?? (() => globalThis.window?.dalu);
  const doc = options.doc ?? (() => globalThis.document);
  const icon = options.icon ?? defaultIcon;
  const toast = options.toast ?? (() => {});
  const later = options.later ?? ((fn, ms) => setTimeout(fn, ms));

  const autoState = { available: false, enabled: false, rules: [], fallback: null, current: null, lastApplied: null };
  let initialised = false;
  let starting = false;
  let ready = false; // the rules and the window in front are known
  let owed = false; // a window change or a connection came before the view was ready
  let unread = false; // applied after a connection before the keyboard's profiles were read
  let lastProfileCount = 0;
  let lastFilming;

  const fg = () => bridge()?.foreground;
  const section = () => doc()?.getElementById('view-auto');
  const filmingOff = () => store.rodajeEstado == null || store.rodajeEstado === '' || store.rodajeEstado === 'apagado';

  function profileName(index) {
    if (!isIndex(index)) return '?';
    const list = Array.isArray(store.profiles) ? store.profiles : [];
    if (list.length === 0) return index < 4 ? `P${index + 1}` : '?';
    const p = list[index];
    if (!p) return '?';
    return p.name ? String(p.name) : `P${index + 1}`;
  }

  function profileCount() {
    const list = Array.isArray(store.profiles) ? store.profiles : [];
    return list.length > 0 ? list.length : 4;
  }

  function copyFrom(stored) {
    const ap = stored?.autoProfile ?? {};
    autoState.enabled = ap.enabled === true;
    autoState.rules = Array.isArray(ap.rules) ? ap.rules.filter((r) => r && typeof r === 'object').map((r) => ({ ...r })) : [];
    autoState.fallback = isIndex(ap.fallback) ? ap.fallback : null;
  }

  function saveAutoProfile() {
    const { enabled, rules, fallback } = autoState;
    return Promise.resolve()
      .then(() => config.patch({ autoProfile: { enabled, rules, fallback } }))
      .catch(() => {});
  }

  // --- applying a window record

  // One apply at a time, and the latest record wins: a record that comes while another is being applied
  // waits, and a newer one replaces it, so a burst of changes ends on the window in front. Comparing with
  // the active profile is then safe, since that changes only on the keyboard's confirmation.
  let waiting = null; // { record } to apply next
  let applying = false;
  let drained = Promise.resolve();

  function applyForeground(record) {
    waiting = { record: record ?? null };
    if (!applying) drained = drain();
    return drained;
  }

  async function drain() {
    applying = true;
    try {
      while (waiting) {
        const { record } = waiting;
        waiting = null;
        await applyOnce(record);
      }
    } finally {
      applying = false;
    }
  }

  async function applyOnce(record) {
    if (!autoState.enabled || !store.connected || isWheel(store.deviceInfo) || store.demoActive) return;
    variants.setForegroundApp?.(record);
    const rule = matchRule(autoState.rules, record);
    const target = rule ? rule.profile : autoState.fallback;
    try {
      if (isIndex(target) && target !== store.activeProfileIdx) {
        await client.setProfile(target);
        sync.applyContext(target, 0, state.pageCountOf(store.profiles?.[target]));
        Promise.resolve().then(() => options.icons?.loadProfileIcons?.(target)).catch(() => {});
      }
      autoState.lastApplied = rule ? rule.id : 'fallback';
      await variants.evaluateVariants?.();
      if (Array.isArray(store.profiles) && store.profiles.length > 0) unread = false;
      renderStatus();
    } catch {
      // a switch that did not happen is tried again at the next window change
    }
  }

  // The window in front after a connection. Should the keyboard's profiles not be read yet, its variant has
  // no page to be written over: applied again when they are.
  function applyAfterConnection() {
    unread = true;
    return applyCurrent();
  }

  // The current window again, once the view knows its rules; before that, owed until it does.
  function applyCurrent() {
    if (!ready) {
      owed = true;
      return Promise.resolve();
    }
    return applyForeground(autoState.current);
  }

  // --- rules

  // After any change of the rules or the default profile: saved, redrawn, and the window in front gets the
  // rules as they are now (the panel's own window is not announced, so going back to that program is no
  // change for the watcher).
  function rulesChanged() {
    saveAutoProfile();
    render();
    applyCurrent();
  }

  function addRule(match, profile) {
    autoState.rules.push({ id: newRuleId(), match, profile: isIndex(profile) ? profile : 0, field: 'any' });
    rulesChanged();
  }

  function addRulesFor(names, profile) {
    if (!autoState.available || !Array.isArray(names) || names.length === 0) return 0;
    let added = 0;
    for (const name of names) {
      const m = String(name ?? '').trim().toLowerCase();
      if (!m) continue;
      if (autoState.rules.some((r) => String(r.match ?? '').trim().toLowerCase() === m)) continue;
      autoState.rules.push({ id: newRuleId(), match: m, profile, field: 'process' });
      added += 1;
    }
    if (added > 0) rulesChanged();
    return added;
  }

  function shiftProfiles(removed) {
    if (isWheel(store.deviceInfo)) return;
    let changed = false;
    const rules = [];
    for (const r of autoState.rules) {
      if (r.profile === removed) {
        changed = true;
        continue;
      }
      if (isIndex(r.profile) && r.profile > removed) {
        rules.push({ ...r, profile: r.profile - 1 });
        changed = true;
      } else rules.push(r);
    }
    autoState.rules = rules;
    if (autoState.fallback === removed) {
      autoState.fallback = null;
      changed = true;
    } else if (isIndex(autoState.fallback) && autoState.fallback > removed) {
      autoState.fallback -= 1;
      changed = true;
    }
    if (!changed) return;
    if (filmingOff()) saveAutoProfile();
    if (initialised) render();
  }

  function clampRules() {
    if (!store.connected || isWheel(store.deviceInfo)) return;
    const n = Array.isArray(store.profiles) ? store.profiles.length : 0;
    if (n < 1) return;
    let changed = false;
    for (const r of autoState.rules) {
      if (isIndex(r.profile) && r.profile > n - 1) {
        r.profile = n - 1;
        changed = true;
      }
    }
    if (isIndex(autoState.fallback) && autoState.fallback > n - 1) {
      autoState.fallback = n - 1;
      changed = true;
    }
    if (changed && filmingOff()) saveAutoProfile();
  }

  // --- drawing

  function statusMarkup() {
    const cur = autoState.current;
    let process = '<p class="auto-process">—</p>';
    if (cur?.process) process = `<p class="auto-process">${escapeHtml(cur.process)}</p>`;
    else if (cur) process = `<p class="auto-process auto-no-program">${NO_PROGRAM_TEXT}</p>`;
    const title = cur ? escapeHtml(cur.title ?? '') : 'Sin detección todavía';
    const rule = matchRule(autoState.rules, cur);
    let verdict;
    if (rule) {
      verdict = `Encaja con <code>${escapeHtml(String(rule.match ?? '').trim())}</code> → <b>${escapeHtml(profileName(rule.profile))}</b>`;
    } else if (isIndex(autoState.fallback)) {
      verdict = `Sin regla → vuelve a <b>${escapeHtml(profileName(autoState.fallback))}</b>`;
    } else {
      verdict = 'Sin regla que encaje';
    }
    let variantLine = '';
    const v = variants.appliedVariant?.();
    if (v) {
      const n = variants.overrideCount?.(v) ?? 0;
      variantLine = `<p class="auto-variant">Variación <b>${escapeHtml(v.name)}</b> aplicada sobre ${escapeHtml(profileName(v.profile))} (${n} ${n === 1 ? 'cambio' : 'cambios'})</p>`;
    }
    return `<p class="auto-label">Ventana activa</p>
      ${process}
      <p class="auto-title">${title}</p>
      <p class="auto-verdict">${verdict}</p>${variantLine}`;
  }

  // The status block, the profile rows and which card is applying; the cards' inputs stay as they are.
  function renderStatus() {
    const view = section();
    const el = view?.querySelector('.auto-status');
    if (!el) return;
    el.innerHTML = statusMarkup();
    const rows = view.querySelector('.auto-profiles');
    if (rows) rows.innerHTML = profileRows();
    for (const card of view.querySelectorAll('.rule-card')) {
      const rule = ruleById(card.getAttribute('data-id'));
      const active = !!rule && autoState.lastApplied === rule.id;
      card.classList.toggle('is-active', active);
      card.querySelector('.rule-applying')?.remove();
      if (active) card.insertAdjacentHTML('beforeend', `<p class="rule-applying">Aplicando ${escapeHtml(profileName(rule.profile))}</p>`);
    }
  }

  function profileRows() {
    return Array.from({ length: profileCount() }, (_, i) => {
      const style = state.profileStyle(i);
      const on = store.connected && store.activeProfileIdx === i;
      return `<li><span class="dot" style="background: ${style.accent}"></span>${escapeHtml(profileName(i))}${on ? ' <em>activo</em>' : ''}</li>`;
    }).join('');
  }

  function profileOptions(selected, withNone) {
    let out = withNone ? `<option value=""${isIndex(selected) ? '' : ' selected'}>— no cambiar —</option>` : '';
    const count = Math.max(profileCount(), isIndex(selected) ? selected + 1 : 0);
    for (let i = 0; i < count; i++) {
      out += `<option value="${i}"${selected === i ? ' selected' : ''}>${escapeHtml(profileName(i))}</option>`;
    }
    return out;
  }

  function ruleCard(rule, index) {
    const active = autoState.lastApplied === rule.id;
    const style = state.profileStyle(rule.profile);
    const name = String(rule.match ?? '').trim() ? escapeHtml(rule.match) : 'Sin programa';
    const field = (value, text) => `<option value="${value}"${(rule.field ?? 'any') === value ? ' selected' : ''}>${text}</option>`;
    const id = escapeHtml(rule.id);
    return `<div class="rule-card${active ? ' is-active' : ''}" data-id="${id}" style="--rule-accent: ${style.accent}">
      <div class="rule-head">
        <span class="rule-icon">${icon(style.icon, 16)}</span>
        <span class="rule-name" title="${name}">${name}</span>
        <span class="rule-priority">#${index + 1}</span>
        <span class="rule-actions">
          <button type="button" class="icon-btn" data-act="move-up" data-id="${id}" title="Más prioridad">↑</button>
          <button type="button" class="icon-btn" data-act="move-down" data-id="${id}" title="Menos prioridad">↓</button>
          <button type="button" class="icon-btn danger" data-act="remove" data-id="${id}" title="Eliminar">${icon('trash', 15)}</button>
        </span>
      </div>
      <div class="rule-fields">
        <label class="rule-field"><span>Programa o texto de la ventana</span>
          <input type="text" data-act="rule-match" data-id="${id}" value="${escapeHtml(rule.match ?? '')}" placeholder="p. ej. gimp" spellcheck="false"></label>
        <label class="rule-field"><span>Usa el perfil</span>
          <select data-act="rule-profile" data-id="${id}">${profileOptions(rule.profile, false)}</select></label>
        <label class="rule-field"><span>Dónde buscar</span>
          <select data-act="rule-field" data-id="${id}">${field('any', 'Programa o título')}${field('process', 'Solo programa')}${field('title', 'Solo título')}</select></label>
      </div>
      ${active ? `<p class="rule-applying">Aplicando ${escapeHtml(profileName(rule.profile))}</p>` : ''}
    </div>`;
  }

  function unavailableMarkup() {
    return `<div class="auto-unavailable">
      ${icon('info', 40)}
      <h3>Solo disponible en el escritorio X11</h3>
      <p>La detección de la ventana activa necesita la app Teko en una sesión X11 con un gestor de ventanas compatible.</p>
    </div>`;
  }

  function render() {
    const el = section();
    if (!el) return;
    if (!autoState.available) {
      el.innerHTML = unavailableMarkup();
      return;
    }
    const rules = autoState.rules;
    const chips = quickApps.map((q) => `<button type="button" class="chip" data-act="add-suggestion" data-match="${escapeHtml(q.match)}">${escapeHtml(q.label)}</button>`).join('');
    const list = rules.length
      ? rules.map(ruleCard).join('')
      : '<p class="auto-empty">Todavía no hay tarjetas. Añade la aplicación que tengas abierta y elige su perfil.</p>';
    const note = rules.length >= 2
      ? '<p class="auto-note">Si dos tarjetas encajan a la vez gana la de más arriba: usa las flechas para poner primero las más específicas. La comparación no distingue mayúsculas.</p>'
      : '';
    const fb = autoState.fallback;
    const pill = isIndex(fb) ? `<span class="pill on">${escapeHtml(profileName(fb))}</span>` : '<span class="pill">No cambiar</span>';
    const rows = profileRows();
    el.innerHTML = `<div class="auto-grid">
      <div class="auto-main">
        <div class="auto-card">
          <div class="auto-card-head">${icon('bolt', 16)}<h3>Aplicaciones</h3>${desktopAppBadge(NEEDS_APP_TEXT)}
            <button type="button" class="switch${autoState.enabled ? ' on' : ''}" data-act="toggle" role="switch" aria-checked="${autoState.enabled}" title="Activar o desactivar"><span class="switch-knob"></span></button>
          </div>
          <div class="auto-buttons">
            <button type="button" class="primary-btn" data-act="add-current">${icon('plug', 15)} Añadir la app actual</button>
            <button type="button" class="secondary-btn" data-act="add-blank">${icon('plus', 15)} Tarjeta vacía</button>
          </div>
          <p class="auto-label">Añadir rápido</p>
          <div class="auto-chips">${chips}</div>
          <div class="auto-rules">${list}</div>
          ${note}
        </div>
        <div class="auto-card">
          <div class="auto-card-head">${icon('profiles', 16)}<h3>Perfil por defecto</h3></div>
          <label class="rule-field"><span>Cuando no se detecta ninguna de las apps añadidas</span>
            <span class="auto-fallback"><select data-act="fallback">${profileOptions(fb, true)}</select>${pill}</span></label>
        </div>
      </div>
      <aside class="auto-side auto-card">
        <div class="auto-card-head">${icon('dashboard', 16)}<h3>Estado</h3></div>
        <div class="auto-status">${statusMarkup()}</div>
        <p class="auto-label">Perfiles</p>
        <ul class="auto-profiles">${rows}</ul>
        <p class="auto-text">La app mira qué ventana tienes delante en cuanto cambia (si cambias muy deprisa, se queda con la última cada 400 ms), sin procesos aparte. Solo se manda un comando al teclado cuando el perfil realmente tiene que cambiar.</p>
        <p class="auto-text">Estas tarjetas se guardan en este PC, no en el teclado: con la ventana de Teko cerrada (también si queda en la bandeja), el teclado se queda en el perfil que tenga.</p>
        <p class="auto-text"><b>¿Y si solo cambia un atajo?</b> Si con una app solo cambian unas pocas teclas, crea una variación en el editor de perfiles en vez de un perfil entero.</p>
      </aside>
    </div>`;
  }

  // --- user actions

  const ruleById = (id) => autoState.rules.find((r) => r.id === id) ?? null;

  async function toggle() {
    autoState.enabled = !autoState.enabled;
    variants.setAutoSwitching?.(autoState.enabled);
    saveAutoProfile();
    if (autoState.enabled) {
      let started = false;
      try {
        started = (await fg()?.start?.()) === true;
      } catch {
        started = false;
      }
      if (started) {
        // A watcher started now has looked at the desktop before answering: this is the window in front,
        // not one kept from before a stop. Its own announcement of the same window sends nothing more.
        try {
          autoState.current = (await fg()?.current?.()) ?? null;
        } catch {
          autoState.current = null;
        }
        await applyForeground(autoState.current);
      } else {
        toast(START_FAILED_TEXT, 'error');
        autoState.enabled = false;
        variants.setAutoSwitching?.(false);
        saveAutoProfile();
      }
    } else {
      try {
        await fg()?.stop?.();
      } catch {
        // the watcher ends on its own with the app
      }
      await variants.removeAppliedVariant?.();
    }
    render();
  }

  function onClick(e) {
    const el = e.target?.closest?.('[data-act]');
    if (!el || !section()?.contains(el)) return;
    const act = el.getAttribute('data-act');
    const id = el.getAttribute('data-id');
    const active = isIndex(store.activeProfileIdx) ? store.activeProfileIdx : 0;
    switch (act) {
      case 'toggle':
        toggle();
        break;
      case 'add-current': {
        // The same record as the status block: no window yet, or a window without a program to match.
        const current = autoState.current;
        if (!current) {
          toast('Aún no se ha detectado ninguna ventana', 'error');
          break;
        }
        const process = current.process;
        if (!process) {
          toast(NO_PROGRAM_TEXT, 'error');
          break;
        }
        const m = String(process).toLowerCase();
        if (autoState.rules.some((r) => r.match === m)) {
          toast('Esa aplicación ya tiene tarjeta', 'info');
          break;
        }
        addRule(m, active);
        break;
      }
      case 'add-suggestion':
        addRule(el.getAttribute('data-match') ?? '', active);
        break;
      case 'add-blank':
        addRule('', active);
        break;
      case 'remove':
        autoState.rules = autoState.rules.filter((r) => r.id !== id);
        rulesChanged();
        break;
      case 'move-up':
      case 'move-down': {
        const i = autoState.rules.findIndex((r) => r.id === id);
        const j = act === 'move-up' ? i - 1 : i + 1;
        if (i < 0 || j < 0 || j >= autoState.rules.length) break;
        [autoState.rules[i], autoState.rules[j]] = [autoState.rules[j], autoState.rules[i]];
        rulesChanged();
        break;
      }
      default:
        break;
    }
  }

  function onChange(e) {
    const el = e.target;
    const act = el?.getAttribute?.('data-act');
    if (!act) return;
    const rule = ruleById(el.getAttribute('data-id'));
    switch (act) {
      case 'rule-match': {
        if (!rule) return;
        rule.match = String(el.value ?? '').trim();
        saveAutoProfile();
        const label = el.closest('.rule-card')?.querySelector('.rule-name');
        if (label) {
          label.textContent = rule.match || 'Sin programa';
          label.setAttribute('title', rule.match || 'Sin programa');
        }
        renderStatus();
        applyCurrent();
        return;
      }
      case 'rule-profile':
        if (!rule) return;
        rule.profile = Number.parseInt(el.value, 10) || 0;
        break;
      case 'rule-field':
        if (!rule) return;
        rule.field = ['any', 'process', 'title'].includes(el.value) ? el.value : 'any';
        break;
      case 'fallback':
        autoState.fallback = el.value === '' ? null : Number.parseInt(el.value, 10);
        if (!isIndex(autoState.fallback)) autoState.fallback = null;
        break;
      default:
        return;
    }
    rulesChanged();
  }

  // --- life cycle

  async function recargar() {
    if (!initialised) return;
    try {
      copyFrom(await config.load());
    } catch {
      // keeps what it had
    }
    variants.setAutoSwitching?.(autoState.enabled);
    render();
    await applyCurrent();
  }

  function onForeground(record) {
    autoState.current = record ?? null;
    applyCurrent().finally(() => renderStatus());
    renderStatus();
  }

  // Without a window manager yet, asked again until one is there; then the watcher runs (when switching
  // is on) and the window in front is applied.
  async function watchAvailability() {
    let available = false;
    try {
      available = (await fg()?.available?.()) === true;
    } catch {
      available = false;
    }
    if (!available) {
      later(watchAvailability, AVAILABLE_RETRY_MS);
      return;
    }
    autoState.available = true;
    if (autoState.enabled) {
      try {
        if ((await fg()?.start?.()) === true) autoState.current = (await fg()?.current?.()) ?? autoState.current;
      } catch {
        // the watcher's own announcement brings the window in front
      }
      applyCurrent();
    }
    render();
  }

  async function init() {
    if (initialised || starting) return;
    starting = true;
    const el = section();
    el?.addEventListener('click', onClick);
    el?.addEventListener('change', onChange);
    // Listened to before anything is awaited: a window change or a connection during the start-up is
    // owed and applied once the rules are known.
    fg()?.onChange?.(onForeground);
    options.onConnected?.(() => later(applyAfterConnection, RECONNECT_APPLY_MS));
    try {
      autoState.available = (await fg()?.available?.()) === true;
    } catch {
      autoState.available = false;
    }
    try {
      copyFrom(await config.load());
    } catch {
      copyFrom(null);
    }
    variants.setAutoSwitching?.(autoState.enabled);
    variants.onVariantsChange?.(() => renderStatus());
    initialised = true;
    lastFilming = store.rodajeEstado;
    let lastProfiles = store.profiles;
    store.subscribe(() => {
      if (store.rodajeEstado !== lastFilming) {
        lastFilming = store.rodajeEstado;
        recargar();
        return;
      }
      const n = Array.isArray(store.profiles) ? store.profiles.length : 0;
      if (n !== lastProfileCount) {
        lastProfileCount = n;
        clampRules();
        render();
      } else renderStatus();
      if (store.profiles !== lastProfiles) {
        lastProfiles = store.profiles;
        if (unread && store.connected) applyCurrent();
      }
    });
    if (autoState.enabled && autoState.available) {
      try {
        const now = await fg()?.current?.();
        // an announcement that came meanwhile is newer
        if (autoState.current === null) autoState.current = now ?? null;
      } catch {
        // keeps what was announced
      }
    }
    ready = true;
    render();
    // A host without the watcher's commands never gets them: asked again only where they exist.
    if (!autoState.available && typeof fg()?.available === 'function') later(watchAvailability, AVAILABLE_RETRY_MS);
    if (owed) {
      owed = false;
      applyCurrent();
    }
    // Connected before the listener above was there: as after any connection.
    if (store.connected) later(applyAfterConnection, RECONNECT_APPLY_MS);
  }

  return {
    init, render, recargar, addRulesFor, shiftProfiles, applyForeground, clampRules, saveAutoProfile,
    state: autoState,
  };
}
