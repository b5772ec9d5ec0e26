/*
 * Plays a macro in the caller's thread. run_actions flattens the steps into one list, and a Player
 * performs them in order: it sends input, waits on the clock, or passes work to the launcher, the
 * clipboard and the plugin actions. Keys and buttons pressed without a release are remembered in
 * the Player, which lets go of them at the end, also when a step throws. The services of the
 * environment may be null; a step that needs one is then skipped or reported. Pasting through the
 * clipboard is serialised between players by one lock.
 */
#include "src/sequences/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "core/flujo.hpp"
#include "core/macro_doc.hpp"
#include "core/utf8.hpp"
#include "src/sequences/open_target.hpp"

namespace teko {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// Bounds how long a Delay step sleeps before it looks at the stop flags again.
constexpr auto kDelaySlice = milliseconds(10);
constexpr auto kPasteSettle = milliseconds(30);
constexpr auto kPasteRestoreAfter = milliseconds(120);
constexpr auto kUnicodeCharGap = milliseconds(4);

// Milliseconds as a duration the clock can hold (about 290 years at most).
nanoseconds ms_duration(std::uint64_t ms) {
  // Gives 9223372036854, the largest millisecond count whose nanoseconds still fit in 64 signed
  // bits.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000);
  return std::chrono::duration_cast<nanoseconds>(milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs))));
}

void wait_ms(const SequenceEnv& env, std::uint64_t ms) {
  if (ms > 0 && env.clock) env.clock->sleep_for(ms_duration(ms));
}

// An empty batch is not passed on, so releasing when nothing is held sends nothing.
void send(const SequenceEnv& env, const std::vector<InputRecord>& batch) {
  if (!batch.empty() && env.input) env.input->send(batch);
}

void diag(const SequenceEnv& env, const std::string& line) {
  if (env.diag) env.diag(line);
}

void type_unicode(const SequenceEnv& env, const std::vector<char32_t>& chars) {
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t cp = chars[i];
    std::uint16_t units[2];
    int n = 1;
    // Code points above the 16-bit range need two UTF-16 units. For U+1F600, `v` is 0xF600, which
    // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      units[0] = static_cast<std::uint16_t>(0xD800 + (v >> 10));
      units[1] = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<std::uint16_t>(cp);
    }
    for (int k = 0; k < n; ++k) send(env, {InputRecord::unicode(units[k], false), InputRecord::unicode(units[k], true)});
    // The pause falls between characters, not between the two units of one character, and not
    // after the last.
    if (i + 1 < chars.size() && env.clock) env.clock->sleep_for(kUnicodeCharGap);
  }
}

std::pair<std::uint32_t, std::uint32_t> button_flags(MouseButton b) {
  switch (b) {
    case MouseButton::Middle: return {kMouseMiddleDown, kMouseMiddleUp};
    case MouseButton::Right: return {kMouseRightDown, kMouseRightUp};
    case MouseButton::Left: break;
  }
  // Left is answered after the switch, so the function returns a pair for a value outside the
  // enumeration as well.
  return {kMouseLeftDown, kMouseLeftUp};
}

// Modifiers come first, so pressing the list in order has them down before the key. A key code
// that hid_to_vk does not know leaves just the modifiers.
std::vector<VkKey> keys_of(std::uint8_t modifier, std::optional<std::uint8_t> keycode) {
  auto keys = modifier_vks(modifier);
  if (keycode) {
    if (auto k = hid_to_vk(*keycode)) keys.push_back(*k);
  }
  return keys;
}

// A product rounded half away from zero and clamped to 32 signed bits (NaN is 0).
std::int64_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  // The limits are tested before the cast, because converting a double that is out of range is
  // undefined behaviour.
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// One run of a step list. The environment is held by reference and the stop flag by plain pointer,
// so both must outlive the player; the stop flag may be null.
class Player {
 public:
  Player(const SequenceEnv& env, std::shared_ptr<App> app, const std::atomic<bool>* stop)
      : env_(env), app_(std::move(app)), stop_(stop) {}

  void run(const std::vector<Json>& steps) {
    try {
      for (const auto& s : steps) {
        if (stopped()) break;
        // A step is parsed when its turn comes, and the parsed type picks the overload of
        // `perform`.
        std::visit([this](const auto& st) { perform(st); }, parse_macro_step(s));
      }
    } catch (...) {
      release_all();  // nothing stays pressed when a step fails
      throw;
    }
    release_all();
  }

 private:
  bool stopped() const {
    return (env_.abort && env_.abort->load()) || (stop_ && stop_->load());
  }

  // The gap lies between repetitions: a count of 3 with a gap of 50 waits twice, 100 ms in all. A
  // count of zero or less does nothing.
  template <typename F>
  void repeat(std::int64_t count, std::uint64_t gap, F&& once) {
    for (std::int64_t i = 0; i < count; ++i) {
      if (i > 0) wait_ms(env_, gap);
      once();
    }
  }

  void perform(const step::Delay& d) {
    if (d.ms == 0 || !env_.clock) return;
    // Measuring against a deadline keeps oversleeping in one slice from adding up. A delay of 25
    // ms sleeps 10, 10 and 5 ms if the clock is exact.
    const auto deadline = env_.clock->now() + ms_duration(d.ms);
    while (!stopped()) {
      const auto left = deadline - env_.clock->now();
      if (left <= nanoseconds::zero()) break;
      env_.clock->sleep_for(std::min<nanoseconds>(left, kDelaySlice));
    }
  }

  void perform(const step::Keys& k) {
    auto keys = keys_of(k.modifier, k.keycode);
    if (k.down) {
      std::vector<InputRecord> batch;
      for (const auto& key : keys) batch.push_back(InputRecord::key(key, false));
      send(env_, batch);
      // Remembered so that release_all can let go of keys the macro never releases itself.
      held_keys_.insert(held_keys_.end(), keys.begin(), keys.end());
    } else {
      std::vector<InputRecord> batch;
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) batch.push_back(InputRecord::key(*it, true));
      send(env_, batch);
      // Matches by `vk` alone and drops each matching entry, so a key pressed by two steps is
      // forgotten after one release.
      std::erase_if(held_keys_, [&](const VkKey& h) {
        return std::any_of(keys.begin(), keys.end(), [&](const VkKey& k2) { return k2.vk == h.vk; });
      });
    }
  }

  void perform(const step::Hotkey& h) {
    auto keys = keys_of(h.modifier, h.keycode);
    // Without keys there is nothing to send, and the gaps between repetitions are not waited out
    // either.
    if (keys.empty()) return;
    repeat(h.count, h.gap, [&] { send_chord(env_, keys); });
  }

  void perform(const step::Key& k) {
    repeat(k.count, k.gap, [&] { send_chord(env_, {k.key}); });
  }

  void perform(const step::Text& t) {
    repeat(t.count, t.gap, [&] { type_once(t.text); });
  }

  void perform(const step::MouseClick& c) {
    const auto flags = button_flags(c.button);
    repeat(c.count, c.gap,
           [&] { send(env_, {InputRecord::mouse(flags.first), InputRecord::mouse(flags.second)}); });
  }

  void perform(const step::MouseButtonStep& b) {
    auto [down, up] = button_flags(b.button);
    if (b.down) {
      send(env_, {InputRecord::mouse(down)});
      // The up flag is stored along with the down flag, so release_all needs no lookup.
      held_buttons_.emplace_back(down, up);
    } else {
      send(env_, {InputRecord::mouse(up)});
      std::erase_if(held_buttons_, [down = down](const auto& h) { return h.first == down; });
    }
  }

  void perform(const step::MouseMove& m) { send(env_, {InputRecord::mouse(kMouseMove, m.dx, m.dy)}); }

  void perform(const step::MousePosition& p) {
    if (env_.input) env_.input->set_cursor_pos(p.x, p.y);
  }

  void perform(const step::MouseWindow& w) {
    if (!env_.foreground || !env_.input) return;
    auto rect = env_.foreground->foreground_rect();
    if (!rect) return;
    // `fx` and `fy` are fractions of the window's size: with left 100, width 800 and `fx` 0.5, x
    // is 100 + 400 = 500. The sum is made in 64 bits and clamped to 32 afterwards.
    const std::int64_t x = rect->left + clamp_i32(w.fx * static_cast<double>(rect->width));
    const std::int64_t y = rect->top + clamp_i32(w.fy * static_cast<double>(rect->height));
    env_.input->set_cursor_pos(clamp_i32(x), clamp_i32(y));
  }

  void perform(const step::CenterMouse&) {
    if (!env_.input) return;
    auto size = env_.input->screen_size();
    if (!size) return;
    env_.input->set_cursor_pos(size->width / 2, size->height / 2);
  }

  void perform(const step::SystemPower& p) { run_power_action(env_, p.mode); }
  void perform(const step::OpenApp& o) { open_target(env_, o.target); }

  void perform(const step::Plugin& p) {
    if (env_.plugins) env_.plugins->trigger_plugin_action(app_, p.plugin, p.op, p.value);
  }

  void perform(const step::Skip&) {}

  // An unknown step is reported and the run goes on with the next one.
  void perform(const step::Unknown& u) { diag(env_, "[secuencias] paso «" + u.type + "» desconocido"); }

  // One repetition of a text step: runs of ordinary characters are typed; tab, line feed and carriage
  // return (a CR LF pair counting once) press their keys.
  void type_once(const std::string& text) {
    auto chars = code_points(text);
    std::string run;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      if (c == U'\t' || c == U'\n' || c == U'\r') {
        // What was collected so far is typed before the key, which keeps the order: "ab\tc" gives
        // "ab", Tab, "c". An empty run types nothing.
        type_text(env_, run);
        run.clear();
        send_chord(env_, {VkKey{c == U'\t' ? kVkTab : kVkReturn, false}});
        // Skips the line feed of a CR LF pair, so "a\r\nb" presses Return once.
        if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
        continue;
      }
      append_utf8(run, c);
    }
    type_text(env_, run);
  }

  // Lets go of the keys first and then the buttons, each list from the last pressed to the first.
  // Clearing the lists makes a second call send nothing.
  void release_all() {
    send(env_, build_key_up_inputs(held_keys_));
    held_keys_.clear();
    for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it) send(env_, {InputRecord::mouse(it->second)});
    held_buttons_.clear();
  }

  const SequenceEnv& env_;
  std::shared_ptr<App> app_;
  const std::atomic<bool>* stop_;
  std::vector<VkKey> held_keys_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> held_buttons_;  // (down flag, up flag)
};

}  // namespace

std::mutex& clipboard_typing_lock() {
  // One mutex for the whole program, created on first use; the language makes that creation
  // thread-safe.
  static std::mutex m;
  return m;
}

std::vector<InputRecord> build_key_up_inputs(const std::vector<VkKey>& held) {
  std::vector<InputRecord> out;
  for (auto it = held.rbegin(); it != held.rend(); ++it) out.push_back(InputRecord::key(*it, true));
  return out;
}

// For Ctrl and V the first batch is Ctrl down, V down and the second is V up, Ctrl up, so the
// modifier surrounds the key.
void send_chord(const SequenceEnv& env, const std::vector<VkKey>& keys) {
  std::vector<InputRecord> down;
  for (const auto& k : keys) down.push_back(InputRecord::key(k, false));
  send(env, down);
  send(env, build_key_up_inputs(keys));
}

void type_text(const SequenceEnv& env, const std::string& text) {
  if (text.empty()) return;
  auto chars = code_points(text);
  // Counts code points, not bytes: "Año" has 3 and is typed, while "¡Año!" has 5 and is pasted.
  if (chars.size() < kPasteMinChars) {
    type_unicode(env, chars);
    return;
  }
  // Held from the read to the restore. Otherwise another player could save this text as the
  // earlier content and put it back later.
  std::unique_lock lock(clipboard_typing_lock());
  Result<std::string> saved = Failure{"sin portapapeles"};
  bool written = false;
  if (env.clipboard) {
    saved = env.clipboard->read_text();
    written = env.clipboard->write_text(text).ok();
  }
  if (!written) {
    // Typing does not touch the clipboard, so other players need not wait for it.
    lock.unlock();
    type_unicode(env, chars);
    return;
  }
  // Leaves the desktop a moment to take up the new content before Ctrl+V asks for it.
  if (env.clock) env.clock->sleep_for(kPasteSettle);
  send_chord(env, {VkKey{kVkLControl, false}, VkKey{kVkV, false}});
  // The program in front reads the clipboard after the keys reach it; restoring at once could make
  // it paste the earlier text.
  if (env.clock) env.clock->sleep_for(kPasteRestoreAfter);
  // If the earlier content could not be read as text, or was empty, the pasted text stays in the
  // clipboard.
  if (saved && !saved.value().empty()) env.clipboard->write_text(saved.value());
}

void open_target(const SequenceEnv& env, const std::string& target) {
  const OpenPlan plan = plan_open_target(target);
  // Stands as the result when there is no launcher, so that case is reported like a failed start.
  Result<> started = Failure{"sin lanzador"};
  if (env.launcher) {
    switch (plan.kind) {
      case OpenPlan::Kind::Uri: started = env.launcher->open_uri(plan.value); break;
      case OpenPlan::Kind::DesktopEntry: started = env.launcher->launch_desktop_entry(plan.value); break;
      case OpenPlan::Kind::Program: started = env.launcher->spawn(plan.argv); break;
      case OpenPlan::Kind::Missing: started = Failure{"no existe"}; break;
    }
  }
  if (!started) diag(env, "[secuencias] no se pudo abrir «" + target + "»");
}

void run_power_action(const SequenceEnv& env, const std::string& mode) {
  auto argv = power_command(mode);
  if (!argv) {
    diag(env, "[secuencias] acción de energía «" + mode + "» desconocida");
    return;
  }
  // Success means that the command started, not that the power action was carried out.
  Result<> started = env.launcher ? env.launcher->spawn(*argv) : Failure{"sin lanzador"};
  if (!started) diag(env, "[secuencias] acción de energía «" + mode + "»: " + started.error());
}

void run_actions(const SequenceEnv& env, std::shared_ptr<App> app, const Json& macro, const Json& macros,
                 const std::atomic<bool>* stop) {
  if (!macro.is_object()) return;
  auto it = macro.find("actions");
  if (it == macro.end() || !it->is_array()) return;
  MacroResolver resolve = [&macros](std::uint64_t id) { return find_macro_actions(macros, id); };
  // The list is flattened before the first step plays, so `resolve`, which refers to `macros`, is
  // not needed during playback.
  const auto steps = flatten_actions(*it, resolve);
  Player(env, std::move(app), stop).run(steps);
}

}  // namespace teko
