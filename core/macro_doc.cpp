/*
 * Turns loosely typed macro JSON into typed entries and steps. Small field readers check presence
 * and type, so a missing or mistyped field becomes none or a default instead of an error.
 * `parse_macro_entry` needs only an id and keeps actions and events as raw JSON; each action is
 * then read on its own by `parse_macro_step`. That function answers `Skip` when a step lacks
 * something it cannot do without, and `Unknown` for a type it has no branch for.
 */
#include "core/macro_doc.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace teko {

using Json = nlohmann::json;

namespace {

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// A floating-point value rounded half away from zero and saturated to 64 signed bits; NaN is 0.
std::int64_t saturate_i64(double d) {
  // NaN has to leave before the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  double r = std::round(d);
  // The bound is 2^63 written out, with >=, because the largest signed value has no exact double
  // and would round up to 2^63, letting that value reach an undefined cast. The lower bound is
  // exact, so -2^63 itself passes.
  if (r >= 9223372036854775808.0) return kI64Max;
  if (r < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(r);
}

// The same into 64 unsigned bits, negatives and NaN 0.
std::uint64_t saturate_u64(double d) {
  if (std::isnan(d)) return 0;
  double r = std::round(d);
  // Also catches values such as 0.4, which round to zero.
  if (r <= 0) return 0;
  if (r >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(r);
}

// Null when `obj` is not an object or lacks the key. A JSON null comes back as a real pointer, so
// callers still test the type. The pointer refers into `obj` and lasts only while that member
// stays in place.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> uint_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? json_uint(*v) : std::nullopt;
}

// The low 8 bits of a non-negative integer field.
std::optional<std::uint8_t> byte_member(const Json& step, const char* key) {
  auto v = uint_member(step, key);
  if (!v) return std::nullopt;
  // Wraps instead of saturating: 260 becomes 4. A negative or fractional number has already given
  // none.
  return static_cast<std::uint8_t>(*v & 0xFF);
}

// A whole number of at most 64 signed bits (a larger positive value is refused).
std::optional<std::int64_t> int_member(const Json& step, const char* key) {
  const Json* v = member(step, key);
  if (!v) return std::nullopt;
  // Unsigned is tested first because the library's `is_number_integer` is true for unsigned values
  // too, and reading a value above the signed maximum as signed would turn it negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> number_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// One axis of a relative move, limited to -127..127, with 0 for a missing or non-numeric field.
// Fractions round half away from zero: 2.5 gives 3, and -200 gives -127.
int relative_move(const Json& step, const char* key) {
  const Json* v = member(step, key);
  if (!v || !v->is_number()) return 0;
  // The unsigned case is capped before the cast, since a huge value would otherwise become
  // negative and move the pointer the opposite way.
  std::int64_t n = v->is_number_unsigned()  ? static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 127))
                   : v->is_number_integer() ? v->get<std::int64_t>()
                                            : saturate_i64(v->get<double>());
  if (n > 127) n = 127;
  if (n < -127) n = -127;
  return static_cast<int>(n);
}

}  // namespace

// The library's parser stores non-negative integers as unsigned, while values built in code from
// an int are signed; both are accepted. A floating-point number is refused even when whole, such
// as 5.0.
std::optional<std::uint64_t> json_uint(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// With duplicate ids the first entry wins, and entries without a usable id are passed over. The
// result points into `macros`, so it must not outlive a change to that array.
const Json* find_macro_entry(const Json& macros, std::uint64_t id) {
  if (!macros.is_array()) return nullptr;
  for (const auto& entry : macros) {
    auto v = uint_member(entry, "id");
    if (v && *v == id) return &entry;
  }
  return nullptr;
}

// A missing, mistyped or unrecognised kind counts as a sequence.
MacroKind macro_kind(const Json& entry) {
  auto kind = string_member(entry, "kind");
  if (kind == "recording") return MacroKind::Recording;
  if (kind == "recording-reset") return MacroKind::RecordingReset;
  return MacroKind::Sequence;
}

// Only the id is required; the other fields are left unset when absent or of the wrong type.
std::optional<MacroEntry> parse_macro_entry(const Json& entry) {
  auto id = uint_member(entry, "id");
  if (!id) return std::nullopt;
  MacroEntry m;
  m.id = *id;
  m.name = string_member(entry, "name");
  m.auto_name = string_member(entry, "auto");
  m.kind = macro_kind(entry);
  m.mode = string_member(entry, "mode");
  m.key_mode = string_member(entry, "keyMode");
  m.speed = number_member(entry, "speed");
  m.target = uint_member(entry, "target");
  m.reset_id = uint_member(entry, "resetId");
  // Anything but an array is ignored, so `actions` and `events` keep their initial values.
  if (const Json* a = member(entry, "actions"); a && a->is_array()) m.actions = *a;
  if (const Json* e = member(entry, "events"); e && e->is_array()) m.events = *e;
  return m;
}

std::string step_type(const Json& step) { return string_member(step, "type").value_or(""); }

bool is_known_step_type(std::string_view type) {
  // The size must equal the number of names: a larger one would leave empty entries at the end,
  // and a step without a type would then count as known. `call`, `loop_start` and `loop_end` are
  // listed here although `parse_macro_step` returns `Unknown` for them.
  static constexpr std::array<std::string_view, 19> kTypes = {
      "delay",        "hotkey",         "key_down",     "key_up",       "text",     "key",        "mouse_click",
      "mouse_down",   "mouse_up",       "mouse_move",   "mouse_position", "mouse_window", "center_mouse",
      "system_power", "open_app",       "plugin",       "call",         "loop_start", "loop_end"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

// The result is at least 1: a missing count, 0, -3 and 0.4 all give 1, and 2.5 gives 3. There is
// no upper limit short of the signed 64-bit maximum.
std::int64_t read_count(const Json& step) {
  const Json* v = member(step, "count");
  if (!v || !v->is_number()) return 1;
  std::int64_t n;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    n = u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
  } else {
    n = saturate_i64(v->get<double>());
  }
  return n <= 0 ? 1 : n;
}

// The default applies only when the gap is missing or not a number. An explicit 0 stays 0, and
// negatives become 0.
std::uint64_t read_gap(const Json& step) {
  const Json* v = member(step, "gap");
  if (!v || !v->is_number()) return kDefaultGapMs;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return saturate_u64(v->get<double>());
}

MouseButton read_button(const Json& step) {
  auto b = string_member(step, "button");
  if (b == "middle") return MouseButton::Middle;
  if (b == "right") return MouseButton::Right;
  return MouseButton::Left;
}

// `Skip` and `Unknown` both carry the type text, so the caller can still tell which step it was.
MacroStep parse_macro_step(const Json& s) {
  const std::string type = step_type(s);
  // Unlike `read_gap`, this takes whole numbers only: 20.6 gives a delay of 0, where a gap would
  // become 21.
  if (type == "delay") return step::Delay{uint_member(s, "ms").value_or(0)};
  // The keycode stays optional, so a step holding only modifiers differs from one with usage 0.
  if (type == "key_down" || type == "key_up")
    return step::Keys{type == "key_down", byte_member(s, "modifier").value_or(0), byte_member(s, "keycode")};
  if (type == "hotkey")
    return step::Hotkey{byte_member(s, "modifier").value_or(0), byte_member(s, "keycode"), read_count(s), read_gap(s)};
  if (type == "key") {
    auto code = string_member(s, "code");
    // The name is resolved here, so a name `parse_key_code` does not know drops the step at this
    // point.
    auto key = code ? parse_key_code(*code) : std::nullopt;
    if (!key) return step::Skip{type};
    return step::Key{*key, read_count(s), read_gap(s)};
  }
  if (type == "text") {
    auto text = string_member(s, "text");
    if (!text || text->empty()) return step::Skip{type};
    return step::Text{*text, read_count(s), read_gap(s)};
  }
  if (type == "mouse_click") return step::MouseClick{read_button(s), read_count(s), read_gap(s)};
  if (type == "mouse_down" || type == "mouse_up") return step::MouseButtonStep{type == "mouse_down", read_button(s)};
  if (type == "mouse_move") return step::MouseMove{relative_move(s, "dx"), relative_move(s, "dy")};
  if (type == "mouse_position") {
    // Both coordinates must be whole numbers; 10.5 skips the step. Values beyond 32 bits wrap, so
    // 4294967295 becomes -1.
    auto x = int_member(s, "x");
    auto y = int_member(s, "y");
    if (!x || !y) return step::Skip{type};
    // The low 32 bits as a signed number.
    return step::MousePosition{static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*x))),
                               static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*y)))};
  }
  if (type == "mouse_window") {
    // Fractions are passed on as read, with no range check here.
    auto fx = number_member(s, "fx");
    auto fy = number_member(s, "fy");
    if (!fx || !fy) return step::Skip{type};
    return step::MouseWindow{*fx, *fy};
  }
  if (type == "center_mouse") return step::CenterMouse{};
  if (type == "system_power") {
    auto mode = string_member(s, "mode");
    // An empty mode is let through, whereas `open_app` below also refuses an empty target.
    if (!mode) return step::Skip{type};
    return step::SystemPower{*mode};
  }
  if (type == "open_app") {
    auto target = string_member(s, "target");
    if (!target || target->empty()) return step::Skip{type};
    return step::OpenApp{*target};
  }
  if (type == "plugin") {
    auto plugin = string_member(s, "plugin");
    if (!plugin) return step::Skip{type};
    // Only the plugin name is required; a missing operation becomes empty text and a missing value
    // 0.
    return step::Plugin{*plugin, string_member(s, "op").value_or(""), number_member(s, "value").value_or(0.0)};
  }
  return step::Unknown{type};
}

}  // namespace teko
