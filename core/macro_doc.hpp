#pragma once
// The macro document as the backend reads it: entries of the configuration's "macros" list and their
// steps. The document is kept as JSON (writers keep fields and step types they do not know); these are
// the backend's readings of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/keycodes.hpp"

namespace teko {

// A JSON integer of 0 or more (fractional numbers, strings and negatives are not).
std::optional<std::uint64_t> json_uint(const nlohmann::json& v);

// The first entry of a macro list whose "id" is the non-negative integer `id`, or null.
const nlohmann::json* find_macro_entry(const nlohmann::json& macros, std::uint64_t id);

enum class MacroKind { Sequence, Recording, RecordingReset };

// "recording" and "recording-reset" by their exact text; anything else is a step sequence.
MacroKind macro_kind(const nlohmann::json& entry);

// One entry of "macros". Fields of the wrong type read as absent.
struct MacroEntry {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> auto_name;  // "auto"
  MacroKind kind = MacroKind::Sequence;
  std::optional<std::string> mode;
  std::optional<std::string> key_mode;  // "keyMode"
  std::optional<double> speed;
  std::optional<std::uint64_t> target;
  std::optional<std::uint64_t> reset_id;  // "resetId"
  nlohmann::json actions = nlohmann::json::array();  // empty when missing or not a list
  nlohmann::json events = nlohmann::json::array();
};

// None when the value is not an object or its "id" is not a non-negative integer.
std::optional<MacroEntry> parse_macro_entry(const nlohmann::json& entry);

// The step's "type" when it is a string, else the empty type.
std::string step_type(const nlohmann::json& step);

// Every type some reader of the document knows.
bool is_known_step_type(std::string_view type);

// "count": a number rounded half away from zero and saturated to 64 bits; 0 or less, missing or not a
// number gives 1.
std::int64_t read_count(const nlohmann::json& step);
// "gap" in ms: a number rounded half away from zero, negatives 0, saturated; missing or not a number 20.
std::uint64_t read_gap(const nlohmann::json& step);

inline constexpr std::uint64_t kDefaultGapMs = 20;

enum class MouseButton { Left, Right, Middle };

// "middle" and "right" by their text; anything else is the left button.
MouseButton read_button(const nlohmann::json& step);

// The player's reading of one leaf step.
namespace step {

struct Delay {
  std::uint64_t ms = 0;  // a fractional, negative or missing "ms" waits nothing
};
// "key_down" / "key_up": the modifier bits and the key (low 8 bits of non-negative integers).
struct Keys {
  bool down = true;
  std::uint8_t modifier = 0;
  std::optional<std::uint8_t> keycode;
};
struct Hotkey {
  std::uint8_t modifier = 0;
  std::optional<std::uint8_t> keycode;
  std::int64_t count = 1;
  std::uint64_t gap = kDefaultGapMs;
};
// Old-format single key ("key" with a known "code").
struct Key {
  VkKey key;
  std::int64_t count = 1;
  std::uint64_t gap = kDefaultGapMs;
};
struct Text {
  std::string text;
  std::int64_t count = 1;
  std::uint64_t gap = kDefaultGapMs;
};
struct MouseClick {
  MouseButton button = MouseButton::Left;
  std::int64_t count = 1;
  std::uint64_t gap = kDefaultGapMs;
};
// "mouse_down" / "mouse_up".
struct MouseButtonStep {
  bool down = true;
  MouseButton button = MouseButton::Left;
};
// Relative pointer move, "dx" and "dy" within -127..127.
struct MouseMove {
  int dx = 0;
  int dy = 0;
};
struct MousePosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct MouseWindow {
  double fx = 0;
  double fy = 0;
};
struct CenterMouse {};
struct SystemPower {
  std::string mode;
};
struct OpenApp {
  std::string target;
};
struct Plugin {
  std::string plugin;
  std::string op;
  double value = 0;
};
// A known type whose fields make it do nothing (an empty text, a "key" with an unknown code, …).
struct Skip {
  std::string type;
};
// A type the player does not know (also steps without a type).
struct Unknown {
  std::string type;
};

}  // namespace step

using MacroStep = std::variant<step::Delay, step::Keys, step::Hotkey, step::Key, step::Text, step::MouseClick,
                               step::MouseButtonStep, step::MouseMove, step::MousePosition, step::MouseWindow,
                               step::CenterMouse, step::SystemPower, step::OpenApp, step::Plugin, step::Skip,
                               step::Unknown>;

// The player's reading of a leaf step ("call" and the loop markers never reach it and read as unknown).
MacroStep parse_macro_step(const nlohmann::json& step);

}  // namespace teko
