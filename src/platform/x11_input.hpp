#pragma once
// Synthetic input on X11 through the XTest extension. Input records carry virtual keys (with their
// extended flag), UTF-16 units of typed characters and mouse flags; here they become X key, button and
// motion events. A virtual key turns into the keysym of the same key, found on the current keyboard
// mapping; a character turns into its keysym, pressed on a key that gives it without modifiers, or on a
// spare (unmapped) keycode remapped to it for the moment.
#include <memory>
#include <string>
#include <vector>

#include "src/sequences/facilities.hpp"

namespace teko {

class X11InputInjector : public InputInjector {
 public:
  // `display` empty: the one named by $DISPLAY. The connection opens on first use and is retried while
  // there is none.
  explicit X11InputInjector(std::string display = {});
  ~X11InputInjector() override;
  X11InputInjector(const X11InputInjector&) = delete;
  X11InputInjector& operator=(const X11InputInjector&) = delete;

  void send(std::span<const InputRecord> batch) override;
  void set_cursor_pos(std::int32_t x, std::int32_t y) override;
  std::optional<ScreenSize> screen_size() override;

  // Whether the display could be opened.
  bool connected();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The keysyms that stand for a virtual key, preferred first (none for keys without an X counterpart).
std::vector<unsigned long> vk_keysyms(VkKey key);

// The keysym of a Unicode character: Latin-1 characters have their own number, the others 0x01000000 + cp.
unsigned long unicode_keysym(char32_t cp);

}  // namespace teko
