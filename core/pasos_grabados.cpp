/*
 * Turns recorded input events into JSON macro steps. Options are read first, the events are
 * trimmed by clean_events, and events_to_steps then walks them once in order. A StepConverter
 * carries the time of the last step, the last pointer position and the held keys from one event to
 * the next. Each delay is written just before the step it precedes, so emit_delay_step must run
 * before the push. An event that writes no step leaves the time alone, and its wait goes into the
 * next delay.
 */
#include "core/pasos_grabados.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/keycodes.hpp"

namespace teko {

namespace {

using Json = nlohmann::json;
using Kind = Evento::Kind;

// Compared with the raw event code, not with the modifier bits that code_hid returns.
constexpr std::array<std::uint32_t, 8> kModifierCodes = {0x1D, 0x2A, 0x36, 0x38, 0xE1D, 0xE38, 0xE5B, 0xE5C};

bool is_modifier_code(std::uint32_t c) {
  return std::find(kModifierCodes.begin(), kModifierCodes.end(), c) != kModifierCodes.end();
}

// The pointer refers into `opts` and is good only while that object lives unchanged; null means
// missing or not a string.
const std::string* text_member(const Json& opts, const char* key) {
  auto it = opts.find(key);
  if (it == opts.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Auto-repeat sends several presses for one release, so a single entry per code lets that release
// clear the key.
void add_unique(std::vector<std::uint32_t>& set, std::uint32_t c) {
  if (std::find(set.begin(), set.end(), c) == set.end()) set.push_back(c);
}

bool remove_from(std::vector<std::uint32_t>& set, std::uint32_t c) {
  auto it = std::find(set.begin(), set.end(), c);
  if (it == set.end()) return false;
  set.erase(it);
  return true;
}

std::int32_t clamp127(long long v) { return static_cast<std::int32_t>(std::clamp<long long>(v, -127, 127)); }

}  // namespace

StepOptions step_options(const Json& opts, const std::optional<WindowRect>& window) {
  StepOptions out;
  if (!opts.is_object()) return out;
  if (const auto* d = text_member(opts, "delay")) {
    if (*d == "real") out.delay = DelayMode::Real;
    if (*d == "fixed") out.delay = DelayMode::Fixed;
  }
  // fixedMs is read only in fixed mode. Negative, fractional or non-numeric values leave the
  // default of 20.
  if (out.delay == DelayMode::Fixed) {
    auto it = opts.find("fixedMs");
    if (it != opts.end()) {
      if (it->is_number_unsigned())
        out.fixed_ms = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        out.fixed_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (const auto* m = text_member(opts, "mouse")) {
    if (*m == "relative") out.mouse = PointerMode::Relative;
    if (*m == "absolute") out.mouse = PointerMode::Absolute;
    if (*m == "window") {
      if (window) {
        out.mouse = PointerMode::Window;
        out.window = *window;
      } else {
        // Window fractions cannot be computed without a rectangle, so the positions are kept as
        // absolute ones.
        out.mouse = PointerMode::Absolute;
      }
    }
  }
  return out;
}

// The forward pass copies events and tracks which keys are down, so `held` ends up with the keys
// never released. The backward pass needs that final state. With Ctrl down, C down, C up, Shift
// down, it removes Shift and stops at C up, which keeps Ctrl.
std::vector<Evento> clean_events(const std::vector<Evento>& events) {
  std::vector<Evento> out;
  out.reserve(events.size());
  std::vector<std::uint32_t> held;
  for (const auto& e : events) {
    if (e.kind == Kind::TeclaAbajo) {
      add_unique(held, e.code);
    } else if (e.kind == Kind::TeclaArriba) {
      if (!remove_from(held, e.code)) continue;
    }
    out.push_back(e);
  }
  // Backward: modifier presses still held at the end (the chord that stopped the recording) go.
  for (std::size_t i = out.size(); i > 0;) {
    // Decrementing before use keeps the index right after an erase: what slides down into slot i
    // was already examined.
    --i;
    const auto& e = out[i];
    // Pointer moves are kept but do not end the scan, since the mouse may move between the presses
    // of the chord.
    if (e.kind == Kind::Mover) continue;
    if (e.kind == Kind::TeclaAbajo && is_modifier_code(e.code) &&
        std::find(held.begin(), held.end(), e.code) != held.end()) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    break;
  }
  // Runs last because the first event may have been one of those dropped.
  rebase_events(out);
  return out;
}

// The first step gets no delay, so silence at the start is lost. The time advances even when no
// delay is written.
void emit_delay_step(StepConverter& conv, std::uint64_t t) {
  if (conv.last_step_t) {
    switch (conv.options.delay) {
      case DelayMode::Real: {
        // Times are unsigned; an event earlier than the last step counts as no gap instead of
        // wrapping to a huge one.
        std::uint64_t gap = t > *conv.last_step_t ? t - *conv.last_step_t : 0;
        // Rounds to the nearest 10 ms: 14 gives 10 and 15 gives 20. Gaps under 10 are dropped, not
        // carried over.
        if (gap >= 10) conv.steps.push_back(Json{{"type", "delay"}, {"ms", (gap + 5) / 10 * 10}});
        break;
      }
      case DelayMode::Fixed:
        if (conv.options.fixed_ms > 0) conv.steps.push_back(Json{{"type", "delay"}, {"ms", conv.options.fixed_ms}});
        break;
      case DelayMode::None:
        break;
    }
  }
  conv.last_step_t = t;
}

void emit_pointer_step(StepConverter& conv, std::int32_t x, std::int32_t y, std::uint64_t t) {
  auto& p = conv.pointer;
  switch (conv.options.mouse) {
    case PointerMode::None:
      return;
    case PointerMode::Relative: {
      // A relative move needs a starting point, so the first position is only remembered.
      if (!p) {
        p = std::make_pair(x, y);
        return;
      }
      // Widened first, because the difference of two 32-bit coordinates may not fit in 32 bits.
      long long dx = static_cast<long long>(x) - p->first;
      long long dy = static_cast<long long>(y) - p->second;
      if (dx == 0 && dy == 0) return;
      emit_delay_step(conv, t);
      // A step carries at most 127 per axis, so longer moves are split: (300, -10) becomes (127,
      // -10), (127, 0), (46, 0). The pieces share the one delay above.
      while (dx != 0 || dy != 0) {
        auto sx = clamp127(dx), sy = clamp127(dy);
        conv.steps.push_back(Json{{"type", "mouse_move"}, {"dx", sx}, {"dy", sy}});
        dx -= sx;
        dy -= sy;
      }
      p = std::make_pair(x, y);
      return;
    }
    case PointerMode::Absolute:
      if (p && p->first == x && p->second == y) return;
      emit_delay_step(conv, t);
      conv.steps.push_back(Json{{"type", "mouse_position"}, {"x", x}, {"y", y}});
      p = std::make_pair(x, y);
      return;
    case PointerMode::Window: {
      const auto& w = conv.options.window;
      // Also keeps the divisions below from dividing by zero.
      if (w.width <= 0 || w.height <= 0) return;
      if (p && p->first == x && p->second == y) return;
      emit_delay_step(conv, t);
      // Position as a fraction of the window, to four decimals: x 300 with left 100 and width 800
      // gives 0.25. Points outside the window fall below 0 or above 1.
      double fx = std::round((static_cast<double>(x) - w.left) / w.width * 10000.0) / 10000.0;
      double fy = std::round((static_cast<double>(y) - w.top) / w.height * 10000.0) / 10000.0;
      conv.steps.push_back(Json{{"type", "mouse_window"}, {"fx", fx}, {"fy", fy}});
      p = std::make_pair(x, y);
      return;
    }
  }
}

Json events_to_steps(const std::vector<Evento>& events, const StepOptions& options) {
  StepConverter conv;
  conv.options = options;
  for (const auto& e : events) {
    switch (e.kind) {
      case Kind::TeclaAbajo: {
        // Auto-repeat presses of a held key give no second key_down.
        if (std::find(conv.held.begin(), conv.held.end(), e.code) != conv.held.end()) break;
        auto hid = code_hid(e.code);
        if (!hid) break;
        conv.held.push_back(e.code);
        emit_delay_step(conv, e.t);
        conv.steps.push_back(Json{{"type", "key_down"}, {"modifier", hid->modifier}, {"keycode", hid->usage}});
        break;
      }
      case Kind::TeclaArriba: {
        auto hid = code_hid(e.code);
        if (!hid) break;
        // The result is ignored: a release without a press still becomes a key_up here, as
        // dropping those is left to clean_events.
        remove_from(conv.held, e.code);
        emit_delay_step(conv, e.t);
        conv.steps.push_back(Json{{"type", "key_up"}, {"modifier", hid->modifier}, {"keycode", hid->usage}});
        break;
      }
      case Kind::BotonAbajo:
      case Kind::BotonArriba: {
        // The X buttons (4 and 5) have no step: a click would land wherever the pointer is.
        if (e.code != 1 && e.code != 2 && e.code != 3) break;
        // The pointer goes first so the button acts where it was recorded. In real mode the delay
        // after a pointer step at the same time is zero; in fixed mode it adds a second pause.
        emit_pointer_step(conv, e.x, e.y, e.t);
        emit_delay_step(conv, e.t);
        const char* button = e.code == 3 ? "middle" : e.code == 2 ? "right" : "left";
        conv.steps.push_back(
            Json{{"type", e.kind == Kind::BotonAbajo ? "mouse_down" : "mouse_up"}, {"button", button}});
        break;
      }
      case Kind::Mover:
        emit_pointer_step(conv, e.x, e.y, e.t);
        break;
      case Kind::Rueda:
        break;
    }
  }
  // A member of a local is not moved implicitly on return; without std::move the whole step list
  // would be copied.
  return std::move(conv.steps);
}

}  // namespace teko
