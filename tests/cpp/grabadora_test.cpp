// Recorded events: their JSON form, the capture buffer, the capture's key decisions and the conversion
// into macro steps.
#include <gtest/gtest.h>

#include "core/grabadora.hpp"
#include "core/pasos_grabados.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;
using K = Evento::Kind;

// ------------------------------------------------------------------------------------------ Evento

TEST(Evento, ReadsObjectsAndArraysAndRefusesTheRest) {
  // An empty want means the value must be refused. Objects are read by field name, so their order
  // and extra fields don't matter; arrays are read by position after the kind, so one element too
  // few or too many refuses them.
  struct Case {
    const char* json;
    std::optional<Evento> want;
  };
  // The numeric rows sit on the type limits: 2147483647 is accepted for a coordinate and
  // 2147483648 is refused, and the time goes up to the full unsigned 64-bit range. Fractions,
  // numeric strings and negative codes or times are refused, not converted.
  const Case cases[] = {
      {R"({"k":"kdown","c":30,"t":0})", Evento::key(true, 30, 0)},
      {R"({"t":5,"c":30,"k":"kup","extra":"x"})", Evento::key(false, 30, 5)},
      {R"(["wheel",-2,3,480])", Evento::wheel(-2, 3, 480)},
      {R"({"k":"move","x":-1920,"y":100,"t":16})", Evento::move(-1920, 100, 16)},
      {R"(["mdown",1,640,360,1520])", Evento::button(true, 1, 640, 360, 1520)},
      {R"({"k":"mup","b":4294967295,"x":-2147483648,"y":2147483647,"t":18446744073709551615})",
       Evento::button(false, 4294967295u, INT32_MIN, INT32_MAX, UINT64_MAX)},
      {R"(["kdown",30])", std::nullopt},
      {R"(["kdown",30,0,1])", std::nullopt},
      {R"({"k":"KDOWN","c":30,"t":0})", std::nullopt},
      {R"({"k":"kdown","c":-1,"t":0})", std::nullopt},
      {R"({"k":"move","x":1.5,"y":0,"t":0})", std::nullopt},
      {R"({"c":30,"t":0})", std::nullopt},
      {R"({"k":"move","x":2147483648,"y":0,"t":0})", std::nullopt},
      {R"({"k":"kdown","c":"30","t":0})", std::nullopt},
      {R"({"k":"kdown","c":30,"t":-1})", std::nullopt},
      {R"("kdown")", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Json::parse throws on malformed text, so a new row has to be valid JSON even when the event
    // it describes is to be refused.
    auto got = evento_from_value(Json::parse(c.json));
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// Both sides are compared as JSON values, so the order of fields is free, but an extra or missing
// field breaks equality.
TEST(Evento, WritesExactlyTheVariantsFieldsAndReadsThemBack) {
  EXPECT_EQ(serialize_evento(Evento::key(true, 30, 0)), Json::parse(R"({"k":"kdown","c":30,"t":0})"));
  EXPECT_EQ(serialize_evento(Evento::button(true, 1, 640, 360, 1520)),
            Json::parse(R"({"k":"mdown","b":1,"x":640,"y":360,"t":1520})"));
  EXPECT_EQ(serialize_evento(Evento::wheel(-2, 4, 7)), Json::parse(R"({"k":"wheel","r":-2,"d":4,"t":7})"));
  // Negative coordinates and UINT64_MAX are here on purpose: a time that passed through a double
  // or a signed type would not come back equal.
  std::vector<Evento> all = {Evento::key(true, 1, 1),          Evento::key(false, 0xE048, 2),
                             Evento::button(true, 3, -5, 6, 3), Evento::button(false, 2, 7, -8, 4),
                             Evento::wheel(1, 3, 5),             Evento::move(-1, -2, UINT64_MAX)};
  EXPECT_EQ(parse_events(serialize_events(all)), all);
}

TEST(Evento, ParseEventsSkipsWhatDoesNotReadAndKeepsOrder) {
  // The second object has no time and the 5 is no event at all, so both are dropped without ending
  // the read. The array form after them is still picked up, which shows that the two forms may be
  // mixed in one list.
  auto list = Json::parse(R"([{"k":"kdown","c":30,"t":0}, {"k":"kdown","c":30}, 5, ["kup",30,9]])");
  EXPECT_EQ(parse_events(list), (std::vector<Evento>{Evento::key(true, 30, 0), Evento::key(false, 30, 9)}));
  // A single event that is not wrapped in a list gives no events, and neither does null.
  EXPECT_TRUE(parse_events(Json::parse(R"({"k":"kdown","c":30,"t":0})")).empty());
  EXPECT_TRUE(parse_events(nullptr).empty());
}

// ------------------------------------------------------------------------------------------ buffer

TEST(CaptureBuffer, MoveFilterKeepsOneMovePer16msOutsideTheSquare) {
  // The times passed below are milliseconds since this start, and the start itself counts as the
  // last kept moment: 10 - 0 is under 16 and is dropped, 16 - 0 is just enough.
  CaptureBuffer b{std::chrono::steady_clock::time_point{}};
  EXPECT_FALSE(b.push_move_event(10, 500, 500));  // within 16 ms of the start
  EXPECT_TRUE(b.push_move_event(16, 500, 500));
  EXPECT_FALSE(b.push_move_event(26, 600, 600));  // 10 ms later
  // Time and distance are both measured from the last kept move, (500, 500) at 16, not from the
  // refused one at 26. Here 24 ms have passed, but both axes differ by just 2 px.
  EXPECT_FALSE(b.push_move_event(40, 502, 498));  // inside the 5x5 square
  EXPECT_TRUE(b.push_move_event(40, 503, 500));   // 3 px away on one axis
  // The distance is large, but the time runs backwards from 40 to 30. An unsigned subtraction
  // would wrap to a huge gap and let this move through, so the order has to be handled.
  EXPECT_FALSE(b.push_move_event(30, 900, 900));  // earlier than the last kept one
  EXPECT_EQ(b.events, (std::vector<Evento>{Evento::move(500, 500, 16), Evento::move(503, 500, 40)}));
}

TEST(CaptureBuffer, ElapsedAndRebase) {
  // The start lies five seconds into the clock so that a moment before it can be formed without
  // going below the clock's zero.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  CaptureBuffer b{t0};
  // Partial milliseconds are cut off, so 1999 microseconds count as 1. A moment before the start
  // gives 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(b.elapsed_ms(t0 + std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(b.elapsed_ms(t0 - std::chrono::seconds(1)), 0u);
  // The base is the time of the first event, 120, not the smallest time. That gives 170 - 120 =
  // 50, while the move at 100 lies before the base and is held at 0.
  std::vector<Evento> ev = {Evento::key(true, 30, 120), Evento::key(false, 30, 170), Evento::move(1, 1, 100)};
  rebase_events(ev);
  EXPECT_EQ(ev[0].t, 0u);
  EXPECT_EQ(ev[1].t, 50u);
  EXPECT_EQ(ev[2].t, 0u);  // floor
}

TEST(CaptureBuffer, WheelNotches) {
  struct Case {
    int delta, want;
  };
  // The sign is turned round and 120 units make one notch, so 240 gives -2 and -360 gives 3.
  // Anything smaller still counts as one whole notch: 60 and 119 give -1, and -1 gives 1.
  for (auto c : {Case{60, -1}, Case{120, -1}, Case{240, -2}, Case{-1, 1}, Case{-360, 3}, Case{119, -1}})
    EXPECT_EQ(wheel_notches(c.delta), c.want) << c.delta;
}

// ------------------------------------------------------------------------------------------ key decisions

std::uint32_t held_ctrl_alt(void*) { return kHotkeyControl | kHotkeyAlt; }

TEST(KeyDecision, StopKeysMatchOneKeyOnly) {
  struct Case {
    std::int32_t stop_key;
    KeyInput key;
    bool swallow;
  };
  // A stop key holds the usage in its low byte and the modifier bits above it: 41 is usage 41 with
  // no modifier, 256 is 0x0100, modifier bit 1 with usage 0. With both parts set, as in 0x0145, no
  // single key press matches, and -1 matches none of these either.
  const Case cases[] = {
      {41, {true, 0x1B, false, false}, true},         // Escape
      {41, {false, 0x1B, false, false}, true},        // its release too
      {256, {true, 0xA2, false, false}, true},        // left Control alone: modifier bit 1, usage 0
      {256, {true, 0xA3, true, false}, false},        // right Control is bit 16
      {0x0145, {true, 0xA2, false, false}, false},    // modifier and usage: no single key
      {0x0145, {true, 0x7B, false, false}, false},     // F12 is usage 0x45, without the modifier
      {-1, {true, 0x1B, false, false}, false},
      {0x52, {true, 0x26, true, false}, true},        // usage 82: the up arrow (extended)
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh context, so just the stop key differs from the defaults and no
    // playback or hotkey setting leaks in from another row.
    KeyContext ctx;
    ctx.stop_key = c.stop_key;
    auto d = decide_key(c.key, ctx);
    EXPECT_EQ(d.swallow, c.swallow) << c.stop_key << " vk " << c.key.vk;
    // The release of a stop key is swallowed like its press, but the stop is reported for the
    // press alone, so one keystroke does not stop twice.
    EXPECT_EQ(d.stop_press, c.swallow && c.key.press);
    // Swallowed and recorded exclude each other here. This holds because the keys in the table all
    // have a recorder code; a key without one would be neither.
    EXPECT_EQ(d.record.has_value(), !c.swallow) << c.stop_key << " vk " << c.key.vk;
  }
}

TEST(KeyDecision, InjectedDuringPlaybackHotkeyAndUnknownKeys) {
  // One context is used for the whole test and changed step by step, so the order of the checks
  // matters: the stop key set here stays in force to the end.
  KeyContext ctx;
  ctx.stop_key = 41;
  // Injected input is ignored only while a playback runs, the stop key included.
  ctx.playback_active = true;
  // Although this is the stop key, the injected press is passed on without being swallowed or
  // recorded.
  auto d = decide_key({true, 0x1B, false, true}, ctx);
  EXPECT_FALSE(d.swallow);
  EXPECT_FALSE(d.record);
  EXPECT_EQ(decide_key({true, 0x41, false, false}, ctx).record, 0x1Eu);  // physical input still counts
  ctx.playback_active = false;
  EXPECT_EQ(decide_key({true, 0x41, false, true}, ctx).record, 0x1Eu);
  // A key without a code is neither recorded nor a stop key.
  EXPECT_FALSE(decide_key({true, 0x5D, true, false}, ctx).record);
  // The hotkey's key with exactly its modifiers held stays out of the recording.
  ctx.hotkey_vk = 0x52;
  ctx.hotkey_modifiers = kHotkeyControl | kHotkeyAlt;
  // The held modifiers come from a callback, which here reports Control and Alt whatever it is
  // given. It lets the test stand in for the real keyboard state.
  ctx.held_modifiers = held_ctrl_alt;
  EXPECT_FALSE(decide_key({true, 0x52, false, false}, ctx).record);
  // Alt is still reported as held but no longer belongs to the hotkey, so the match is not exact
  // and the key is recorded with its code 0x13.
  ctx.hotkey_modifiers = kHotkeyControl;
  EXPECT_EQ(decide_key({true, 0x52, false, false}, ctx).record, 0x13u);
}

// ------------------------------------------------------------------------------------------ conversion

// The worked example after clean-up.
std::vector<Evento> example() {
  // The second press at 330 is the repeat of a held key and gives no second key_down in the
  // results below. The wheel event at the end gives no step in any mode.
  return {Evento::move(100, 100, 0),         Evento::move(400, 150, 40),         Evento::button(true, 1, 400, 150, 100),
          Evento::button(false, 1, 400, 150, 163), Evento::key(true, 0x1E, 300), Evento::key(true, 0x1E, 330),
          Evento::key(false, 0x1E, 404),     Evento::wheel(-1, 3, 500)};
}

TEST(EventsToSteps, WorkedExamplesByteForByte) {
  struct Case {
    const char* opts;
    std::optional<WindowRect> rect;
    const char* want;
  };
  // In relative mode the first move just sets the origin; the next is 300 px right and 50 down,
  // split as 127 + 127 + 46 because one step carries at most 127. Real delays round to the nearest
  // ten: 163 - 100 = 63 gives 60, 300 - 163 = 137 gives 140. Window positions are fractions of the
  // rectangle, 100 / 600 giving 0.1667. The click at the pointer's last position adds no pointer
  // step.
  const Case cases[] = {
      {R"({"delay":"real","mouse":"relative"})", std::nullopt,
       R"([{"dx":127,"dy":50,"type":"mouse_move"},{"dx":127,"dy":0,"type":"mouse_move"},{"dx":46,"dy":0,"type":"mouse_move"},{"ms":60,"type":"delay"},{"button":"left","type":"mouse_down"},{"ms":60,"type":"delay"},{"button":"left","type":"mouse_up"},{"ms":140,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_down"},{"ms":100,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_up"}])"},
      {R"({"delay":"fixed","fixedMs":20,"mouse":"absolute"})", std::nullopt,
       R"([{"type":"mouse_position","x":100,"y":100},{"ms":20,"type":"delay"},{"type":"mouse_position","x":400,"y":150},{"ms":20,"type":"delay"},{"button":"left","type":"mouse_down"},{"ms":20,"type":"delay"},{"button":"left","type":"mouse_up"},{"ms":20,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_down"},{"ms":20,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_up"}])"},
      {R"({"delay":"real","mouse":"window"})", WindowRect{0, 0, 800, 600},
       R"([{"fx":0.125,"fy":0.1667,"type":"mouse_window"},{"ms":40,"type":"delay"},{"fx":0.5,"fy":0.25,"type":"mouse_window"},{"ms":60,"type":"delay"},{"button":"left","type":"mouse_down"},{"ms":60,"type":"delay"},{"button":"left","type":"mouse_up"},{"ms":140,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_down"},{"ms":100,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_up"}])"},
      {R"({"delay":"none","mouse":"none"})", std::nullopt,
       R"([{"button":"left","type":"mouse_down"},{"button":"left","type":"mouse_up"},{"keycode":4,"modifier":0,"type":"key_down"},{"keycode":4,"modifier":0,"type":"key_up"}])"},
      {"null", WindowRect{0, 0, 800, 600},
       R"([{"button":"left","type":"mouse_down"},{"button":"left","type":"mouse_up"},{"keycode":4,"modifier":0,"type":"key_down"},{"keycode":4,"modifier":0,"type":"key_up"}])"},
  };
  for (const auto& c : cases) {
    auto steps = events_to_steps(example(), step_options(Json::parse(c.opts), c.rect));
    // The library keeps object keys sorted by name and dumps without spaces, so the text is
    // stable. Expected strings must list their fields alphabetically.
    EXPECT_EQ(steps.dump(), c.want) << c.opts;
  }
}

TEST(EventsToSteps, OptionsReading) {
  struct Case {
    const char* opts;
    bool with_rect;
    DelayMode delay;
    std::uint64_t fixed;
    PointerMode mouse;
  };
  // A fixedMs of 0 is a valid value, while a negative or fractional one falls back to 20. Mode
  // names are case-sensitive, and unknown ones mean none. Window mode without a rectangle becomes
  // absolute, and options that are not an object give the defaults.
  const Case cases[] = {
      {R"({"delay":"fixed","fixedMs":0})", false, DelayMode::Fixed, 0, PointerMode::None},
      {R"({"delay":"fixed","fixedMs":-5})", false, DelayMode::Fixed, 20, PointerMode::None},
      {R"({"delay":"fixed","fixedMs":12.5})", false, DelayMode::Fixed, 20, PointerMode::None},
      {R"({"delay":"Real","mouse":"Absolute"})", false, DelayMode::None, 20, PointerMode::None},
      {R"({"mouse":"window"})", false, DelayMode::None, 20, PointerMode::Absolute},
      {R"({"mouse":"window"})", true, DelayMode::None, 20, PointerMode::Window},
      {R"([1,2])", true, DelayMode::None, 20, PointerMode::None},
  };
  for (const auto& c : cases) {
    auto o = step_options(Json::parse(c.opts), c.with_rect ? std::optional(WindowRect{0, 0, 10, 10}) : std::nullopt);
    EXPECT_EQ(o.delay, c.delay) << c.opts;
    EXPECT_EQ(o.fixed_ms, c.fixed) << c.opts;
    EXPECT_EQ(o.mouse, c.mouse) << c.opts;
  }
}

TEST(EventsToSteps, SmallGapsAreNotCarriedOver) {
  // The gap of 9 ms is dropped before any rounding, though the nearest ten would be 10. The next
  // gap is measured from the event at 9, so 19 - 9 gives 10; carrying the lost time over would
  // give 19, rounded to 20.
  std::vector<Evento> ev = {Evento::key(true, 0x1E, 0), Evento::key(true, 0x30, 9), Evento::key(true, 0x2E, 19)};
  auto steps = events_to_steps(ev, step_options(Json{{"delay", "real"}}, std::nullopt));
  EXPECT_EQ(steps.dump(),
            R"([{"keycode":4,"modifier":0,"type":"key_down"},{"keycode":5,"modifier":0,"type":"key_down"},{"ms":10,"type":"delay"},{"keycode":6,"modifier":0,"type":"key_down"}])");
}

TEST(EventsToSteps, ModifiersXButtonsFixedClickAndMovesOnly) {
  auto none = step_options(nullptr, std::nullopt);
  // Left Control is a modifier bit; X buttons give no step.
  auto steps = events_to_steps({Evento::key(true, 0x1D, 0), Evento::button(true, 5, 1, 1, 5),
                                Evento::button(false, 5, 1, 1, 6)},
                               none);
  EXPECT_EQ(steps.dump(), R"([{"keycode":0,"modifier":1,"type":"key_down"}])");
  EXPECT_TRUE(events_to_steps({}, none).empty());
  // With the pointer mode none, moves leave no trace, so a recording made of moves alone gives an
  // empty list.
  EXPECT_TRUE(events_to_steps({Evento::move(1, 1, 0), Evento::move(50, 50, 20)}, none).empty());
  // A click at a new position after earlier steps, fixed delays: delay, pointer, delay, button.
  auto fixed = step_options(Json{{"delay", "fixed"}, {"fixedMs", 30}, {"mouse", "absolute"}}, std::nullopt);
  // No pointer position is known before this click, so one has to be written first. The fixed 30
  // ms stands between each pair of steps, the pointer and its button included, and the real gap of
  // 50 ms plays no part.
  steps = events_to_steps({Evento::key(true, 0x1E, 0), Evento::button(true, 1, 7, 8, 50)}, fixed);
  EXPECT_EQ(steps.dump(),
            R"([{"keycode":4,"modifier":0,"type":"key_down"},{"ms":30,"type":"delay"},{"type":"mouse_position","x":7,"y":8},{"ms":30,"type":"delay"},{"button":"left","type":"mouse_down"}])");
  // Relative: a recording that starts with a click writes no pointer step.
  auto rel = step_options(Json{{"mouse", "relative"}}, std::nullopt);
  // A relative step needs an earlier position to measure from, and here there is none.
  EXPECT_EQ(events_to_steps({Evento::button(true, 1, 7, 8, 0)}, rel).dump(),
            R"([{"button":"left","type":"mouse_down"}])");
}

TEST(CleanEvents, DropsStrayReleasesAndTheStoppingChord) {
  // Control and Alt are pressed and not released before the end, which marks them as the chord
  // that stopped the capture. The moves between and after them must survive.
  std::vector<Evento> ev = {
      Evento::key(false, 0x1E, 50),   // released, pressed before the capture
      Evento::key(true, 0x30, 80),    Evento::key(false, 0x30, 90),
      Evento::key(true, 0x1D, 100),   // Control of the chord
      Evento::move(5, 5, 105),
      Evento::key(true, 0x38, 110),   // Alt of the chord
      Evento::move(9, 9, 120),
  };
  // Times are rebased after the removal, so the base is 80, the first event that stays, and not
  // the dropped release at 50: 90 becomes 10, 105 becomes 25 and 120 becomes 40.
  auto out = clean_events(ev);
  EXPECT_EQ(out, (std::vector<Evento>{Evento::key(true, 0x30, 0), Evento::key(false, 0x30, 10),
                                      Evento::move(5, 5, 25), Evento::move(9, 9, 40)}));
  // Holding A: one key_down and one key_up.
  auto held = clean_events({Evento::key(true, 0x1E, 0), Evento::key(true, 0x1E, 30), Evento::key(true, 0x1E, 60),
                            Evento::key(false, 0x1E, 90)});
  EXPECT_EQ(events_to_steps(held, step_options(nullptr, std::nullopt)).size(), 2u);
  // A modifier released before the end stays.
  auto released = clean_events({Evento::key(true, 0x1D, 0), Evento::key(false, 0x1D, 10)});
  EXPECT_EQ(released.size(), 2u);
}

}  // namespace
}  // namespace teko
