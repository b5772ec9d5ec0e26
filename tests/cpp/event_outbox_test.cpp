#include "src/event_outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teko {
namespace {

using Json = nlohmann::json;

std::vector<std::string> lines_of(const EventOutbox::Batch& b) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : b.events) out.push_back(payload.is_string() ? payload.get<std::string>() : name);
  return out;
}

TEST(EventOutbox, OneBatchInFlightAndWhatCameMeanwhileTravelsTogetherInOrder) {
  EventOutbox box;
  EXPECT_TRUE(box.push("serial:data", "A"));   // the first asks for a drain
  EXPECT_FALSE(box.push("serial:data", "B"));  // a drain is already asked for
  auto first = box.take();
  EXPECT_EQ(lines_of(first), (std::vector<std::string>{"A", "B"}));
  // While the page runs the first batch nothing asks for a drain, and a drain takes nothing.
  EXPECT_FALSE(box.push("serial:data", "C"));
  EXPECT_FALSE(box.push("serial:connected", Json::object()));
  EXPECT_FALSE(box.push("serial:data", "D"));
  EXPECT_TRUE(box.take().events.empty());
  EXPECT_TRUE(box.taken(first.ticket));  // more waits: drain again
  auto second = box.take();
  EXPECT_EQ(lines_of(second), (std::vector<std::string>{"C", "serial:connected", "D"}));
  EXPECT_FALSE(box.taken(second.ticket));  // nothing left
  EXPECT_TRUE(box.push("serial:data", "E"));
}

TEST(EventOutbox, BatchesAreCappedAndAGonePageLeavesNothingBehind) {
  EventOutbox box({.soft = 100, .hard = 200, .batch = 3});
  for (int i = 0; i < 7; ++i) box.push("serial:data", std::to_string(i));
  auto b = box.take();
  EXPECT_EQ(lines_of(b), (std::vector<std::string>{"0", "1", "2"}));
  // The page went away: a late answer for its batch changes nothing, the next page starts clean.
  box.clear();
  EXPECT_EQ(box.queued(), 0u);
  EXPECT_FALSE(box.taken(b.ticket));
  EXPECT_TRUE(box.push("serial:data", "x"));
  auto c = box.take();
  EXPECT_EQ(lines_of(c), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(box.taken(b.ticket));  // still stale: the new batch stays in flight
  EXPECT_TRUE(box.take().events.empty());
  EXPECT_FALSE(box.taken(c.ticket));
}

TEST(EventOutbox, AFloodDropsStreamedLinesButNeverMacrosKeyReleasesOrOtherEvents) {
  const EventOutbox::Limits limits{.soft = 10, .hard = 20, .batch = 5};
  struct Case {
    const char* line;
    std::size_t queued;
    bool dropped;
  } cases[] = {
      {"EV:SCR:1:ff00", 9, false},  // below the bound everything goes
      {"EV:SCR:1:ff00", 10, true},
      {"KEY_EV:3:1", 10, true},
      {"ENC:1:-1", 10, true},
      {"WHEEL:2:5", 10, true},
      {"KEY_EV:3:0", 10, false},  // a key release may end a held playback
      {"KEY_EV:3:0", 500, false},
      {"MACRO:4", 500, false},
      {"LABEL:OK:0:1", 10, false},  // a reply the page may be waiting for
      {"LABEL:OK:0:1", 19, false},
      {"LABEL:OK:0:1", 20, true},  // past the hard bound only macros and releases go through
  };
  for (const auto& c : cases)
    EXPECT_EQ(EventOutbox::droppable_line(c.line, c.queued, limits), c.dropped) << c.line << " @" << c.queued;

  EventOutbox box(limits);
  for (int i = 0; i < 30; ++i) box.push("serial:data", "KEY_EV:1:" + std::to_string(i + 1));
  box.push("serial:telemetria", Json{{"port", "/dev/ttyACM1"}, {"line", "ENC:1:1"}});
  box.push("serial:data", "MACRO:2");
  box.push("serial:disconnected", nullptr);
  box.push("updater:state", Json{{"status", "idle"}});
  EXPECT_EQ(box.queued(), 13u);
  EXPECT_TRUE(box.has_dropped());
  EXPECT_EQ(box.take_dropped(), 21u);
  EXPECT_EQ(box.take_dropped(), 0u);
  // What was kept is in its order: the first ten presses, then the macro and the other events.
  std::vector<std::string> seen;
  for (;;) {
    auto b = box.take();
    if (b.events.empty()) break;
    for (const auto& s : lines_of(b)) seen.push_back(s);
    box.taken(b.ticket);
  }
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[0], "KEY_EV:1:1");
  EXPECT_EQ(seen[9], "KEY_EV:1:10");
  EXPECT_EQ(seen[10], "MACRO:2");
  EXPECT_EQ(seen[11], "serial:disconnected");
  EXPECT_EQ(seen[12], "updater:state");
}

}  // namespace
}  // namespace teko
