#include <gtest/gtest.h>

#include <string>

#include "core/flujo.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;

Json hk(int keycode) { return {{"type", "hotkey"}, {"modifier", 0}, {"keycode", keycode}}; }
Json loop(Json count) {
  Json s = {{"type", "loop_start"}};
  if (!count.is_null()) s["count"] = count;
  return s;
}
Json loop_end() { return {{"type", "loop_end"}}; }
Json call(Json id) { return {{"type", "call"}, {"macro", id}}; }

// The keycodes of a flat list, to compare whole outputs at a glance.
std::vector<int> keycodes(const std::vector<Json>& flat) {
  std::vector<int> out;
  for (const auto& s : flat) out.push_back(s.value("keycode", -1));
  return out;
}

MacroResolver list_resolver(const Json& macros) {
  return [macros](std::uint64_t id) { return find_macro_actions(macros, id); };
}

TEST(Flujo, LeavesAreCopiedInOrder) {
  Json steps = {hk(4), {{"type", "delay"}, {"ms", 10}}, hk(5), {{"no", "type"}}, 7};
  auto flat = flatten_actions(steps, nullptr);
  ASSERT_EQ(flat.size(), 5u);
  EXPECT_EQ(flat[1], steps[1]);
  EXPECT_EQ(flat[3], steps[3]);  // a step without a type is a leaf
  EXPECT_EQ(flat[4], 7);
  EXPECT_TRUE(flatten_actions(Json::object(), nullptr).empty());
}

TEST(Flujo, LoopCounts) {
  struct Case {
    Json count;
    std::size_t copies;
  };
  const Case cases[] = {
      {3, 3}, {0, 1}, {nullptr, 1}, {1, 1}, {2.5, 1}, {-2, 1}, {"3", 1}, {true, 1},
  };
  for (const auto& c : cases) {
    auto flat = flatten_actions(Json::array({loop(c.count), hk(6), loop_end(), hk(7)}), nullptr);
    std::vector<int> want(c.copies, 6);
    want.push_back(7);
    EXPECT_EQ(keycodes(flat), want) << c.count.dump();
  }
}

TEST(Flujo, NestingUnclosedBlocksAndStrayEnds) {
  // Two starts, one end: the inner block ends at the end, the outer block runs to the end of the list.
  auto flat = flatten_actions(Json::array({loop(2), hk(4), loop(3), hk(5), loop_end(), hk(6)}), nullptr);
  EXPECT_EQ(keycodes(flat), (std::vector<int>{4, 5, 5, 5, 6, 4, 5, 5, 5, 6}));

  // A stray end is dropped; a nested closed block repeats inside its outer block.
  flat = flatten_actions(Json::array({loop_end(), hk(4), loop(2), loop(2), hk(5), loop_end(), hk(6), loop_end(), hk(7)}),
                         nullptr);
  EXPECT_EQ(keycodes(flat), (std::vector<int>{4, 5, 5, 6, 5, 5, 6, 7}));
}

TEST(Flujo, CallsResolveTheFirstEntryWithThatId) {
  Json macros = {
      {{"id", "5"}, {"actions", Json::array({hk(9)})}},  // a text id never matches
      {{"id", 5}, {"actions", Json::array({hk(10), hk(11)})}},
      {{"id", 5}, {"actions", Json::array({hk(12)})}},
      {{"id", 6}, {"name", "no actions"}},
      {{"id", 6}, {"actions", Json::array({hk(13)})}},
      {{"id", 7}, {"actions", Json::array({hk(14), call(5)})}},
  };
  auto resolve = list_resolver(macros);
  EXPECT_EQ(keycodes(flatten_actions(Json::array({call(5)}), resolve)), (std::vector<int>{10, 11}));
  // The first entry with id 6 has no list: nothing, even though the second one has.
  EXPECT_EQ(keycodes(flatten_actions(Json::array({hk(4), call(6), hk(4)}), resolve)), (std::vector<int>{4, 4}));
  EXPECT_EQ(keycodes(flatten_actions(Json::array({call(7)}), resolve)), (std::vector<int>{14, 10, 11}));
  // Missing, null, text, negative and fractional targets contribute nothing; neither does the call itself.
  for (Json target : {Json(99), Json(nullptr), Json("5"), Json(-5), Json(5.0)})
    EXPECT_TRUE(flatten_actions(Json::array({call(target)}), resolve).empty()) << target.dump();
  EXPECT_TRUE(flatten_actions(Json{{{"type", "call"}}}, resolve).empty());
}

TEST(Flujo, SelfCallIsCutAtDepthEight) {
  Json macros = {{{"id", 1}, {"actions", Json::array({hk(4), call(1)})}}};
  auto flat = flatten_actions(macros[0]["actions"], list_resolver(macros));
  EXPECT_EQ(flat.size(), 9u);  // depths 0 to 8
}

// Calls at depth 7 still expand, at depth 8 they are dropped: a chain 0 → 1 → … of nested calls.
TEST(Flujo, DepthLimitAppliesToCallsAndLoopsTogether) {
  Json macros = Json::array();
  for (int id = 0; id < 12; ++id) macros.push_back({{"id", id}, {"actions", Json::array({hk(id + 4), call(id + 1)})}});
  auto flat = flatten_actions(Json::array({call(0)}), list_resolver(macros));
  // call(0) at depth 0 walks macro 0 at depth 1; … macro 7 at depth 8, whose call is dropped.
  EXPECT_EQ(keycodes(flat), (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));

  // Eight nested loops: the innermost body sits at depth 8 and its leaves appear.
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(loop(1));
  eight.push_back(hk(4));
  EXPECT_EQ(keycodes(flatten_actions(eight, nullptr)), std::vector<int>{4});
  // A ninth loop starts at depth 8: the whole block is skipped.
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(loop(1));
  nine.push_back(hk(4));
  EXPECT_TRUE(flatten_actions(nine, nullptr).empty());
  // A block skipped at depth 8 also swallows its end: what follows at that level still plays.
  Json capped = Json::array();
  for (int i = 0; i < 8; ++i) capped.push_back(loop(1));
  capped.push_back(loop(2));
  capped.push_back(hk(4));
  capped.push_back(loop_end());
  capped.push_back(hk(5));
  EXPECT_EQ(keycodes(flatten_actions(capped, nullptr)), std::vector<int>{5});
}

TEST(Flujo, OutputStopsAtOneHundredThousand) {
  auto flat = flatten_actions(Json::array({loop(999), loop(999), hk(4), loop_end(), loop_end(), hk(5)}), nullptr);
  ASSERT_EQ(flat.size(), kFlowMaxSteps);
  EXPECT_EQ(flat.back().value("keycode", 0), 4);

  std::vector<Json> out(kFlowMaxSteps - 1, Json(1));
  EXPECT_FALSE(walk_flow(Json::array({hk(4), hk(5)}), nullptr, 0, out));
  EXPECT_EQ(out.size(), kFlowMaxSteps);
  out.pop_back();
  EXPECT_TRUE(walk_flow(Json::array({hk(4)}), nullptr, 0, out));
}

TEST(Flujo, EmptyPassesEndTheRepetition) {
  Json macros = Json::array();
  int resolved = 0;
  MacroResolver counting = [&](std::uint64_t) -> std::optional<Json> {
    ++resolved;
    return std::nullopt;
  };
  // A body of an unresolvable call: one pass, no output.
  EXPECT_TRUE(flatten_actions(Json::array({loop(999), call(3), loop_end()}), counting).empty());
  EXPECT_EQ(resolved, 1);
  // Huge counts around an empty body do not spin.
  EXPECT_TRUE(flatten_actions(Json::array({loop(999), loop(999), loop_end(), loop_end()}), nullptr).empty());
  // Large counts run to the end when they fit under the cap.
  auto flat = flatten_actions(Json::array({loop(999), hk(4), hk(5), loop_end()}), nullptr);
  EXPECT_EQ(flat.size(), 1998u);
}

}  // namespace
}  // namespace teko
