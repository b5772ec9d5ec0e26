#pragma once
// Recorded input: the `Evento` record and its JSON form, the capture buffer the input source appends to,
// and the decisions the capture takes for every key and mouse event, as pure functions over neutral
// records so that they are tested without a desktop.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/keycodes.hpp"
#include "core/window_rect.hpp"

namespace teko {

// One recorded input event. `code` is "c" of key events and "b" of button events.
struct Evento {
  enum class Kind : std::uint8_t { TeclaAbajo, TeclaArriba, BotonAbajo, BotonArriba, Rueda, Mover };
  Kind kind = Kind::TeclaAbajo;
  std::uint32_t code = 0;  // "c" or "b"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t r = 0;      // wheel notches
  std::uint32_t d = 0;     // wheel direction: 3 vertical, 4 horizontal
  std::uint64_t t = 0;     // milliseconds

  static Evento key(bool press, std::uint32_t c, std::uint64_t t) {
    return {press ? Kind::TeclaAbajo : Kind::TeclaArriba, c, 0, 0, 0, 0, t};
  }
  static Evento button(bool press, std::uint32_t b, std::int32_t x, std::int32_t y, std::uint64_t t) {
    return {press ? Kind::BotonAbajo : Kind::BotonArriba, b, x, y, 0, 0, t};
  }
  static Evento wheel(std::int32_t r, std::uint32_t d, std::uint64_t t) { return {Kind::Rueda, 0, 0, 0, r, d, t}; }
  static Evento move(std::int32_t x, std::int32_t y, std::uint64_t t) { return {Kind::Mover, 0, x, y, 0, 0, t}; }
  friend bool operator==(const Evento&, const Evento&) = default;
};

// {"k": tag, and exactly the variant's fields}.
nlohmann::json serialize_evento(const Evento& e);
nlohmann::json serialize_events(const std::vector<Evento>& events);
// An object with "k" and the fields by name, or an array [tag, fields in order]; none when it does not read.
std::optional<Evento> evento_from_value(const nlohmann::json& v);
// Not an array: empty; elements that do not read are left out.
std::vector<Evento> parse_events(const nlohmann::json& v);

// Subtracts the first event's time from every event's time (0 as the floor).
void rebase_events(std::vector<Evento>& events);

// The events of one running capture.
struct CaptureBuffer {
  std::vector<Evento> events;
  std::uint64_t last_move_t = 0;
  std::int32_t last_move_x = -9999;
  std::int32_t last_move_y = -9999;
  std::chrono::steady_clock::time_point started;
  std::optional<WindowRect> window;

  explicit CaptureBuffer(std::chrono::steady_clock::time_point start) : started(start) {}
  // Whole milliseconds from the start to `now` (0 before it).
  std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now) const;

  void push_key_event(std::uint64_t t, bool press, std::uint32_t code);
  void push_button_event(std::uint64_t t, bool press, std::uint32_t button, std::int32_t x, std::int32_t y);
  void push_wheel_event(std::uint64_t t, std::int32_t notches, std::uint32_t direction);
  // The move filter: at most one move per 16 ms, and only once the pointer left the 5x5 square around the
  // last kept move. Whether the move was kept.
  bool push_move_event(std::uint64_t t, std::int32_t x, std::int32_t y);
};

// Wheel notches of a delta in 120ths: at least one; negative for a positive delta.
std::int32_t wheel_notches(std::int32_t delta);

// Hotkey modifier bits.
inline constexpr std::uint32_t kHotkeyAlt = 1;
inline constexpr std::uint32_t kHotkeyControl = 2;
inline constexpr std::uint32_t kHotkeyShift = 4;
inline constexpr std::uint32_t kHotkeyWin = 8;

// `code_to_hid` of a recorder code, looked up in a table worked out once (every recorded key asks it).
std::optional<HidKey> code_hid(std::uint32_t code);

// Whether recorder code `code` is the key packed in `stop_key` ((modifier bits << 8) | usage); -1 never is.
bool stop_key_matches(std::int32_t stop_key, std::uint32_t code);

// A key event as the input source sees it.
struct KeyInput {
  bool press = true;
  std::uint16_t vk = 0;
  bool extended = false;
  bool injected = false;  // synthetic input
};

// What the capture state looks like to a key decision.
struct KeyContext {
  bool playback_active = false;
  std::int32_t stop_key = -1;
  std::uint32_t hotkey_modifiers = 0;
  std::uint32_t hotkey_vk = 0;  // 0: no hotkey
  // The hotkey modifiers held now; asked only when the key is the hotkey's key.
  std::uint32_t (*held_modifiers)(void*) = nullptr;
  void* held_ctx = nullptr;
};

struct KeyDecision {
  bool swallow = false;          // the stop key: the focused window must not see it
  bool stop_press = false;       // a press of the stop key
  std::optional<std::uint32_t> record;  // the code to record
};

KeyDecision decide_key(const KeyInput& in, const KeyContext& ctx);

}  // namespace teko
