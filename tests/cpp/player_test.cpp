/*
 * Exercises macro playback against fake input, clock, clipboard, launcher and plugin services, so
 * that the exact order of events can be compared without a real desktop. A JSON list of steps goes
 * through run_actions, the fakes record what they are asked to do, and each test compares those
 * records. Batches matter as much as events: keys grouped in one inner vector were sent together.
 * The later tests build real files in a scratch folder to check how an open target is classified,
 * and one starts a real process to check that arguments arrive unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/platform/launcher.hpp"
#include "src/sequences/open_target.hpp"
#include "src/sequences/player.hpp"
#include "support/sequence_fakes.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;
using Batch = std::vector<InputRecord>;
using testing::FakeDesktop;
using namespace std::chrono_literals;

InputRecord down(std::uint16_t vk, bool ext = false) { return InputRecord::key({vk, ext}, false); }
InputRecord up(std::uint16_t vk, bool ext = false) { return InputRecord::key({vk, ext}, true); }
InputRecord udown(std::uint16_t unit) { return InputRecord::unicode(unit, false); }
InputRecord uup(std::uint16_t unit) { return InputRecord::unicode(unit, true); }
// One UTF-16 unit goes out as a single batch with its press and release. A character beyond U+FFFF
// therefore needs two of these, one for each surrogate.
Batch chr(std::uint16_t unit) { return {udown(unit), uup(unit)}; }
Batch mouse(std::uint32_t flags) { return {InputRecord::mouse(flags)}; }

class Player : public ::testing::Test {
 protected:
  // Wraps the steps in a macro and plays it on the fixture's desktop. The call returns when the
  // run is over, so a test can compare the records straight afterwards without waiting.
  void play(const Json& actions, const Json& macros = Json::array(), const std::atomic<bool>* stop = nullptr) {
    run_actions(d.env(), app, Json{{"id", 1}, {"actions", actions}}, macros, stop);
  }
  const std::vector<Batch>& batches() { return d.input->batches; }
  std::vector<std::string> lines() { return *d.lines; }

  FakeDesktop d;
  std::shared_ptr<App> app = std::make_shared<testing::FakeApp>();
};

TEST_F(Player, HeldKeysAreReleasedAtTheEndLastPressedFirst) {
  play(Json::parse(R"([{"type": "key_down", "modifier": 2, "keycode": 4}])"));
  // No step releases anything here, so the second batch comes from the end of the run. Modifier
  // bit 2 becomes 0xA0 and is pressed before the key; the release reverses that, so the modifier
  // still covers the key while it goes up.
  EXPECT_EQ(batches(), (std::vector<Batch>{{down(0xA0), down(0x41)}, {up(0x41), up(0xA0)}}));
}

TEST_F(Player, HeldKeysAndButtonsInterleaved) {
  play(Json::parse(R"([
    {"type": "key_down", "modifier": 1},
    {"type": "key_down", "modifier": 0, "keycode": 4},
    {"type": "mouse_down"},
    {"type": "mouse_down", "button": "right"},
    {"type": "key_down", "modifier": 64, "keycode": 82},
    {"type": "mouse_down", "button": "middle"},
    {"type": "mouse_up", "button": "middle"},
    {"type": "key_up", "modifier": 0, "keycode": 4}
  ])"));
  // Presses leave 0xA2, 0x41, 0xA5 and 0x26 held in that order. The key_up step takes out 0x41, so
  // the end releases 0x26, 0xA5, 0xA2. The middle button was already released by its own step and
  // does not appear again, while right goes up before left because it was pressed later.
  EXPECT_EQ(batches(), (std::vector<Batch>{
                           {down(0xA2)},
                           {down(0x41)},
                           mouse(kMouseLeftDown),
                           mouse(kMouseRightDown),
                           {down(0xA5, true), down(0x26, true)},
                           mouse(kMouseMiddleDown),
                           mouse(kMouseMiddleUp),
                           {up(0x41)},
                           // The end: the keys still held in one batch, then each button alone.
                           {up(0x26, true), up(0xA5, true), up(0xA2)},
                           mouse(kMouseRightUp),
                           mouse(kMouseLeftUp),
                       }));
}

TEST_F(Player, KeyUpMatchesVirtualKeysWhateverTheirFlagAndUpsAreSentEvenIfNotHeld) {
  play(Json::parse(R"([
    {"type": "key_down", "modifier": 16},
    {"type": "key_up", "modifier": 16, "keycode": 5},
    {"type": "mouse_up", "button": "right"}
  ])"));
  // 0x42 was never pressed, yet its release is sent, and so is the one for the right button.
  // Within a key_up the key goes before the modifier. Releasing 0xA3 also clears it from the held
  // keys, which is why no further batch follows at the end.
  EXPECT_EQ(batches(), (std::vector<Batch>{{down(0xA3, true)}, {up(0x42), up(0xA3, true)}, mouse(kMouseRightUp)}));
}

TEST_F(Player, HotkeyChordsAndCounts) {
  struct Case {
    const char* step;
    int chords;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // The count is rounded and is at least one: 2.6 gives 3 chords and -1 gives 1. The gap is
  // rounded to whole milliseconds, 7.5 to 8, and is 20 when absent. Gaps fall between chords, so
  // three chords sleep twice and a gap of 0 makes no sleep call.
  const Case cases[] = {
      {R"({"type":"hotkey","modifier":1,"keycode":6,"count":3,"gap":0})", 3, {}},
      {R"({"type":"hotkey","modifier":1,"keycode":6,"count":2.6})", 3, {20ms, 20ms}},
      {R"({"type":"hotkey","modifier":1,"keycode":6,"count":-1,"gap":7})", 1, {}},
      {R"({"type":"hotkey","modifier":1,"keycode":6,"count":2,"gap":7.5})", 2, {8ms}},
  };
  for (const auto& c : cases) {
    // A new desktop for each case keeps batches and sleeps from adding up across the table.
    FakeDesktop fresh;
    run_actions(fresh.env(), app, Json{{"actions", Json::array({Json::parse(c.step)})}}, Json::array(), nullptr);
    std::vector<Batch> want;
    // Every repetition is a full press and release, in two batches, instead of one long hold with
    // repeated presses.
    for (int i = 0; i < c.chords; ++i) {
      want.push_back({down(0xA2), down(0x43)});
      want.push_back({up(0x43), up(0xA2)});
    }
    EXPECT_EQ(fresh.input->batches, want) << c.step;
    EXPECT_EQ(fresh.clock->sleeps, c.sleeps) << c.step;
  }
}

TEST_F(Player, ChordsCarryExtendedFlagsAndSkipUnmappedKeys) {
  // Modifier 17 is 1 + 16, so two modifier keys go down, lowest bit first. The "key" step names
  // its key by a code string and carries no modifier, yet ends up as the same kind of down and up
  // batches as a hotkey.
  play(Json::parse(R"([
    {"type": "hotkey", "modifier": 17, "keycode": 80},
    {"type": "hotkey", "modifier": 8, "keycode": 57},
    {"type": "hotkey", "modifier": 0, "keycode": 57},
    {"type": "hotkey", "modifier": "1", "keycode": 88},
    {"type": "key", "code": "KeyQ", "count": 2, "gap": 0}
  ])"));
  EXPECT_EQ(batches(), (std::vector<Batch>{
                           {down(0xA2), down(0xA3, true), down(0x25, true)},
                           {up(0x25, true), up(0xA3, true), up(0xA2)},
                           {down(0x5B, true)},  // Caps Lock does not map: only the modifier
                           {up(0x5B, true)},
                           // modifier 0 and an unmapped key: nothing at all
                           {down(0x0D, true)},  // a text modifier is ignored
                           {up(0x0D, true)},
                           {down(0x51)},
                           {up(0x51)},
                           {down(0x51)},
                           {up(0x51)},
                       }));
}

TEST_F(Player, TextSplitsAtTabsAndLineBreaksAndTypesSurrogatePairs) {
  // "ab", Tab, "c", CR LF as one Enter, LF, CR, then "d" and U+1F600.
  play(Json{{{"type", "text"}, {"text", "ab\tc\r\n\n\rd\xF0\x9F\x98\x80"}}});
  // The text breaks into the runs "ab", "c" and "d" plus U+1F600. That last character is 0xF600
  // above 0x10000, which gives 0xD800 + 0x3D and 0xDC00 + 0x200. Its two halves count as one
  // character for the pauses: one sleep comes from "ab", none from "c" and one from the last run.
  EXPECT_EQ(batches(), (std::vector<Batch>{
                           chr('a'), chr('b'),
                           {down(0x09)}, {up(0x09)},
                           chr('c'),
                           {down(0x0D)}, {up(0x0D)},
                           {down(0x0D)}, {up(0x0D)},
                           {down(0x0D)}, {up(0x0D)},
                           chr('d'), chr(0xD83D), chr(0xDE00),
                       }));
  // 4 ms between the characters of a run, not after the last; no clipboard for short runs.
  EXPECT_EQ(d.clock->sleeps, (std::vector<std::chrono::nanoseconds>{4ms, 4ms}));
  EXPECT_TRUE(d.clipboard->writes.empty());
}

TEST_F(Player, TextRepeatsWithItsGap) {
  // The two UTF-8 bytes decode to the single unit 0xF1. Two repetitions need one gap between them,
  // and a run of one character adds no pause of its own.
  play(Json{{{"type", "text"}, {"text", "\xC3\xB1"}, {"count", 2}, {"gap", 15}}});
  EXPECT_EQ(batches(), (std::vector<Batch>{chr(0xF1), chr(0xF1)}));
  EXPECT_EQ(d.clock->sleeps, (std::vector<std::chrono::nanoseconds>{15ms}));
}

TEST_F(Player, LongRunsArePastedAndThePreviousTextIsRestored) {
  d.clipboard->current = "anterior";
  // The line break splits this into a run of four characters and one of five, which sit on either
  // side of the length where typing gives way to pasting.
  play(Json{{{"type", "text"}, {"text", "abcd\r\nefghi"}}});
  // The shared log fixes the order across input, clock and clipboard. The old text has to be read
  // before the write replaces it, and it goes back only after the paste chord and the 120 ms wait;
  // restoring it sooner could make the target paste the old text.
  EXPECT_EQ(d.log->snapshot(), (std::vector<std::string>{
                                   "send unicode{0x61 down} unicode{0x61 up}", "sleep 4ms",
                                   "send unicode{0x62 down} unicode{0x62 up}", "sleep 4ms",
                                   "send unicode{0x63 down} unicode{0x63 up}", "sleep 4ms",
                                   "send unicode{0x64 down} unicode{0x64 up}",
                                   "send key{0xd down}", "send key{0xd up}",
                                   "clipboard read", "clipboard write efghi", "sleep 30ms",
                                   "send key{0xa2 down} key{0x56 down}", "send key{0x56 up} key{0xa2 up}",
                                   "sleep 120ms", "clipboard write anterior",
                               }));
  EXPECT_EQ(d.clipboard->current, "anterior");
}

TEST_F(Player, ClipboardPathEdgeCases) {
  // Five characters (seven bytes) take the clipboard; an empty previous text is not written back.
  d.clipboard->current = "";
  // The literal is split after \xB1 because a hex escape takes in every hex digit that follows,
  // and the "a" of "and" would become part of it.
  play(Json{{{"type", "text"}, {"text", "\xC3\xB1" "and\xC3\xBA"}}});
  EXPECT_EQ(d.clipboard->writes, std::vector<std::string>{"\xC3\xB1" "and\xC3\xBA"});

  // A failed read: nothing to restore, the typed text stays.
  FakeDesktop unread;
  // The old text is not empty on purpose: if the player tried to restore it despite the failed
  // read, a second write would show up in the list below.
  unread.clipboard->current = "x";
  unread.clipboard->fail_read = true;
  run_actions(unread.env(), app, Json{{"actions", {{{"type", "text"}, {"text", "hello"}}}}}, Json::array(), nullptr);
  EXPECT_EQ(unread.clipboard->writes, std::vector<std::string>{"hello"});

  // A failed write: typed as Unicode characters instead, no paste.
  FakeDesktop unwritable;
  unwritable.clipboard->fail_write = true;
  run_actions(unwritable.env(), app, Json{{"actions", {{{"type", "text"}, {"text", "hello"}}}}}, Json::array(),
              nullptr);
  // Five characters would normally be pasted, so these separate batches show the fallback. No
  // Ctrl+V may be sent here, since it would paste whatever the clipboard held before.
  EXPECT_EQ(unwritable.input->batches, (std::vector<Batch>{chr('h'), chr('e'), chr('l'), chr('l'), chr('o')}));
}

TEST_F(Player, PointerPositions) {
  // Odd sizes make the half-way fractions land on .5, so the expected values tell rounding from
  // truncation.
  d.foreground->rect = WindowRect{100, 50, 801, 601};
  d.input->screen = ScreenSize{1025, 769};
  play(Json::parse(R"([
    {"type": "mouse_window", "fx": 0.5, "fy": 0.5},
    {"type": "mouse_window", "fx": -0.5, "fy": 1},
    {"type": "mouse_window", "fx": 1e12, "fy": -1e12},
    {"type": "mouse_window", "fx": 0.5},
    {"type": "center_mouse"},
    {"type": "mouse_position", "x": 4294967396, "y": -20},
    {"type": "mouse_position", "x": 10.5, "y": 3}
  ])"));
  // Seven steps give five positions, because the one without "fy" and the one with x = 10.5 move
  // nothing. Halves round away from zero: 100 + round(-400.5) is -301. The large x keeps its low
  // 32 bits, as 4294967396 is 2^32 + 100. The centre of 1025 by 769 is 512.5 by 384.5, cut to 512
  // by 384.
  const std::vector<std::pair<std::int32_t, std::int32_t>> want = {
      {501, 351},  // 100 + round(400.5), 50 + round(300.5)
      {-301, 651},
      {2147483647, -2147483598},  // each product clamped, then the sum
      {512, 384},  // the screen's centre, truncated
      {100, -20},
  };
  EXPECT_EQ(d.input->cursor, want);

  FakeDesktop nothing;
  // With no screen size there is no centre to compute, and the step is dropped instead of moving
  // the pointer to 0, 0.
  nothing.input->screen.reset();
  run_actions(nothing.env(), app,
              Json{{"actions", Json::parse(R"([{"type":"mouse_window","fx":0,"fy":0},{"type":"center_mouse"}])")}},
              Json::array(), nullptr);
  EXPECT_TRUE(nothing.input->cursor.empty());
}

TEST_F(Player, ClicksAndRelativeMoves) {
  play(Json::parse(R"([
    {"type": "mouse_click", "button": "middle", "count": 2, "gap": 0},
    {"type": "mouse_click", "button": "other"},
    {"type": "mouse_move", "dx": 5, "dy": -300}
  ])"));
  // Unlike a key chord, a click puts press and release in one batch. An unrecognised button name
  // counts as left and leaves no line in the log. Relative moves are limited per step: -300
  // becomes -127, while 5 passes unchanged.
  EXPECT_EQ(batches(), (std::vector<Batch>{
                           {InputRecord::mouse(kMouseMiddleDown), InputRecord::mouse(kMouseMiddleUp)},
                           {InputRecord::mouse(kMouseMiddleDown), InputRecord::mouse(kMouseMiddleUp)},
                           {InputRecord::mouse(kMouseLeftDown), InputRecord::mouse(kMouseLeftUp)},
                           {InputRecord::mouse(kMouseMove, 5, -127)},
                       }));
  EXPECT_TRUE(lines().empty());
}

TEST_F(Player, AbortEndsALongDelayWithinOneSliceAndStillReleases) {
  // The fake clock calls this with the total time slept so far, which lets the test raise the
  // abort flag in the middle of a delay without a second thread.
  d.clock->on_sleep = [this](std::chrono::nanoseconds total) {
    if (total >= 30ms) d.abort = true;
  };
  play(Json::parse(R"([
    {"type": "key_down", "modifier": 2},
    {"type": "delay", "ms": 5000},
    {"type": "hotkey", "modifier": 0, "keycode": 4}
  ])"));
  // The flag goes up when the total reaches 30 ms, and the rest of the 5000 ms is given up at the
  // next check. The hotkey after it does not run, but the key held since the first step is still
  // released.
  EXPECT_EQ(d.clock->slept(), 30ms);
  for (auto s : d.clock->sleeps) EXPECT_LE(s, 10ms);
  EXPECT_EQ(batches(), (std::vector<Batch>{{down(0xA0)}, {up(0xA0)}}));
}

TEST_F(Player, StopFlagEndsTheRunAndDelaysRunTheirLength) {
  std::atomic<bool> stop{false};
  d.clock->on_sleep = [&](std::chrono::nanoseconds total) {
    // The total goes 1000, 1020, 1040 once the hotkey starts, so the threshold is first passed in
    // its second gap, with one chord still to send.
    if (total >= 1030ms) stop = true;
  };
  play(Json::parse(R"([
    {"type": "delay", "ms": 12.5},
    {"type": "delay", "ms": 1000},
    {"type": "hotkey", "modifier": 0, "keycode": 4, "count": 3, "gap": 20},
    {"type": "hotkey", "modifier": 0, "keycode": 5}
  ])"),
       Json::array(), &stop);
  // The fractional delay waits nothing; 1000 ms in slices; the stop lands during the hotkey's gaps, which
  // finish their step; the next step does not run.
  EXPECT_EQ(d.clock->slept(), 1040ms);
  // 1000 ms in slices of 10 ms makes 100 sleeps, and the two hotkey gaps add 2.
  EXPECT_EQ(d.clock->sleeps.size(), 102u);
  // Three chords of two batches each: the third is sent although the stop flag is already set, and
  // the keycode 5 step adds nothing.
  EXPECT_EQ(batches().size(), 6u);

  FakeDesktop already;
  // The flag is looked at before the first step too, so a run that begins aborted sends no input.
  already.abort = true;
  run_actions(already.env(), app, Json{{"actions", Json::parse(R"([{"type":"hotkey","keycode":4}])")}}, Json::array(),
              nullptr);
  EXPECT_TRUE(already.input->batches.empty());
}

TEST_F(Player, UnknownStepsAreReportedAndMalformedOnesSkipped) {
  play(Json::parse(R"([
    {"type": "teleport"},
    {"notype": 1},
    {"type": "text", "text": ""},
    {"type": "key", "code": "Tab"},
    {"type": "open_app"},
    {"type": "plugin", "op": "on"},
    {"type": "hotkey", "modifier": 0, "keycode": 4}
  ])"));
  // Only step types the player does not know are reported, and a missing type reads as an empty
  // name. Known types with missing or unusable fields are passed over without a line, and the run
  // goes on to the hotkey at the end.
  EXPECT_EQ(lines(), (std::vector<std::string>{"[secuencias] paso «teleport» desconocido",
                                               "[secuencias] paso «» desconocido"}));
  // Both batches belong to the final hotkey; the empty text and the "Tab" step send nothing.
  EXPECT_EQ(batches().size(), 2u);
  EXPECT_TRUE(d.plugins->calls.empty());
}

TEST_F(Player, PluginStepsAndCallsThroughTheMacroList) {
  // Macro 3 calls macro 2, so the steps are reached through two levels of calls, each resolved by
  // id in this list.
  Json macros = Json::parse(R"([
    {"id": 2, "actions": [{"type": "plugin", "plugin": "luz", "op": "on", "value": 2.5},
                          {"type": "plugin", "plugin": "luz"}]},
    {"id": 3, "actions": [{"type": "call", "macro": 2}]}
  ])");
  play(Json::parse(R"([{"type": "loop_start", "count": 2}, {"type": "call", "macro": 3}, {"type": "loop_end"}])"),
       macros);
  using Call = std::tuple<std::string, std::string, double>;
  // The loop plays the nested call twice, and each pass triggers both plugin steps in order. A
  // step without "op" or "value" still triggers, with an empty name and 0.
  EXPECT_EQ(d.plugins->calls,
            (std::vector<Call>{{"luz", "on", 2.5}, {"luz", "", 0.0}, {"luz", "on", 2.5}, {"luz", "", 0.0}}));
  EXPECT_EQ(d.plugins->apps.front(), app);

  // A macro without a list of actions plays nothing.
  FakeDesktop none;
  // Neither a text in place of the list nor a macro that is itself an array is an error: the run
  // ends without any event in the log.
  run_actions(none.env(), app, Json{{"actions", "x"}}, macros, nullptr);
  run_actions(none.env(), app, Json::array(), macros, nullptr);
  EXPECT_TRUE(none.log->snapshot().empty());
}

TEST_F(Player, PowerActionsStartTheirArgumentVectors) {
  play(Json::parse(R"([
    {"type": "system_power", "mode": "lock"}, {"type": "system_power", "mode": "sleep"},
    {"type": "system_power", "mode": "logoff"}, {"type": "system_power", "mode": "restart"},
    {"type": "system_power", "mode": "shutdown"}, {"type": "system_power", "mode": "hibernate"},
    {"type": "system_power", "mode": "shutdown; rm -rf ~"}, {"type": "system_power", "mode": "Lock"}
  ])"));
  // Program and arguments stay separate elements, so nothing has to be quoted. Modes are matched
  // whole and by exact case, so the last two steps start nothing; each leaves a line in the log
  // and does not stop the run.
  EXPECT_EQ(d.launcher->spawned, (std::vector<std::vector<std::string>>{
                                     {"loginctl", "lock-session"},
                                     {"systemctl", "suspend"},
                                     {"loginctl", "terminate-session", ""},
                                     {"systemctl", "reboot"},
                                     {"systemctl", "poweroff"},
                                     {"systemctl", "hibernate"},
                                 }));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[secuencias] acción de energía «shutdown; rm -rf ~» desconocida",
                                               "[secuencias] acción de energía «Lock» desconocida"}));

  FakeDesktop failing;
  failing.launcher->error = "Failed to execute child process";
  run_actions(failing.env(), app, Json{{"actions", {{{"type", "system_power"}, {"mode", "sleep"}}}}}, Json::array(),
              nullptr);
  // When the launcher itself fails, its error text is added after the mode, unlike the line for an
  // unknown mode.
  EXPECT_EQ(*failing.lines,
            std::vector<std::string>{"[secuencias] acción de energía «sleep»: Failed to execute child process"});
}

// A scratch folder with a file of each kind that "open_app" may name.
class OpenTargets : public Player {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/teko-open-XXXXXX";
    dir = ::mkdtemp(tmpl);
    write(dir / "notas.txt", "hola", 0644);
    write(dir / "script.sh", "#!/bin/sh\nexit 0\n", 0755);
    write(dir / "montado.txt", "texto en un disco que marca todo como ejecutable", 0755);
    write(dir / "script-sin-permiso.sh", "#!/bin/sh\n", 0644);
    write(dir / "editor.desktop", "[Desktop Entry]\nType=Application\nName=E\nExec=true\n", 0644);
    std::filesystem::create_directories(dir / "bin");
    write(dir / "bin" / "miprograma", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(dir / "carpeta con espacio");
    // PATH belongs to the whole process, so the old value is kept for TearDown. The replacement
    // starts with a relative entry and ends with a folder that does not exist; the lookup has to
    // get past the first and still find the program in "bin".
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
    ::setenv("PATH", ("relativo:" + (dir / "bin").string() + ":/nonexistent").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  static void write(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode is changed and before anything tries to run it. The explicit chmod is needed
    // because a new file does not get execute permission by itself.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  std::filesystem::path dir;
  std::string old_path;
};

TEST_F(OpenTargets, EachKindOfTargetTakesItsRoad) {
  using K = OpenPlan::Kind;
  const std::string d_ = dir.string();
  struct Case {
    std::string target;
    OpenPlan want;
  };
  // Running a file takes both the execute bit and content that is a program: montado.txt has only
  // the bit and the unreadable-as-program script only the "#!" line, so both open as documents.
  // File paths become percent-encoded file URIs, while web addresses pass unchanged. A desktop
  // entry given by path must exist; a bare id is accepted without looking it up.
  const Case cases[] = {
      {"https://example.org/a?b=c d", {K::Uri, "https://example.org/a?b=c d", {}}},
      {"mailto:a@b.c", {K::Uri, "mailto:a@b.c", {}}},
      {d_ + "/notas.txt", {K::Uri, "file://" + d_ + "/notas.txt", {}}},
      {d_ + "/carpeta con espacio", {K::Uri, "file://" + d_ + "/carpeta%20con%20espacio", {}}},
      {d_ + "/script.sh", {K::Program, "", {d_ + "/script.sh"}}},
      {d_ + "/montado.txt", {K::Uri, "file://" + d_ + "/montado.txt", {}}},
      {d_ + "/script-sin-permiso.sh", {K::Uri, "file://" + d_ + "/script-sin-permiso.sh", {}}},
      {d_ + "/editor.desktop", {K::DesktopEntry, d_ + "/editor.desktop", {}}},
      {"org.gnome.Calculator.desktop", {K::DesktopEntry, "org.gnome.Calculator.desktop", {}}},
      {"miprograma", {K::Program, "", {d_ + "/bin/miprograma"}}},
      {"miprograma --borrar-todo", {K::Missing, "", {}}},  // never split into arguments
      {"noexiste", {K::Missing, "", {}}},
      {d_ + "/noexiste.txt", {K::Missing, "", {}}},
      {d_ + "/noexiste.desktop", {K::Missing, "", {}}},
      {"C:\\Windows\\notepad.exe", {K::Missing, "", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_open_target(c.target), c.want) << c.target;
}

TEST_F(OpenTargets, TheLauncherGetsExactlyThePlan) {
  const std::string d_ = dir.string();
  Json steps = Json::array();
  // One target for each road the plan can take, plus one that resolves to nothing. The bare name
  // must reach the launcher as the full path found through PATH.
  for (std::string t : std::vector<std::string>{d_ + "/script.sh", "miprograma", d_ + "/notas.txt", std::string("https://example.org"),
                        d_ + "/editor.desktop", std::string("nada; reboot")})
    steps.push_back({{"type", "open_app"}, {"target", t}, {"kind", "app"}});
  play(steps);
  EXPECT_EQ(d.launcher->spawned,
            (std::vector<std::vector<std::string>>{{d_ + "/script.sh"}, {d_ + "/bin/miprograma"}}));
  EXPECT_EQ(d.launcher->uris, (std::vector<std::string>{"file://" + d_ + "/notas.txt", "https://example.org"}));
  EXPECT_EQ(d.launcher->entries, (std::vector<std::string>{d_ + "/editor.desktop"}));
  EXPECT_EQ(lines(), std::vector<std::string>{"[secuencias] no se pudo abrir «nada; reboot»"});

  FakeDesktop failing;
  failing.launcher->error = "sin programa para abrirlo";
  run_actions(failing.env(), app, Json{{"actions", {{{"type", "open_app"}, {"target", "https://x.y"}}}}},
              Json::array(), nullptr);
  // The reason given by the launcher is not repeated here, so a failed launch and a target that
  // was not found produce the same line.
  EXPECT_EQ(*failing.lines, std::vector<std::string>{"[secuencias] no se pudo abrir «https://x.y»"});
}

TEST_F(OpenTargets, TheRealLauncherPassesArgumentsWithoutAShell) {
  // A program that writes its arguments, one per line, to a file.
  const auto out = dir / "salida.txt";
  // The script appends one line per argument it receives, which makes the boundaries between
  // arguments visible in the file.
  write(dir / "eco.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() + "'; done\n", 0755);
  GioLauncher launcher;
  // If a shell read this text, it would create the "inyectado" file and replace the $(id) and
  // backquoted parts. Getting the same text back shows that it travelled as one plain argument.
  const std::string tricky = "uno; touch " + (dir / "inyectado").string() + " $(id) `id` | cat";
  EXPECT_TRUE(launcher.spawn({(dir / "eco.sh").string(), tricky, ""}).ok());
  // spawn does not wait for the child, so the test polls for up to 500 times 10 ms, or 5 s. The
  // file appears as soon as the first argument is written, and the extra pause below leaves time
  // for the second.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  std::ifstream in(out);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, tricky);
  EXPECT_EQ(second, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "inyectado"));

  // A program that cannot be started is reported by spawn itself, with a text that the player can
  // put in its log.
  auto missing = launcher.spawn({(dir / "no-existe").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
  EXPECT_FALSE(launcher.launch_desktop_entry((dir / "noexiste.desktop").string()).ok());
  EXPECT_FALSE(launcher.spawn({}).ok());
}

TEST_F(Player, DefaultServicesSayWhatIsMissing) {
  // Until the plugin registry and the recorder run, their stand-ins only report.
  NoPluginActions plugins;
  NoRecordingKeys recording;
  ::testing::internal::CaptureStderr();
  plugins.trigger_plugin_action(app, "luz", "on", 1);
  recording.on_recording_key(app, 7, Json::object());
  recording.on_key_release_line("KEY_EV:5:0");
  // Ends the capture begun above; stderr has to be given back before the checks so that their own
  // output is not swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[plugins] «luz» no está instalado\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[grabadora] la tecla de grabación 7 no hace nada"), std::string::npos) << err;
}

}  // namespace
}  // namespace teko
