#pragma once
// The global hotkey on X11: a thread with its own connection grabs the key on the root window with its
// modifiers, in the four variants of CapsLock and NumLock, and turns each press into one call (a held key's
// auto-repeats are told apart and ignored). A grab another client holds makes the hotkey "taken": the
// variants grabbed so far are released. Changes reach the thread through an eventfd and a request queue.
#include <memory>
#include <string>

#include "src/recorder/hotkey.hpp"

namespace teko {

class X11HotkeyRegistrar : public HotkeyRegistrar {
 public:
  // `display` empty: the one named by $DISPLAY.
  explicit X11HotkeyRegistrar(std::string display = {});
  std::variant<std::shared_ptr<HotkeyLink>, std::string> start(HotkeyThreadStart start,
                                                               std::chrono::milliseconds limit) override;

 private:
  std::string display_;
};

// The X modifier masks of hotkey modifier bits (Control, Mod1 for Alt, Shift, Mod4 for Win).
unsigned x_modifier_mask(std::uint32_t hotkey_modifiers);

}  // namespace teko
