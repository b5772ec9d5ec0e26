/*
 * Converts recorded input events to and from JSON, collects them in a capture buffer and decides
 * what a key means while recording. Reading and writing share one table of field names per kind,
 * which keeps the two directions in step. The buffer's push methods take the event's time from
 * their caller, and pointer moves are thinned out as they arrive. The key decision is separate: it
 * answers with a verdict and adds nothing to the buffer itself.
 */
#include "core/grabadora.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/keycodes.hpp"

namespace teko {

namespace {

using Json = nlohmann::json;
using Kind = Evento::Kind;

// A tag's position is the numeric value of its Kind, cast both ways below. This order, the rows of
// kFields and the enum must change together, or events are written and read as another kind.
constexpr std::array<std::string_view, 6> kTags = {"kdown", "kup", "mdown", "mup", "wheel", "move"};

// The field names of each variant, in their order.
constexpr std::array<std::array<const char*, 4>, 6> kFields = {{
    {"c", "t", nullptr, nullptr},
    {"c", "t", nullptr, nullptr},
    {"b", "x", "y", "t"},
    {"b", "x", "y", "t"},
    {"r", "d", "t", nullptr},
    {"x", "y", "t", nullptr},
}};

// Names fill a row from the left, so the first null ends the count; the size bound stops rows
// where all four places are used.
std::size_t field_count(Kind k) {
  const auto& f = kFields[static_cast<std::size_t>(k)];
  std::size_t n = 0;
  while (n < f.size() && f[n]) ++n;
  return n;
}

std::optional<Kind> evento_tag_visitor(const Json& tag) {
  if (!tag.is_string()) return std::nullopt;
  const auto& s = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (s == kTags[i]) return static_cast<Kind>(i);
  return std::nullopt;
}

// A JSON integer within [lo, hi].
std::optional<std::int64_t> signed_field(const Json& v, std::int64_t lo, std::int64_t hi) {
  // The JSON library also reports unsigned numbers as integers, so they are handled first: above
  // the signed 64-bit range, reading them as signed would turn them negative. The lower bound
  // needs no test here because both callers pass one that is at most 0.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// Sets one named field of `e` from `v`; false when `v` is not a fitting integer.
bool read_field(Evento& e, std::string_view name, const Json& v) {
  constexpr std::int64_t u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t i32lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t i32hi = std::numeric_limits<std::int32_t>::max();
  // Times may use the full unsigned 64-bit range, which signed_field cannot return, so they have
  // their own branch.
  if (name == "t") {
    if (v.is_number_unsigned()) {
      e.t = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      e.t = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return true;
    }
    return false;
  }
  // These fields take 0 to 4294967295, the others the signed 32-bit range: -1 is accepted for "r"
  // but makes "d" fail, and with it the whole event.
  bool is_unsigned = name == "c" || name == "b" || name == "d";
  auto n = is_unsigned ? signed_field(v, 0, u32) : signed_field(v, i32lo, i32hi);
  if (!n) return false;
  if (name == "c" || name == "b")
    e.code = static_cast<std::uint32_t>(*n);
  else if (name == "d")
    e.d = static_cast<std::uint32_t>(*n);
  else if (name == "x")
    e.x = static_cast<std::int32_t>(*n);
  else if (name == "y")
    e.y = static_cast<std::int32_t>(*n);
  else if (name == "r")
    e.r = static_cast<std::int32_t>(*n);
  return true;
}

// Counterpart of read_field. Any name not listed falls through to the time, so a field added to
// kFields needs a line in both functions.
Json field_value(const Evento& e, std::string_view name) {
  if (name == "c" || name == "b") return e.code;
  if (name == "d") return e.d;
  if (name == "x") return e.x;
  if (name == "y") return e.y;
  if (name == "r") return e.r;
  return e.t;
}

}  // namespace

Json serialize_evento(const Evento& e) {
  Json out = Json::object();
  out["k"] = std::string(kTags[static_cast<std::size_t>(e.kind)]);
  const auto& fields = kFields[static_cast<std::size_t>(e.kind)];
  for (std::size_t i = 0; i < field_count(e.kind); ++i) out[fields[i]] = field_value(e, fields[i]);
  return out;
}

Json serialize_events(const std::vector<Evento>& events) {
  Json out = Json::array();
  for (const auto& e : events) out.push_back(serialize_evento(e));
  return out;
}

// Accepts two forms. An object is read by field name and extra keys are ignored. An array is the
// tag followed by the fields in table order, with exactly that length: ["kdown", 30, 5] is code 30
// at time 5, while ["kdown", 30] is rejected.
std::optional<Evento> evento_from_value(const Json& v) {
  Evento e;
  if (v.is_object()) {
    auto tag = v.find("k");
    if (tag == v.end()) return std::nullopt;
    auto kind = evento_tag_visitor(*tag);
    if (!kind) return std::nullopt;
    e.kind = *kind;
    const auto& fields = kFields[static_cast<std::size_t>(*kind)];
    for (std::size_t i = 0; i < field_count(*kind); ++i) {
      auto f = v.find(fields[i]);
      if (f == v.end() || !read_field(e, fields[i], *f)) return std::nullopt;
    }
    return e;
  }
  if (v.is_array()) {
    if (v.empty()) return std::nullopt;
    auto kind = evento_tag_visitor(v[0]);
    if (!kind) return std::nullopt;
    e.kind = *kind;
    std::size_t n = field_count(*kind);
    if (v.size() != n + 1) return std::nullopt;
    const auto& fields = kFields[static_cast<std::size_t>(*kind)];
    for (std::size_t i = 0; i < n; ++i)
      if (!read_field(e, fields[i], v[i + 1])) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// An entry that cannot be read is dropped alone; the rest keep their order.
std::vector<Evento> parse_events(const Json& v) {
  std::vector<Evento> out;
  if (!v.is_array()) return out;
  out.reserve(v.size());
  for (const auto& item : v)
    if (auto e = evento_from_value(item)) out.push_back(*e);
  return out;
}

void rebase_events(std::vector<Evento>& events) {
  if (events.empty() || events.front().t == 0) return;
  // Copied first, because the loop also changes the front event. Times 500, 620, 480 become 0,
  // 120, 0: one earlier than the first is held at 0 instead of wrapping to a huge number.
  std::uint64_t base = events.front().t;
  for (auto& e : events) e.t = e.t > base ? e.t - base : 0;
}

// ------------------------------------------------------------------------------------------ buffer

std::uint64_t CaptureBuffer::elapsed_ms(std::chrono::steady_clock::time_point now) const {
  // A negative difference cast to unsigned would become an enormous time.
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

void CaptureBuffer::push_key_event(std::uint64_t t, bool press, std::uint32_t code) {
  events.push_back(Evento::key(press, code, t));
}

void CaptureBuffer::push_button_event(std::uint64_t t, bool press, std::uint32_t button, std::int32_t x,
                                      std::int32_t y) {
  events.push_back(Evento::button(press, button, x, y, t));
}

void CaptureBuffer::push_wheel_event(std::uint64_t t, std::int32_t notches, std::uint32_t direction) {
  events.push_back(Evento::wheel(notches, direction, t));
}

// Answers whether the move was stored. Time and distance are measured from the last stored move,
// not the last one offered, so slow drift adds up: from x = 100, moves to 101 and 102 are dropped
// and 103 is stored, once 16 ms have passed. A rejected move must leave the last_move fields
// unchanged for this to work.
bool CaptureBuffer::push_move_event(std::uint64_t t, std::int32_t x, std::int32_t y) {
  // A time earlier than the last stored move counts as no gap, so that move is dropped.
  std::uint64_t gap = t > last_move_t ? t - last_move_t : 0;
  if (gap < 16) return false;
  // Subtracts in 64 bits, since two far apart 32-bit coordinates could overflow.
  auto far = [](std::int32_t a, std::int32_t b) { return std::llabs(static_cast<long long>(a) - b) > 2; };
  if (!far(x, last_move_x) && !far(y, last_move_y)) return false;
  last_move_t = t;
  last_move_x = x;
  last_move_y = y;
  events.push_back(Evento::move(x, y, t));
  return true;
}

// The sign is reversed and anything under 120 counts as a whole notch: 240 gives -2, -120 gives 1
// and 30 gives -1.
std::int32_t wheel_notches(std::int32_t delta) {
  long long mag = std::llabs(static_cast<long long>(delta)) / 120;
  if (mag < 1) mag = 1;
  return static_cast<std::int32_t>(delta > 0 ? -mag : mag);
}

// The table is built once, on the first call, then searched in order, the first row with the code
// winning. None can mean either an unlisted code or a listed one without a HID key.
std::optional<HidKey> code_hid(std::uint32_t c) {
  static const std::vector<std::pair<std::uint32_t, std::optional<HidKey>>> table = [] {
    std::vector<std::pair<std::uint32_t, std::optional<HidKey>>> t;
    for (const auto& row : recorder_code_table()) t.emplace_back(row.code, code_to_hid(row.code));
    return t;
  }();
  for (const auto& [code, hid] : table)
    if (code == c) return hid;
  return std::nullopt;
}

bool stop_key_matches(std::int32_t stop_key, std::uint32_t code) {
  if (stop_key == -1) return false;
  auto hid = code_hid(code);
  if (!hid) return false;
  // The stop key is packed with the modifier above the low 8 bits and the usage in them: modifier
  // 2 with usage 4 is 516. -1 stands for no stop key.
  return ((static_cast<std::int32_t>(hid->modifier) << 8) | hid->usage) == stop_key;
}

// The order of the tests matters: the stop key comes before the hotkey, so a key that is both
// stops the recording. Its release is swallowed as well, but only the press sets stop_press.
KeyDecision decide_key(const KeyInput& in, const KeyContext& ctx) {
  KeyDecision out;
  // During playback injected keys are ignored before any other test, so they are neither recorded
  // nor taken for the stop key. Outside playback they are treated like the rest.
  if (in.injected && ctx.playback_active) return out;
  auto code = vk_to_code(in.vk, in.extended);
  if (!code) return out;
  if (stop_key_matches(ctx.stop_key, *code)) {
    out.swallow = true;
    out.stop_press = in.press;
    return out;
  }
  if (ctx.hotkey_vk != 0 && ctx.hotkey_vk == in.vk) {
    std::uint32_t held = ctx.held_modifiers ? ctx.held_modifiers(ctx.held_ctx) : 0;
    // Left out of the recording only when the held modifiers are exactly the hotkey's; with one
    // more held, the key is recorded as usual. Without a held_modifiers function, none count as
    // held.
    if (held == ctx.hotkey_modifiers) return out;
  }
  out.record = *code;
  return out;
}

}  // namespace teko
