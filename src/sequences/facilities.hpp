#pragma once
// What the sequence player needs of the desktop, each as a small interface: synthetic input, the
// foreground window's rectangle, clipboard text, starting programs, a clock, plugin actions and the
// recording keys. The Linux implementations live in src/platform/ (the program builds them in
// src/main_entry.cpp); the recording fakes in tests/cpp/support/.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/keycodes.hpp"
#include "core/window_rect.hpp"
#include "src/contracts/app.hpp"
#include "src/contracts/result.hpp"

namespace teko {

// Flags of keyboard input records.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
// Flags of mouse input records (one button flag each, or a relative move, or a wheel turn).
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
// One wheel notch in `mouse_data`; positive turns away from the user (up) or to the right.
inline constexpr std::int32_t kWheelDelta = 120;

// One synthetic input event. Keyboard: `vk` and the extended flag, or a UTF-16 unit in `scan` with
// kKeyUnicode (and `vk` 0); kKeyUp for a release. Mouse: one button flag, or kMouseMove with `dx`/`dy`
// relative to the pointer, or a wheel flag with the turn in `mouse_data`.
struct InputRecord {
  enum class Kind : std::uint8_t { Keyboard, Mouse };
  Kind kind = Kind::Keyboard;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;

  static InputRecord key(VkKey k, bool up) {
    InputRecord r;
    r.vk = k.vk;
    r.flags = (k.extended ? kKeyExtended : 0) | (up ? kKeyUp : 0);
    return r;
  }
  static InputRecord unicode(std::uint16_t unit, bool up) {
    InputRecord r;
    r.scan = unit;
    r.flags = kKeyUnicode | (up ? kKeyUp : 0);
    return r;
  }
  static InputRecord mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0, std::int32_t data = 0) {
    InputRecord r;
    r.kind = Kind::Mouse;
    r.flags = flags;
    r.dx = dx;
    r.dy = dy;
    r.mouse_data = data;
    return r;
  }
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

std::ostream& operator<<(std::ostream& os, const InputRecord& r);

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Synthetic keyboard and mouse input. Thread-safe: several players may send at once.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // One batch: its events arrive together, in order.
  virtual void send(std::span<const InputRecord> batch) = 0;
  // Puts the pointer at a position of the screen.
  virtual void set_cursor_pos(std::int32_t x, std::int32_t y) = 0;
  // The primary screen's size, or none without a screen.
  virtual std::optional<ScreenSize> screen_size() = 0;
};

class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // The rectangle of the window in front, or none when there is no such window.
  virtual std::optional<WindowRect> foreground_rect() = 0;
};

// The desktop's clipboard as text.
class ClipboardText {
 public:
  virtual ~ClipboardText() = default;
  // The clipboard's text; fails when it holds no text or cannot be read.
  virtual Result<std::string> read_text() = 0;
  // Makes `text` the clipboard's content.
  virtual Result<> write_text(const std::string& text) = 0;
};

// Starting programs and opening things, never through a shell. Each call returns at once and succeeds
// once the start succeeded.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // A URI (a file:// URI for files and folders) with the desktop's default handler for it.
  virtual Result<> open_uri(const std::string& uri) = 0;
  // An application entry, by the path of its `.desktop` file or by its desktop id, as the desktop does.
  virtual Result<> launch_desktop_entry(const std::string& file_or_id) = 0;
  // A program with exactly these arguments; argv[0] without a slash is looked up in PATH.
  virtual Result<> spawn(const std::vector<std::string>& argv) = 0;
};

// Time as the player sees it, so tests run delays without sleeping.
class PlayerClock {
 public:
  virtual ~PlayerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// Where "plugin" steps go. Returns at once; the action runs later.
class PluginActions {
 public:
  virtual ~PluginActions() = default;
  virtual void trigger_plugin_action(std::shared_ptr<App> app, const std::string& plugin, const std::string& op,
                                     double value) = 0;
};

// The recording keys: where the trigger hands "recording" and "recording-reset" macros, and the device's
// key-release lines.
class RecordingKeys {
 public:
  virtual ~RecordingKeys() = default;
  virtual void on_recording_key(std::shared_ptr<App> app, std::uint32_t id, const nlohmann::json& macro) = 0;
  virtual void on_recording_reset_key(std::shared_ptr<App> app, const nlohmann::json& macro) = 0;
  virtual void on_key_release_line(const std::string& line) = 0;
};

}  // namespace teko
