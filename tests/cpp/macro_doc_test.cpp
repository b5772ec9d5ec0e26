/*
 * Pins down how loosely typed macro JSON is read: an unusable value becomes a default, an absent
 * field or a skipped step. Lookup by id comes first, then the fields of an entry, then the count
 * and gap of a step, then whole steps, which parse_macro_step returns as a variant. Rounding,
 * clamping and bit-cutting differ from field to field.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/macro_doc.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;

TEST(MacroDoc, IdsMatchOnlyNonNegativeIntegers) {
  // The entries that must not match carry their own actions number, so a wrong pick shows which
  // one it was. 4294967296 is 2^32: an id cut to 32 bits would read as 0.
  Json macros = Json::parse(R"([
    {"id": -7, "actions": [1]}, {"id": 7.5, "actions": [2]}, {"id": "7", "actions": [3]},
    {"id": 4294967296, "actions": [4]}, {"name": "no id"}, 12,
    {"id": 7, "actions": [5]}, {"id": 7, "actions": [6]}
  ])");
  const Json* e = find_macro_entry(macros, 7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ((*e)["actions"][0], 5);  // the first of two with id 7
  // The result points into the given array, so it is valid only as long as macros lives unchanged.
  EXPECT_EQ(find_macro_entry(macros, 4294967296ull), &macros[3]);
  EXPECT_EQ(find_macro_entry(macros, 8), nullptr);
  EXPECT_EQ(find_macro_entry(Json::object(), 7), nullptr);

  EXPECT_EQ(json_uint(Json(0)), 0u);
  EXPECT_EQ(json_uint(Json::parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // The parser stores 7.0 as a floating-point number, and such numbers are refused even when
  // whole.
  EXPECT_EQ(json_uint(Json::parse("7.0")), std::nullopt);
  EXPECT_EQ(json_uint(Json(-1)), std::nullopt);
  EXPECT_EQ(json_uint(Json(true)), std::nullopt);
}

TEST(MacroDoc, EntryFieldsOfTheWrongTypeReadAsAbsent) {
  auto e = parse_macro_entry(Json::parse(R"({"id": 3, "name": "Copiar", "auto": "Copiar", "kind": "recording",
      "mode": "hold", "keyMode": "record", "speed": 2.5, "target": "4", "resetId": 9, "actions": {},
      "events": [{"k": "kdown", "c": 30, "t": 0}]})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->id, 3u);
  EXPECT_EQ(e->name, "Copiar");
  EXPECT_EQ(e->kind, MacroKind::Recording);
  EXPECT_EQ(e->mode, "hold");
  EXPECT_EQ(e->key_mode, "record");
  EXPECT_EQ(e->speed, 2.5);
  EXPECT_EQ(e->target, std::nullopt);
  EXPECT_EQ(e->reset_id, 9u);
  EXPECT_EQ(e->actions, Json::array());
  EXPECT_EQ(e->events.size(), 1u);
  // The id is the one field here whose wrong type rejects the whole entry.
  EXPECT_FALSE(parse_macro_entry(Json::parse(R"({"id": "3"})")).has_value());
  EXPECT_EQ(macro_kind(Json::parse(R"({"kind": "recording-reset"})")), MacroKind::RecordingReset);
  // Matching is case-sensitive, and a kind that is not recognised reads as Sequence.
  EXPECT_EQ(macro_kind(Json::parse(R"({"kind": "Recording"})")), MacroKind::Sequence);
  EXPECT_EQ(macro_kind(Json::parse(R"({"kind": 1})")), MacroKind::Sequence);
}

TEST(MacroDoc, CountAndGapReadings) {
  struct Case {
    const char* json;
    std::int64_t count;
    std::uint64_t gap;
  };
  // count defaults to 1 and is at least 1; gap defaults to 20 and is at least 0. Positive numbers
  // round to nearest with halves up (2.5 gives 3, 2.4 gives 2), so a count of 0.4 becomes 0 and is
  // then raised to 1. Values too large stop at the type's maximum.
  const Case cases[] = {
      {R"({})", 1, 20},
      {R"({"count": 3, "gap": 0})", 3, 0},
      {R"({"count": 2.6, "gap": 2.5})", 3, 3},
      {R"({"count": 2.5, "gap": 2.4})", 3, 2},
      {R"({"count": -1, "gap": -5})", 1, 0},
      {R"({"count": 0, "gap": -0.4})", 1, 0},
      {R"({"count": 0.4})", 1, 20},
      {R"({"count": "3", "gap": "3"})", 1, 20},
      {R"({"count": null, "gap": true})", 1, 20},
      {R"({"count": 1e30, "gap": 1e30})", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {R"({"count": 18446744073709551615, "gap": 18446744073709551615})", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
      {R"({"count": -1e30})", 1, 20},
  };
  for (const auto& c : cases) {
    Json s = Json::parse(c.json);
    EXPECT_EQ(read_count(s), c.count) << c.json;
    EXPECT_EQ(read_gap(s), c.gap) << c.json;
  }
}

TEST(MacroDoc, StepReadings) {
  auto parse = [](const char* text) { return parse_macro_step(Json::parse(text)); };

  // 257 is 256 + 1 and 262 is 256 + 6, so cutting to 8 bits leaves 1 and 6.
  auto hot = std::get<step::Hotkey>(parse(R"({"type":"hotkey","modifier":257,"keycode":262,"count":2.6,"gap":0})"));
  EXPECT_EQ(hot.modifier, 1);  // low 8 bits
  EXPECT_EQ(hot.keycode, 6);
  EXPECT_EQ(hot.count, 3);
  EXPECT_EQ(hot.gap, 0u);
  // A negative modifier gives 0, not the 255 that its low 8 bits would be, and a fractional
  // keycode is absent while the step stays.
  hot = std::get<step::Hotkey>(parse(R"({"type":"hotkey","modifier":-1,"keycode":1.5})"));
  EXPECT_EQ(hot.modifier, 0);
  EXPECT_EQ(hot.keycode, std::nullopt);

  auto keys = std::get<step::Keys>(parse(R"({"type":"key_up","modifier":2})"));
  EXPECT_FALSE(keys.down);
  EXPECT_EQ(keys.modifier, 2);

  EXPECT_EQ(std::get<step::Delay>(parse(R"({"type":"delay","ms":5000})")).ms, 5000u);
  // Unlike gap, ms is not rounded: a fraction gives 0.
  EXPECT_EQ(std::get<step::Delay>(parse(R"({"type":"delay","ms":12.5})")).ms, 0u);
  EXPECT_EQ(std::get<step::Delay>(parse(R"({"type":"delay","ms":-3})")).ms, 0u);

  auto pos = std::get<step::MousePosition>(parse(R"({"type":"mouse_position","x":4294967396,"y":-20})"));
  EXPECT_EQ(pos.x, 100);  // low 32 bits
  EXPECT_EQ(pos.y, -20);
  // A position with an unusable coordinate is dropped whole; 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer holds.
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"mouse_position","x":1.5,"y":2})")));
  EXPECT_TRUE(
      std::holds_alternative<step::Skip>(parse(R"({"type":"mouse_position","x":9223372036854775808,"y":2})")));

  // Relative moves are clamped at -127 and rounded, so 12.5 gives 13, where mouse_position refuses
  // a fraction.
  auto move = std::get<step::MouseMove>(parse(R"({"type":"mouse_move","dx":-300,"dy":12.5})"));
  EXPECT_EQ(move.dx, -127);
  EXPECT_EQ(move.dy, 13);

  EXPECT_EQ(std::get<step::MouseClick>(parse(R"({"type":"mouse_click","button":"right"})")).button, MouseButton::Right);
  EXPECT_EQ(std::get<step::MouseButtonStep>(parse(R"({"type":"mouse_up","button":"x"})")).button, MouseButton::Left);
  EXPECT_EQ(std::get<step::Key>(parse(R"({"type":"key","code":"KeyQ"})")).key, (VkKey{0x51, false}));
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"key","code":"keyq"})")));
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"text","text":""})")));
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"open_app","target":""})")));
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"system_power","mode":3})")));
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"mouse_window","fx":"0.5","fy":0.5})")));

  // A wrong op only reads as empty text, but a missing plugin name skips the step.
  auto plugin = std::get<step::Plugin>(parse(R"({"type":"plugin","plugin":"luz","op":7,"value":2.5})"));
  EXPECT_EQ(plugin.op, "");
  EXPECT_EQ(plugin.value, 2.5);
  EXPECT_TRUE(std::holds_alternative<step::Skip>(parse(R"({"type":"plugin","op":"on"})")));

  EXPECT_EQ(std::get<step::Unknown>(parse(R"({"type":"teleport"})")).type, "teleport");
  EXPECT_EQ(std::get<step::Unknown>(parse(R"({"type":5})")).type, "");
  EXPECT_EQ(std::get<step::Unknown>(parse(R"("hotkey")")).type, "");
  EXPECT_TRUE(is_known_step_type("loop_end"));
  EXPECT_FALSE(is_known_step_type("teleport"));
  EXPECT_FALSE(is_known_step_type(""));
}

}  // namespace
}  // namespace teko
