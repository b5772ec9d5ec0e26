// The host bridge `window.dalu`: every member is one backend command or one backend event.
//
// `createDesktopBridge(ipc, platform)` builds it over the desktop shell's injected object, which offers
// invoke(command, args) → promise of the reply (rejected with the error text), invokeBytes(command, bytes)
// for the raw body of serial_send_bytes, and listen(event, listener).
// `createBrowserStubs()` holds the fixed answers of the desktop-only members in the browser host.

export function createDesktopBridge(ipc, platform) {
  const call = (command, args) => ipc.invoke(command, args === undefined ? {} : args);
  const on = (event) => (listener) => {
    ipc.listen(event, (payload) => listener(payload));
  };
  return {
    platform,
    // Device link.
    sendCommand: (text) => call('serial_send', { cmd: text }),
    sendBytes: (bytes) => ipc.invokeBytes('serial_send_bytes', bytes),
    getDeviceInfo: () => call('serial_get_info'),
    getStatus: () => call('serial_get_status'),
    reconnect: () => call('serial_reconnect'),
    listDevices: () => call('serial_list_devices'),
    selectDevice: (port) => call('serial_select_device', { port }),
    refrescarEspejo: (port) => call('serial_refresh_mirror', { port }),
    onConnected: on('serial:connected'),
    onDisconnected: on('serial:disconnected'),
    onData: on('serial:data'),
    onError: on('serial:error'),
    onSearching: on('serial:searching'),
    onDevices: on('serial:devices'),
    onPortDenied: on('serial:denied'),
    onTelemetria: on('serial:telemetria'),
    // Configuration and window.
    getConfig: () => call('config_get'),
    setConfig: (patch) => call('config_set', { patch }),
    getMousePosition: () => call('mouse_get_position'),
    minimize: () => call('window_minimize'),
    maximize: () => call('window_maximize'),
    close: () => call('window_close'),
    // What the shell says once in the window: the texts waiting (handed over once), and the event that some wait.
    avisos: {
      take: () => call('app_avisos'),
      onAviso: on('app:aviso'),
    },
    // Application data.
    saveBackup: (data) => call('backup_save', { data }),
    loadBackup: () => call('backup_load'),
    rodajeCopia: {
      guardar: (texto) => call('rodaje_copia_guardar', { texto }),
      leer: () => call('rodaje_copia_leer'),
      borrar: () => call('rodaje_copia_borrar'),
    },
    tips: {
      videoSrc: (id) => call('tips_video_src', { id }),
      sync: () => call('tips_sync'),
    },
    autostart: {
      get: () => call('autostart_get'),
      set: (enabled) => call('autostart_set', { enabled }),
    },
    // Desktop-only services.
    pickAppOrFile: (kind) => call('dialog_pick_app_or_file', { kind }),
    listInstalledApps: () => call('apps_list_installed'),
    plugins: {
      list: () => call('plugins_list'),
      install: () => call('plugins_install'),
      uninstall: (id) => call('plugins_uninstall', { id }),
      setEnabled: (id, enabled) => call('plugins_set_enabled', { id, enabled }),
      getSettings: (id) => call('plugins_get_settings', { id }),
      setSettings: (id, patch) => call('plugins_set_settings', { id, patch }),
      test: (id, values) => call('plugins_test', { id, values }),
      // A read given a ticket can be withdrawn: cancelReads answers {ok: false} to each and stops the reads
      // nobody waits for any more.
      read: (id, op, ticket) => call('plugins_read', { id, op, ticket: ticket ?? null }),
      cancelReads: (tickets) => call('plugins_read_cancel', { tickets }),
      openFolder: () => call('plugins_open_folder'),
    },
    recorder: {
      toggle: (id) => call('recorder_toggle', { id }),
      stop: () => call('recorder_stop'),
      status: () => call('recorder_status'),
      captureStart: (opts) => call('recorder_capture_start', { opts: opts === undefined ? null : opts }),
      captureStop: (opts) => call('recorder_capture_stop', { opts }),
      capturePeek: (opts) => call('recorder_capture_peek', { opts }),
      finish: () => call('recorder_finish'),
      setHotkey: (atajo) => call('recorder_set_hotkey', { atajo: atajo === undefined ? null : atajo }),
      onState: on('recorder:state'),
    },
    foreground: {
      start: () => call('foreground_start'),
      stop: () => call('foreground_stop'),
      current: () => call('foreground_current'),
      available: () => call('foreground_available'),
      onChange: on('foreground:change'),
      onError: on('foreground:error'),
    },
    updater: {
      get: () => call('updater_get'),
      check: () => call('updater_check'),
      install: () => call('updater_install'),
      ocupado: (ocupado) => call('updater_ocupado', { ocupado }),
      onState: on('updater:state'),
    },
    firmware: {
      get: () => call('firmware_get'),
      check: (opts) => call('firmware_check', { opts }),
      update: (opts) => call('firmware_update', { opts }),
      cancel: () => call('firmware_cancel'),
      idleMs: () => call('firmware_idle_ms'),
      onState: on('firmware:state'),
    },
  };
}

// The browser host's fixed answers for the window members and the desktop-only services. They never fail.
export function createBrowserStubs() {
  const answer = (value) => () => Promise.resolve(typeof value === 'function' ? value() : value);
  const never = () => {};
  const notOk = () => ({ ok: false });
  return {
    getMousePosition: answer(null),
    minimize: answer(undefined),
    maximize: answer(undefined),
    close: answer(undefined),
    onTelemetria: never,
    refrescarEspejo: answer(false),
    tips: { sync: answer(() => ({ descargados: 0, fallos: 0 })) },
    autostart: { get: answer(false), set: answer(false) },
    pickAppOrFile: answer(() => ({ ok: false, canceled: true })),
    listInstalledApps: answer(() => []),
    plugins: {
      list: answer(() => []),
      install: answer(notOk),
      uninstall: answer(notOk),
      setEnabled: answer(notOk),
      getSettings: answer(() => ({})),
      setSettings: answer(notOk),
      test: answer(() => ({ ok: false, error: 'Los complementos necesitan la app de escritorio' })),
      read: answer(notOk),
      cancelReads: answer(0),
      openFolder: answer(notOk),
    },
    recorder: {
      toggle: answer(notOk),
      stop: answer(notOk),
      status: answer(() => ({ recording: false })),
      captureStart: answer(false),
      captureStop: answer(() => []),
      capturePeek: answer(() => ({ recording: false, stop: false, steps: [] })),
      finish: answer(false),
      setHotkey: answer(() => ({ ok: false, atajo: null, error: 'Solo en la app de escritorio' })),
      onState: never,
    },
    foreground: {
      start: answer(notOk),
      stop: answer(notOk),
      current: answer(null),
      available: answer(false),
      onChange: never,
      onError: never,
    },
    updater: {
      get: answer(() => ({ status: 'idle' })),
      check: answer(null),
      install: answer(false),
      ocupado: answer(undefined),
      onState: never,
    },
    firmware: {
      get: answer(() => ({ status: 'idle' })),
      check: answer(null),
      update: answer(notOk),
      cancel: answer(null),
      idleMs: answer(null),
      onState: never,
    },
  };
}
