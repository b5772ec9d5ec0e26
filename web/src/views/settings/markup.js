// The settings view's fixed markup: the navigation list and the panes with their cards. Only fixed texts go in
// here; everything that comes from the device, a file or the configuration is filled in later as text.
//
// Cards that other parts of the interface own are empty containers with their ids (settings-grabadora,
// settings-app, settings-firmware, settings-plugins): the owner fills them through the `cards` hooks of
// createSettingsView.

export const PANES = Object.freeze([
  { name: 'general', tint: 'gray', icon: 'gear', label: 'General', title: 'General',
    subtitle: 'Apariencia, arranque al iniciar sesión y actualizaciones de la app.' },
  { name: 'aparato', tint: 'blue', icon: 'keyboard', label: 'Teclado', title: 'Teclado',
    subtitle: 'Tecla 10, mandos, pantallas y firmware del teclado conectado.' },
  { name: 'complementos', tint: 'pink', icon: 'plug', label: 'Complementos', title: 'Complementos',
    subtitle: 'Amplían el teclado con cosas que Teko no conoce de serie.' },
  { name: 'datos', tint: 'green', icon: 'save', label: 'Copias y restablecer', title: 'Copias y restablecer',
    subtitle: 'Respaldo de la configuración y vuelta a fábrica.' },
  { name: 'herramientas', tint: 'graphite', icon: 'bolt', label: 'Herramientas', title: 'Herramientas',
    subtitle: 'Lo que se usa poco: cambio automático y consola serie.' },
].map((p) => Object.freeze(p)));

// `sinFirmware`: the subtitle where the host has no firmware card (the browser edition).
export const DEVICE_PANE_TEXTS = Object.freeze({
  teclado: { label: 'Teclado', icon: 'keyboard', subtitle: 'Tecla 10, mandos, pantallas y firmware del teclado conectado.',
    sinFirmware: 'Tecla 10, mandos y pantallas del teclado conectado.' },
  rueda: { label: 'Rueda', icon: 'wheel', subtitle: 'Botones, giro, vibración y firmware de la rueda conectada.',
    sinFirmware: 'Botones, giro y vibración de la rueda conectada.' },
});

// The title of the device pane's connection group, with and without a firmware card.
export const CONNECTION_GROUP_TITLES = Object.freeze({ conFirmware: 'Conexión y firmware', sinFirmware: 'Conexión' });

const ic = (name, size = 18) => `<span data-icon="${name}" data-icon-size="${size}"></span>`;

function cardHead(iconName, title, titleId = '') {
  const id = titleId ? ` id="${titleId}"` : '';
  return `<div class="s-card-head"><span class="s-card-icon">${ic(iconName, 16)}</span><h3 class="s-card-title"${id}>${title}</h3></div>`;
}

const sw = (id, label) => `<button id="${id}" class="s-switch" type="button" role="switch" aria-checked="false" aria-label="${label}"><span class="s-switch-knob"></span></button>`;

function generalPane() {
  return `
  <div class="s-card" id="settings-apariencia">
    ${cardHead('invert', 'Apariencia')}
    <div id="theme-selector" class="s-seg" role="group" aria-label="Apariencia">
      <button type="button" data-theme-value="auto">Automático</button>
      <button type="button" data-theme-value="light">Claro</button>
      <button type="button" data-theme-value="dark">Oscuro</button>
    </div>
    <p class="s-card-text">En automático sigue al modo claro u oscuro del sistema y cambia con él.</p>
  </div>
  <div class="s-card" id="settings-tips">
    ${cardHead('bulb', 'Consejos')}
    <div class="s-row"><span class="s-row-label">Mostrar un consejo de vez en cuando</span>${sw('btn-tips-notice', 'Mostrar un consejo de vez en cuando')}</div>
    <p class="s-card-text">Como mucho uno al día, y nunca mientras editas. Todos están siempre en la bombilla de la barra superior.</p>
  </div>
  <div class="s-card" id="settings-grabadora" data-owned></div>
  <div class="s-card" id="settings-autostart">
    ${cardHead('plug', 'Autoarranque')}
    <div class="s-row"><span class="s-row-label">Abrir Teko al iniciar sesión</span>${sw('btn-autostart', 'Abrir Teko al iniciar sesión')}</div>
    <p class="s-card-text">Arranca minimizado en la bandeja del sistema, listo para ejecutar secuencias sin tener que abrirlo a mano.</p>
  </div>
  <div class="s-card" id="settings-app" data-owned></div>`;
}

function devicePane() {
  return `
  <div class="s-group" data-group="controles">
    <h4 class="s-group-title">Controles</h4>
    <div class="s-card" id="settings-menukey"></div>
    <div class="s-card" id="settings-rotinv"></div>
    <div class="s-card" id="settings-haptic"></div>
    <div class="s-card" id="settings-wheel-calib"></div>
  </div>
  <div class="s-group" data-group="pantallas">
    <h4 class="s-group-title">Pantallas y energía</h4>
    <div class="s-card" id="settings-timeout"></div>
    <div class="s-card" id="settings-animspeed"></div>
    <div class="s-card" id="settings-intro"></div>
    <div class="s-card" id="settings-help"></div>
    <div class="s-card" id="settings-rodaje"></div>
    <div class="s-card" id="settings-demo"></div>
  </div>
  <div class="s-group" data-group="conexion">
    <h4 class="s-group-title" id="settings-conexion-title">Conexión y firmware</h4>
    <div class="s-card" id="settings-device-info">
      ${cardHead('info', 'Información del dispositivo')}
      <dl id="device-info-list" class="s-info-list"></dl>
      <div class="s-actions">
        <button id="btn-reconnect" class="s-btn" type="button">${ic('plug', 14)}<span>Reconectar</span></button>
        <button id="btn-reread-config" class="s-btn" type="button">${ic('refresh', 14)}<span>Releer config</span></button>
      </div>
    </div>
    <div class="s-card" id="settings-teclados">
      ${cardHead('plug', 'Teclados conectados')}
      <p class="s-card-text">Todos ejecutan sus macros; la app enseña y edita uno.</p>
      <div id="teclados-list" class="s-list"></div>
    </div>
    <div class="s-card" id="settings-firmware" data-owned></div>
  </div>`;
}

function dataPane() {
  return `
  <div class="s-card" id="settings-backup">
    ${cardHead('save', 'Copia de seguridad')}
    <p class="s-card-text">Guarda perfiles, atajos, mandos giratorios e <strong>iconos OLED</strong> en un archivo del PC. Es el único respaldo que sobrevive a un cambio de formato en la memoria del teclado, así que conviene hacerlo antes de flashear.</p>
    <div class="s-actions">
      <button id="btn-backup-save" class="s-btn primary" type="button">${ic('download', 14)}<span>Guardar copia</span></button>
      <button id="btn-backup-load" class="s-btn" type="button">${ic('upload', 14)}<span>Restaurar</span></button>
    </div>
    <p id="backup-status" class="s-status" role="status"></p>
    <div id="backup-pendiente" class="hidden">
      <p id="backup-pendiente-msg" class="s-status" role="status"></p>
      <div class="s-actions">
        <button id="btn-backup-retry" class="s-btn primary" type="button">Volver a restaurarla</button>
        <button id="btn-backup-discard" class="s-btn" type="button">Descartar</button>
      </div>
    </div>
  </div>
  <div class="s-card" id="settings-reset">
    ${cardHead('reset', 'Restablecer')}
    <p class="s-card-text">Borra perfiles, macros e iconos del teclado y lo deja como salió de fábrica.</p>
    <div class="s-actions"><button id="btn-factory-reset" class="s-btn danger" type="button">Restaurar valores de fábrica</button></div>
  </div>`;
}

function toolsPane() {
  return `
  <div class="s-card s-list-card" id="settings-herramientas">
    <div class="row-list">
      <button class="row-link" type="button" data-goto="view-auto" id="settings-goto-auto">
        <span class="row-icon tint-orange">${ic('bolt', 18)}</span>
        <span class="row-text"><span class="row-title">Cambio automático <span class="needs-app" data-tip="El cambio automático lo hace la app Teko al ver qué ventana tienes delante.">App</span></span><span class="row-sub">Cambia de perfil según la aplicación que tengas delante</span></span>
        <span class="row-chevron">${ic('chevron', 16)}</span>
      </button>
      <button class="row-link" type="button" data-goto="view-console" id="settings-goto-console">
        <span class="row-icon tint-graphite">${ic('console', 18)}</span>
        <span class="row-text"><span class="row-title">Consola serie</span><span class="row-sub">Lo que dice el teclado por USB, y comandos a mano</span></span>
        <span class="row-chevron">${ic('chevron', 16)}</span>
      </button>
    </div>
  </div>`;
}

const PANE_BODIES = { general: generalPane, aparato: devicePane, complementos: () => '<div class="s-card" id="settings-plugins" data-owned></div>', datos: dataPane, herramientas: toolsPane };

export function settingsMarkup() {
  const nav = PANES.map((p) => `
    <button type="button" class="s-nav-item" data-pane="${p.name}">
      <span class="s-nav-icon tint-${p.tint}">${ic(p.icon, 15)}</span><span class="s-nav-label">${p.label}</span>
    </button>`).join('');
  const panes = PANES.map((p) => `
    <section class="s-pane" id="pane-${p.name}" data-pane="${p.name}">
      <header class="s-pane-head">
        <span class="s-pane-icon tint-${p.tint}">${ic(p.icon, 20)}</span>
        <div><h2 class="s-pane-title">${p.title}</h2><p class="s-pane-sub">${p.subtitle}</p></div>
      </header>
      ${PANE_BODIES[p.name]()}
    </section>`).join('');
  return `<div class="settings-layout">
  <nav class="settings-nav" aria-label="Secciones de ajustes">${nav}</nav>
  <div class="settings-grid">${panes}</div>
</div>`;
}
