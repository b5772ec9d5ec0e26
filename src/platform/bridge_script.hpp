#pragma once
// The script the shell puts into its page before any of the page's own: the object `__TEKO_IPC__` that the
// interface's desktop host module builds `window.dalu` on, and the drag-region handler.
//
// Calls: `invoke(cmd, args)` posts the text {"cmd", "args"} to the message handler "teko" and resolves with
// the parsed reply (it rejects with the error text); `invokeBytes(cmd, bytes)` posts {"cmd", "bytes"} with
// the bytes in Base64. Events: the shell runs `__TEKO_IPC__.dispatch(name, payload)`; `listen(name, fn)`
// subscribes. Every message carries the window's token, which only this script (injected into the top frame
// alone) knows: the handler refuses messages posted by any other frame of the page. A primary-button press on an element inside "[data-drag-region]" or ".titlebar-drag-region"
// (and not on a control) moves the window.
#include <string>
#include <string_view>

namespace teko {

// Where the window's token goes in the script below.
inline constexpr std::string_view kBridgeTokenMark = "@TOKEN@";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__TEKO_IPC__ || !window.webkit || !window.webkit.messageHandlers) return;
  const handlers = window.webkit.messageHandlers;
  const token = '@TOKEN@';
  const listeners = new Map();
  const send = (message) =>
    handlers.teko.postMessage(JSON.stringify({ ...message, token })).then(
      (reply) => JSON.parse(reply),
      (err) => Promise.reject(err && err.message !== undefined ? err.message : String(err)));
  const ipc = {
    invoke(cmd, args) {
      return send({ cmd: String(cmd), args: args === undefined ? {} : args });
    },
    invokeBytes(cmd, bytes) {
      const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      let s = '';
      for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
      return send({ cmd: String(cmd), bytes: btoa(s) });
    },
    listen(event, fn) {
      let list = listeners.get(event);
      if (!list) listeners.set(event, (list = []));
      list.push(fn);
    },
    dispatch(event, payload) {
      for (const fn of listeners.get(event) || []) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__TEKO_IPC__', { value: Object.freeze(ipc) });
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region], .titlebar-drag-region')) return;
    if (e.target.closest('button, input, select, textarea, a, [contenteditable], [data-no-drag]')) return;
    e.preventDefault();
    handlers.tekoDrag.postMessage(token);
  }, true);
})();)JS";

// The script with `token` in place (a text of letters and digits).
inline std::string bridge_script(const std::string& token) {
  std::string s = kBridgeScript;
  if (auto at = s.find(kBridgeTokenMark); at != std::string::npos) s.replace(at, kBridgeTokenMark.size(), token);
  return s;
}

}  // namespace teko
