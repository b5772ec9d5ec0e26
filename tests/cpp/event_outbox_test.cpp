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

TEST(EventOutbox, AFloodDropsStreamedLinesAndFloodingKindsButNotRepliesMacrosKeyReleasesOrOtherEvents) {
  const EventOutbox::Limits limits{.soft = 10, .hard = 20, .share = 5, .ceiling = 40, .batch = 5};
  struct Case {
    const char* line;
    std::size_t queued;
    std::size_t same_kind;
    bool dropped;
  } cases[] = {
      {"EV:SCR:1:ff00", 9, 9, false},  // below the bound everything goes
      {"EV:SCR:1:ff00", 10, 0, true},
      {"KEY_EV:3:1", 10, 0, true},
      {"ENC:1:-1", 10, 0, true},
      {"WHEEL:2:5", 10, 0, true},
      {"KEY_EV:3:0", 10, 10, false},  // a key release may end a held playback
      {"KEY_EV:3:0", 39, 39, false},
      {"MACRO:4", 39, 39, false},
      {"LABEL:OK:0:1", 10, 0, false},  // a reply the page may be waiting for
      {"LABEL:OK:0:1", 19, 19, false},
      {"LABEL:OK:0:1", 20, 4, false},  // past the hard bound, few of its kind wait: a reply still goes
      {"RUIDO:77", 20, 5, true},      // a kind that floods does not
      {"SIN DOS PUNTOS", 20, 5, true},
      {"LABEL:OK:0:1", 39, 0, false},
      {"LABEL:OK:0:1", 40, 0, true},  // past the ceiling nothing from the device goes
      {"KEY_EV:3:0", 40, 0, true},
      {"MACRO:4", 40, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EventOutbox::droppable_line(c.line, c.queued, c.same_kind, limits), c.dropped)
        << c.line << " @" << c.queued << "/" << c.same_kind;
  EXPECT_EQ(EventOutbox::kind_of("PROF:0:NAME:x"), "PROF");
  EXPECT_EQ(EventOutbox::kind_of("SIN DOS PUNTOS"), "SIN DOS PUNTOS");
  EXPECT_EQ(EventOutbox::kind_of(std::string(100, 'x')).size(), 32u);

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

std::vector<std::string> drain(EventOutbox& box) {
  std::vector<std::string> seen;
  for (;;) {
    auto b = box.take();
    if (b.events.empty()) break;
    for (const auto& s : lines_of(b)) seen.push_back(s);
    box.taken(b.ticket);
  }
  return seen;
}

// The queue counts the lines of each kind it holds: a flood of ordinary lines past the hard bound is dropped,
// the replies among it are kept in their place, and once drained the kind starts again from nothing.
TEST(EventOutbox, RepliesAmongAFloodOfOrdinaryLinesArriveInOrder) {
  EventOutbox box({.soft = 10, .hard = 20, .share = 5, .ceiling = 40, .batch = 7});
  for (int i = 0; i < 50; ++i)
    box.push("serial:data", i % 10 == 9 ? "ECO:OK:" + std::to_string(i) : "RUIDO:" + std::to_string(i));
  EXPECT_EQ(box.take_dropped(), 27u);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i % 10 == 9 ? "ECO:OK:" + std::to_string(i) : "RUIDO:" + std::to_string(i));
  for (const char* reply : {"ECO:OK:29", "ECO:OK:39", "ECO:OK:49"}) expected.push_back(reply);
  EXPECT_EQ(drain(box), expected);
  for (int i = 0; i < 20; ++i) box.push("serial:data", "RUIDO:" + std::to_string(i));
  EXPECT_EQ(box.take_dropped(), 0u);
  EXPECT_EQ(drain(box).size(), 20u);

  // Lines of ever new kinds fill the queue up to the ceiling, and then nothing from the device gets in, not
  // even a macro or a key release; other events still do.
  for (int i = 0; i < 45; ++i) box.push("serial:telemetria", Json{{"port", "/dev/ttyACM1"}, {"line", "K" + std::to_string(i) + ":1"}});
  box.push("serial:data", "MACRO:1");
  box.push("serial:data", "KEY_EV:2:0");
  box.push("serial:connected", Json::object());
  EXPECT_EQ(box.take_dropped(), 7u);
  auto seen = drain(box);
  ASSERT_EQ(seen.size(), 41u);
  EXPECT_EQ(seen.back(), "serial:connected");
}

}  // namespace
}  // namespace teko
