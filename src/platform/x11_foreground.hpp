#pragma once
// The window in front on X11 for the foreground watcher: EWMH's _NET_ACTIVE_WINDOW on the root window,
// the window's _NET_WM_NAME (else WM_NAME), _NET_WM_PID and WM_CLIENT_MACHINE, the process's executable
// from /proc/<pid>/exe. Each session has its own connection and wakes on property changes of the root
// window and of the window in front.
#include <string>

#include "src/foreground/foreground.hpp"

namespace teko {

class X11ForegroundSource final : public ForegroundSource {
 public:
  // `display` empty: the one named by $DISPLAY.
  explicit X11ForegroundSource(std::string display = {}) : display_(std::move(display)) {}
  // False without an X display, in a Wayland session, or when the window manager does not announce
  // _NET_ACTIVE_WINDOW in _NET_SUPPORTED.
  bool available() override;
  std::unique_ptr<ForegroundSession> open() override;

 private:
  std::string display_;
};

}  // namespace teko
