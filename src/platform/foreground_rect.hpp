#pragma once
// The window in front on X11: the root window's _NET_ACTIVE_WINDOW (EWMH), its position on the screen
// and size, widened by the frame the window manager draws around it (_NET_FRAME_EXTENTS).
#include <memory>
#include <string>

#include "src/sequences/facilities.hpp"

namespace teko {

class X11ForegroundWindow : public ForegroundWindow {
 public:
  // `display` empty: the one named by $DISPLAY. Connects on first use.
  explicit X11ForegroundWindow(std::string display = {});
  ~X11ForegroundWindow() override;
  X11ForegroundWindow(const X11ForegroundWindow&) = delete;
  X11ForegroundWindow& operator=(const X11ForegroundWindow&) = delete;

  std::optional<WindowRect> foreground_rect() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace teko
