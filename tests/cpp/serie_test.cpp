/*
 * Checks the serial device state machine and the helpers around it: line parsers, line framing,
 * port choice and elapsed-time metering. The state machine tests use no real time or port: a
 * Driver owns a machine, passes it lines and ticks, and logs each returned action with the
 * machine's clock value, so a test can assert exact milliseconds. A probe must be started before
 * lines or ticks have the effects checked here, and lines take effect at the clock value reached
 * by the ticks before them. The remaining tests are mostly tables of input and expected result,
 * with the edge cases as rows.
 */
#include "core/serie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teko {
namespace serie_action {
// Readable failure output.
void PrintTo(const Write& w, std::ostream* os) { *os << "Write(" << ::testing::PrintToString(w.bytes) << ")"; }
// GoogleTest finds PrintTo through the namespace of the argument's type, so these overloads have
// to stay in serie_action; moved into the unnamed namespace below, they would no longer be picked
// up for failure messages.
void PrintTo(const Release&, std::ostream* os) { *os << "Release"; }
void PrintTo(const Notify& n, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches have to be if constexpr: info and text exist only in some of the notice
        // types, and a plain if would compile every branch for every type.
        if constexpr (std::is_same_v<T, serie_notice::Identified>) *os << "Identified(" << v.info.raw << ")";
        else if constexpr (std::is_same_v<T, serie_notice::Line>) *os << "Line(" << v.text << ")";
        else if constexpr (std::is_same_v<T, serie_notice::Disconnected>) *os << "Disconnected";
        else *os << "Searching";
      },
      n.notice);
}
}  // namespace serie_action
void PrintTo(const DeviceInfo& i, std::ostream* os) { *os << "DeviceInfo(" << i.model << ", " << i.raw << ", " << ::testing::PrintToString(i.fields) << ")"; }
namespace {

using namespace serie_action;
using namespace serie_notice;

// Expected actions are compared as whole values, so the newline that ends the command is part of
// what the tests require.
const SerieAction kAck = Write{"ACK\n"};
const SerieAction kHostApp = Write{"HOST_APP:1\n"};
const SerieAction kRelease = Release{};
const SerieAction kSearching = Notify{Searching{}};
const SerieAction kDisconnected = Notify{Disconnected{}};

SerieAction identified(const DeviceInfo& i) { return Notify{Identified{i}}; }
SerieAction line(const std::string& s) { return Notify{Line{s}}; }

// Drives a machine with a fake clock in 1 ms steps and records what came out at which clock value.
struct Driver {
  SerieMachine m;
  struct Out {
    std::uint64_t at;
    SerieAction action;
  };
  std::vector<Out> log;

  // The call that yields the actions has finished before this body runs, so now_ms already
  // includes the tick; an action is logged at the time the tick reached, not the time it started
  // from.
  void record(const SerieActions& as) {
    for (const auto& a : as) log.push_back({m.now_ms, a});
  }
  void start() { record(serie_start_probe(m)); }
  void feed(const std::string& l) { record(serie_on_line(m, l)); }
  // Advances to `until` in steps of `step` ms.
  void run_to(std::uint64_t until, std::uint64_t step = 1) {
    while (m.now_ms < until) record(serie_tick(m, std::min(step, until - m.now_ms)));
  }
  // Advances to `until` ticking only when the machine's next deadline says so (as the port worker waits).
  void jump_to(std::uint64_t until) {
    while (m.now_ms < until) {
      auto due = serie_next_deadline(m);
      // A deadline of 0 still moves the clock by 1 ms, otherwise the loop would never end. Without
      // any deadline the whole rest is taken in one tick, and the min below keeps the last step
      // from passing the target.
      std::uint64_t step = due ? std::max<std::uint64_t>(1, *due) : until - m.now_ms;
      record(serie_tick(m, std::min(step, until - m.now_ms)));
    }
  }
  // Matches the full action, payload included, so an Identified notice with other device info is
  // not counted.
  std::vector<std::uint64_t> times_of(const SerieAction& a) const {
    std::vector<std::uint64_t> t;
    for (const auto& o : log)
      if (o.action == a) t.push_back(o.at);
    return t;
  }
  // Keeps the order in which the machine returned the actions, which lets tests check sequence as
  // well as content, such as the release coming before the notices.
  SerieActions actions_at(std::uint64_t at) const {
    SerieActions out;
    for (const auto& o : log)
      if (o.at == at) out.push_back(o.action);
    return out;
  }
};

DeviceInfo keyboard_info() {
  // Field names are expected in lower case (HOSTAPP becomes hostapp), while the raw text keeps the
  // spelling the device sent.
  return DeviceInfo{"DALU_V4", "DALU_V4:fw=4.36:HOSTAPP=1:mirror=1", {{"fw", "4.36"}, {"hostapp", "1"}, {"mirror", "1"}}};
}

TEST(SerieMachine, SilentDeviceIsProbedTwiceThenReleased) {
  Driver d;
  d.start();
  EXPECT_EQ(d.m.state, kStateProbing);
  d.run_to(5000);
  // The first probe is due 400 ms after the start, the second 1200 ms later, and the release
  // another 1200 ms after that, at 2800.
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{400, 1600}));
  EXPECT_EQ(d.actions_at(2800), (SerieActions{kRelease, kSearching}));
  EXPECT_EQ(d.m.state, kStateIdle);
  // The four entries are two probes, the release and the searching notice.
  EXPECT_EQ(d.log.size(), 4u);  // nothing after the release
}

TEST(SerieMachine, ProbeDueTimesHoldWithCoarseTicks) {
  Driver d;
  d.start();
  d.run_to(5000, 20);  // a 20 ms pass, like the worker's read time-out
  // 400, 1600 and 2800 are all multiples of 20, so the coarse ticks land exactly on the due times
  // and the expected values equal those of 1 ms steps.
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{400, 1600}));
  EXPECT_EQ(d.times_of(kRelease), (std::vector<std::uint64_t>{2800}));
}

TEST(SerieMachine, IdentificationLineWithHostHeartbeat) {
  Driver d;
  d.start();
  d.run_to(500);
  d.feed("DALU_V4:fw=4.36:HOSTAPP=1:mirror=1");
  // HOSTAPP=1 in the identification makes the machine answer with the host command at once, ahead
  // of the notice.
  EXPECT_EQ(d.actions_at(500), (SerieActions{kHostApp, identified(keyboard_info())}));
  EXPECT_EQ(d.m.state, kStateIdentified);
  // The device keeps talking so that no silence ping interferes.
  for (std::uint64_t t = 1000; t <= 30000; t += 1000) {
    d.run_to(t);
    d.feed("KEY_EV:1:1");
  }
  // The heartbeat repeats every 8000 ms counted from the identification at 500. The next one would
  // be due at 32500, which the run to 60000 after the reset would reveal.
  EXPECT_EQ(d.times_of(kHostApp), (std::vector<std::uint64_t>{500, 8500, 16500, 24500}));
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{400}));  // only the first probe
  // After a reset the heartbeat stops.
  d.record(serie_reset(d.m));
  d.run_to(60000);
  EXPECT_EQ(d.times_of(kHostApp).size(), 4u);
}

TEST(SerieMachine, RepeatedIdentificationIsNotAnnouncedAgain) {
  Driver d;
  d.start();
  d.feed("DALU_V4:fw=4.36:HOSTAPP=1:mirror=1");
  // Moving the clock between the lines gives each reply its own timestamp, so actions_at can tell
  // them apart.
  d.run_to(10);
  d.feed("DALU_V4:fw=4.36:HOSTAPP=1:mirror=1");
  // The same info again still gets the host command, but no second notice.
  EXPECT_EQ(d.actions_at(10), (SerieActions{kHostApp}));
  d.run_to(20);
  d.feed("DALU_V4:fw=4.37");
  DeviceInfo changed{"DALU_V4", "DALU_V4:fw=4.37", {{"fw", "4.37"}}};
  // Different info is announced again, and because this line has no HOSTAPP field the host command
  // is not sent and the flag is cleared.
  EXPECT_EQ(d.actions_at(20), (SerieActions{identified(changed)}));
  EXPECT_FALSE(d.m.hostapp);
}

TEST(SerieMachine, TelemetryDetectionIdentifiesAKeyboard) {
  Driver d;
  d.start();
  d.run_to(100);
  d.feed("KEY_EV:3:1");
  EXPECT_EQ(d.actions_at(100), (SerieActions{kAck, line("KEY_EV:3:1")}));
  d.run_to(10000);
  // No probe and no release while detection runs.
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{100, 700, 1300, 1900}));
  EXPECT_EQ(d.times_of(identified(telemetry_identity())), (std::vector<std::uint64_t>{2500}));
  EXPECT_TRUE(d.times_of(kRelease).empty());
  EXPECT_EQ(d.m.state, kStateIdentified);
  EXPECT_EQ(telemetry_identity().raw, "DALU_V4 (detectado por telemetría)");
}

// Waiting for the next deadline instead of ticking every millisecond loses and delays nothing: the same
// actions at the same times, for every timed path of the machine.
TEST(SerieMachine, WaitingForTheNextDeadlineMatchesTickingEveryMillisecond) {
  // Each case replays timed lines to two drivers. The end times reach past the last timed action:
  // in the heartbeat case the last line at 3000 leads to a ping at 15001 and a release at 19002.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::string>> lines;  // (time, line) the device sends
    std::uint64_t end;
  } cases[] = {
      {"silent port: two probes, then released", {}, 5000},
      {"keyboard with heartbeat, then silent: ping and release",
       {{500, "DALU_V4:fw=4.36:HOSTAPP=1:mirror=1"}, {3000, "KEY_EV:1:1"}},
       40000},
      {"telemetry detection", {{100, "KEY_EV:3:1"}, {900, "ENC:1:1"}}, 20000},
      {"wheel answers the ping", {{10, "DALU_WHEEL"}, {13000, "DALU_WHEEL"}, {30000, "WHEEL:1:2"}}, 60000},
  };
  for (const auto& c : cases) {
    Driver fine, jumping;
    fine.start();
    jumping.start();
    // Lines must be listed in ascending time, since neither way of advancing can turn the clock
    // back; a late entry would simply be fed at the current time.
    for (const auto& [at, text] : c.lines) {
      fine.run_to(at);
      jumping.jump_to(at);
      fine.feed(text);
      jumping.feed(text);
    }
    fine.run_to(c.end);
    jumping.jump_to(c.end);
    // This has to be an ASSERT: the loop below indexes both logs by the length of one, and a
    // shorter log would be read past its end.
    ASSERT_EQ(jumping.log.size(), fine.log.size()) << c.name;
    for (std::size_t i = 0; i < fine.log.size(); ++i) {
      EXPECT_EQ(jumping.log[i].at, fine.log[i].at) << c.name << " #" << i;
      EXPECT_EQ(jumping.log[i].action, fine.log[i].action) << c.name << " #" << i;
    }
  }
  // Nothing timed is left for an idle machine.
  SerieMachine idle;
  EXPECT_FALSE(serie_next_deadline(idle));
}

TEST(SerieMachine, TelemetryStartsOnlyOnKeyAndKnobTurns) {
  struct Case {
    const char* line;
    bool starts;
  } cases[] = {{"ENC:1:-2", true}, {"KEY_EV:1:0", true}, {"ENC_SW:1:1", false}, {"WHEEL:3:100", false},
               {"key_ev:1:1", false}};
  for (const auto& c : cases) {
    Driver d;
    d.start();
    d.feed(c.line);
    EXPECT_EQ(d.m.telemetry_started, c.starts) << c.line;
    // An acknowledgement as the very first action marks the start of detection, as it precedes the
    // forwarded line. front() needs a non-empty log, so a line added to the table must produce at
    // least one action.
    EXPECT_EQ(d.log.front().action == kAck, c.starts) << c.line;
  }
}

TEST(SerieMachine, IdentificationStopsTelemetryDetection) {
  Driver d;
  d.start();
  d.feed("ENC:1:1");
  d.run_to(700);
  d.feed("DALU_WHEEL:fw=1.2");
  d.run_to(5000);
  // Detection pings at 0 and 600; the identification at 700 cancels the one due at 1200, and 5000
  // is too early for a silence ping.
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{0, 600}));
  EXPECT_EQ(d.m.info->model, "DALU_WHEEL");
}

TEST(SerieMachine, SilencePingAndRelease) {
  Driver d;
  d.start();
  d.feed("DALU_WHEEL");
  d.run_to(12000);
  EXPECT_TRUE(d.times_of(kAck).empty());  // exactly 12000 ms is not "more than"
  d.run_to(12001);
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{12001}));
  // The wait for an answer uses a strict comparison too: 16001 is exactly 4000 ms after the ping
  // at 12001, so the release comes one millisecond later.
  d.run_to(16001);
  EXPECT_TRUE(d.times_of(kRelease).empty());
  d.run_to(16002);
  // Unlike a release during probing, losing an identified device also reports the disconnection,
  // between the release and the searching notice.
  EXPECT_EQ(d.actions_at(16002), (SerieActions{kRelease, kDisconnected, kSearching}));
  EXPECT_EQ(d.m.state, kStateIdle);
  EXPECT_FALSE(d.m.info);
}

TEST(SerieMachine, AnsweredPingKeepsTheDevice) {
  Driver d;
  d.start();
  d.feed("DALU_WHEEL");
  d.run_to(12001);
  d.run_to(13000);
  d.feed("DALU_WHEEL");  // the device answers the ping with its identification
  d.run_to(20000);
  EXPECT_TRUE(d.times_of(kRelease).empty());
  EXPECT_FALSE(d.m.ping_at);
  // Silent again: a new ping after more than 12000 ms from the answer.
  d.run_to(25002);
  // The silence is counted from the answer at 13000, which puts the next ping at 25001. The run
  // stops at 25002, well before that ping could expire.
  EXPECT_EQ(d.times_of(kAck), (std::vector<std::uint64_t>{12001, 25001}));
}

TEST(SerieMachine, LineAtThePingTimeIsNoAnswer) {
  Driver d;
  d.start();
  d.feed("DALU_WHEEL");
  d.run_to(12001);
  // A line counts as an answer only if its time is later than the ping's; equal values leave the
  // ping open, and the release follows at 16002 as if nothing had arrived.
  d.feed("WHEEL:1:100");  // same clock value as the ping
  d.run_to(16002);
  EXPECT_EQ(d.times_of(kRelease), (std::vector<std::uint64_t>{16002}));
}

TEST(SerieMachine, LineAfterThePingAnswersIt) {
  Driver d;
  d.start();
  d.feed("DALU_WHEEL");
  d.run_to(12001);
  d.run_to(12002);
  d.feed("WHEEL:1:100");
  // 16100 lies past 16002, when an unanswered ping would have caused the release, and before the
  // next silence ping could be due.
  d.run_to(16100);
  EXPECT_TRUE(d.times_of(kRelease).empty());
}

TEST(SerieMachine, ResetAnnouncesLossOnlyOfAnIdentifiedDevice) {
  SerieMachine m;
  serie_start_probe(m);
  // A reset returns notices only and no Release action, whether or not a device was identified.
  EXPECT_EQ(serie_reset(m), (SerieActions{kSearching}));
  serie_start_probe(m);
  serie_on_line(m, "DALU_V4");
  EXPECT_EQ(serie_reset(m), (SerieActions{kDisconnected, kSearching}));
  EXPECT_EQ(m.state, kStateIdle);
  // One tick far beyond every probe, heartbeat and silence time shows that the reset left nothing
  // pending.
  EXPECT_EQ(serie_tick(m, 100000), SerieActions{});
}

TEST(SerieMachine, IdentificationLineIsNeverALine) {
  SerieMachine m;
  serie_start_probe(m);
  auto as = serie_on_line(m, "DALU_WHEEL:fw=1");
  // ASSERT guards the as[0] accesses below. One action is expected because the line has no HOSTAPP
  // field, which would add the host command.
  ASSERT_EQ(as.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Notify>(as[0]));
  EXPECT_TRUE(std::holds_alternative<Identified>(std::get<Notify>(as[0]).notice));
}

// ---- parsers ---------------------------------------------------------------------------------------

TEST(ParseInfoLine, Table) {
  // The line is trimmed first, then must start with DALU in upper case; the text up to the first
  // colon is the model. Parts without "=" and a trailing colon give no field, while an empty name
  // or an empty value is kept. Names are lowered, even non-ASCII ones (ÄÖ becomes äö), but values
  // keep their case and their spaces.
  struct Case {
    std::string line;
    std::optional<DeviceInfo> want;
  } cases[] = {
      {"DALU_V4:fw=4.36:HOSTAPP=1:mirror=1", keyboard_info()},
      {"  DALU_WHEEL \r", DeviceInfo{"DALU_WHEEL", "DALU_WHEEL", {}}},
      {"dalu_wheel", std::nullopt},
      {"DAL", std::nullopt},
      {"XDALU_V4", std::nullopt},
      {"DALU", DeviceInfo{"DALU", "DALU", {}}},
      {"DALU_V4:a=1=2:a=3:b", DeviceInfo{"DALU_V4", "DALU_V4:a=1=2:a=3:b", {{"a", "3"}}}},
      {"DALU_V4:Mirror= 1 :x=", DeviceInfo{"DALU_V4", "DALU_V4:Mirror= 1 :x=", {{"mirror", " 1 "}, {"x", ""}}}},
      {"DALU_V4:=v:MODE=GAME", DeviceInfo{"DALU_V4", "DALU_V4:=v:MODE=GAME", {{"", "v"}, {"mode", "GAME"}}}},
      {"DALU_V4:ÄÖ=Ü", DeviceInfo{"DALU_V4", "DALU_V4:ÄÖ=Ü", {{"äö", "Ü"}}}},
      {"DALU_V4:k=v:", DeviceInfo{"DALU_V4", "DALU_V4:k=v:", {{"k", "v"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_info_line(c.line), c.want) << c.line;
}

TEST(ParseMacroLine, Table) {
  // Only decimal digits may follow the prefix: signs, inner spaces and letters are refused,
  // leading zeros are allowed. 4294967295 is the largest 32-bit value and passes, one more does
  // not, and the twenty-digit row would overflow even 64 bits.
  struct Case {
    const char* line;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"MACRO:007", 7u},           {"MACRO:1", 1u},           {" MACRO:42\r", 42u},
      {"MACRO:4294967295", 4294967295u}, {"MACRO:4294967296", std::nullopt}, {"MACRO:", std::nullopt},
      {"MACRO:-1", std::nullopt},  {"MACRO:1a2", std::nullopt}, {"MACRO:+1", std::nullopt},
      {"MACRO:1 2", std::nullopt}, {"macro:1", std::nullopt},  {"MACRO:OK:3:1", std::nullopt},
      {"MACRO:99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_macro_line(c.line), c.want) << c.line;
}

TEST(IsEventLine, Table) {
  // EV: alone is not enough: SCR, INV and DISP count as events, CTX and HELP do not. The line is
  // not trimmed here, so a leading space makes it no event.
  struct Case {
    const char* line;
    bool want;
  } cases[] = {{"EV:SCR:0:00", true}, {"EV:INV:3", true},   {"EV:DISP:0", true},   {"KEY_EV:1:1", true},
               {"ENC:1:-1", true},    {"ENC_SW:2:0", true}, {"WHEEL:1:20", true},  {"EV:CTX:0:0:1", false},
               {"EV:HELP:1", false},  {" KEY_EV:1:1", false}, {"MACRO:1", false}, {"GAME:OPEN", false}};
  for (const auto& c : cases) EXPECT_EQ(is_event_line(c.line), c.want) << c.line;
}

TEST(SplitLines, Table) {
  using Lines = std::vector<std::string>;
  // Complete lines are trimmed and dropped when nothing is left, but the tail stays as raw bytes
  // because its character or line may finish in the next chunk. In the first row AB and C join to
  // ABC, the carriage return is trimmed and D waits. The invalid-byte literal is split before b,
  // since b would otherwise be read as part of the hex escape.
  struct Case {
    std::string tail, chunk;
    Lines lines;
    std::string new_tail;
  } cases[] = {
      {"AB", "C\r\nD", {"ABC"}, "D"},
      {"", "\n\n", {}, ""},
      {"", "  \t\n", {}, ""},
      {"", "a\nb\nc", {"a", "b"}, "c"},
      {"x", "", {}, "x"},
      {"", "\xC3", {}, "\xC3"},                       // half a character waits in the tail
      {"\xC3", "\xA9\n", {"é"}, ""},                   // and completes with the next chunk
      {"", "a\xFF" "b\n", {"a\xEF\xBF\xBD" "b"}, ""},  // invalid byte
      {"", "\xE2\x82\n", {"\xEF\xBF\xBD"}, ""},        // truncated sequence: one replacement
      {"", "\xED\xA0\x80\n", {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},  // surrogate
      {"", "\xC2\xA0OK\xE3\x80\x80\n", {"OK"}, ""},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    auto [lines, tail] = split_lines(c.tail, c.chunk);
    EXPECT_EQ(lines, c.lines) << c.tail << "|" << c.chunk;
    EXPECT_EQ(tail, c.new_tail) << c.tail << "|" << c.chunk;
  }
}

TEST(LineFramer, MatchesSplitLinesAcrossChunkBoundaries) {
  const std::string stream = "DALU_V4:fw=4.36\r\nKEY_EV:1:1\n\nEV:SCR:0:ff\xC3\xA9\nMACRO:3\nrest";
  // Chunks of one to six bytes cut the stream at many places; size 1 separates the carriage return
  // from its newline and the two bytes of é. One split_lines call over the whole stream gives the
  // reference, and the unterminated rest must remain as the tail.
  for (std::size_t cut = 1; cut < 7; ++cut) {
    LineFramer f;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size(); i += cut)
      for (auto& l : f.feed(std::string_view(stream).substr(i, cut))) got.push_back(l);
    auto [want, tail] = split_lines("", stream);
    EXPECT_EQ(got, want) << cut;
    EXPECT_EQ(f.tail(), tail);
  }
}

TEST(LineFramer, OverlongLineIsDroppedWithItsEnd) {
  LineFramer f(64);
  // The 60 pending bytes are still below the cap of 64, so nothing is dropped yet.
  EXPECT_TRUE(f.feed("OK\n" + std::string(60, 'x')) == std::vector<std::string>{"OK"});
  EXPECT_EQ(f.take_dropped(), 0u);
  EXPECT_TRUE(f.feed(std::string(10, 'y')).empty());  // 70 pending bytes: over the cap
  EXPECT_TRUE(f.tail().empty());
  EXPECT_TRUE(f.discarding());
  // The count covers the whole discarded line, the 60 bytes held earlier plus the 10 new ones.
  // Reading it also resets it, which is why the later checks expect 1000000 and 3 instead of
  // running totals.
  EXPECT_EQ(f.take_dropped(), 70u);
  for (int i = 0; i < 1000; ++i) f.feed(std::string(1000, 'z'));  // a device that never ends its line
  EXPECT_TRUE(f.tail().empty());
  EXPECT_EQ(f.take_dropped(), 1000000u);
  // The rest of the overlong line, through its "\n", is not taken for a line; the next one is.
  EXPECT_EQ(f.feed("zz\nKEY_EV:1:1\n"), (std::vector<std::string>{"KEY_EV:1:1"}));
  EXPECT_FALSE(f.discarding());
  // The two z and the newline that ends the overlong line are counted as dropped too.
  EXPECT_EQ(f.take_dropped(), 3u);
}

TEST(InfoObject, FieldsThenDeviceRawAndPort) {
  // The device sends fields that share their names with the keys the function sets itself; the
  // function's own values must win, while fw passes through.
  DeviceInfo i{"DALU_V4", "DALU_V4:device=x:raw=y:port=z:fw=1", {{"device", "x"}, {"raw", "y"}, {"port", "z"}, {"fw", "1"}}};
  auto o = info_object(i, "/dev/ttyACM0");
  EXPECT_EQ(o, (nlohmann::json{{"fw", "1"}, {"device", "DALU_V4"}, {"raw", "DALU_V4:device=x:raw=y:port=z:fw=1"},
                               {"port", "/dev/ttyACM0"}}));
  // An empty port name becomes JSON null, not an empty string.
  EXPECT_TRUE(info_object(i, "")["port"].is_null());
}

TEST(ChoosePort, Table) {
  using S = std::vector<std::string>;
  // A preferred serial is taken at once, at its first position when it occurs twice. If it is
  // absent or not given, nothing is chosen until 3000 ms have passed, then index 0; an empty list
  // gives no choice however long the wait.
  struct Case {
    S serials;
    std::optional<std::string> preferred;
    std::uint64_t ms;
    std::optional<std::size_t> want;
  } cases[] = {
      {{"A", "B", "B"}, "B", 0, 1u},  {{"A", "B"}, "C", 2999, std::nullopt}, {{"A", "B"}, "C", 3000, 0u},
      {{"A"}, std::nullopt, 2999, std::nullopt}, {{"A"}, std::nullopt, 3000, 0u}, {{}, "A", 100000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_port(c.serials, c.preferred, c.ms), c.want);
}

TEST(ElapsedMeter, CarriesFractionsOfAMillisecond) {
  using namespace std::chrono;
  steady_clock::time_point t0{};
  ElapsedMeter meter(t0);
  std::uint64_t total = 0;
  // 10000 passes of 0.3 ms each: 3000 ms of real time.
  for (int i = 1; i <= 10000; ++i) total += meter.advance(t0 + microseconds(300) * i);
  EXPECT_EQ(total, 3000u);
  // The result is unsigned, so a negative difference passed through unchecked would turn into a
  // huge elapsed time.
  EXPECT_EQ(meter.advance(t0), 0u);  // a clock that goes back gives nothing
}

}  // namespace
}  // namespace teko
