/*
 * Drives the path from a "MACRO:n" line to the keys it plays, on a fake desktop that records input
 * batches, report lines and thread starts. A line is parsed, a trigger thread looks the number up
 * in the configuration file, and the entry is played as a sequence, handed to the recording keys
 * or reported as unknown. For the active keyboard a sequence gets a second thread; a set belonging
 * to another keyboard plays in the trigger thread itself. Some tests swap the environment's thread
 * starter to make starts fail, hold bodies back or use real threads.
 */
#include <gtest/gtest.h>

#include "src/sequences/trigger.hpp"
#include "support/sequence_fakes.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;
using testing::FakeDesktop;

// The id is taken as JSON rather than as an integer so that tests can store strings, floats and
// negative numbers. Keycodes 4, 5 and 6 come out as the virtual keys 0x41, 0x42 and 0x43 (A, B and
// C), which tells the tests which entry was played.
Json hotkey_macro(Json id, int keycode) {
  return {{"id", id}, {"actions", {{{"type", "hotkey"}, {"modifier", 0}, {"keycode", keycode}}}}};
}

// The tests read the results right after a line with no waiting, which relies on the fake desktop
// running thread bodies before the start call returns.
class Trigger : public ::testing::Test {
 protected:
  void write_config(const Json& doc) { testing::write_text(appdata.file("dalu-config.json"), doc.dump()); }
  // Without a keyboard the line counts as coming from the active one and uses the top-level
  // macros; with a name, that keyboard's own set is looked up.
  void line(const std::string& text, std::optional<std::string> keyboard = std::nullopt) {
    on_macro_line(d.shared_env(), app, text, std::move(keyboard));
  }
  // The virtual keys pressed, one per chord.
  std::vector<int> pressed() {
    // Looks only at the first event of each batch, so a chord with modifiers would count by its
    // modifier; the macros read through it here use modifier 0.
    std::vector<int> out;
    for (const auto& b : d.input->batches)
      if (!(b.front().flags & kKeyUp)) out.push_back(b.front().vk);
    return out;
  }
  std::vector<std::string> lines() { return *d.lines; }

  testing::TempAppData appdata;
  FakeDesktop d;
  std::shared_ptr<App> app = std::make_shared<testing::FakeApp>();
};

TEST_F(Trigger, ActiveKeyboardPlaysTheFirstEntryWithANumericId) {
  // The text id "7" is skipped, 6 does not match, and the first numeric 7 has keycode 6; the last
  // entry would press keycode 7 if later duplicates won.
  write_config({{"macros", {hotkey_macro("7", 4), hotkey_macro(6, 5), hotkey_macro(7, 6), hotkey_macro(7, 7)}}});
  line("MACRO:7");
  EXPECT_EQ(pressed(), std::vector<int>{0x43});  // keycode 6 is C
  EXPECT_EQ(*d.threads_started, 2);               // the trigger thread, then the sequence thread
  EXPECT_TRUE(lines().empty());
}

TEST_F(Trigger, UnknownNumbersAndMalformedSetsAreReported) {
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits, so MACRO:0 must not find that entry.
  write_config({{"macros", {hotkey_macro("7", 4), hotkey_macro(4294967296.0, 5), hotkey_macro(-1, 5)}}});
  line("MACRO:7");
  line("MACRO:0");
  EXPECT_TRUE(pressed().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[secuencias] disparo de la 7, que no existe en la configuración",
                         "[secuencias] disparo de la 0, que no existe en la configuración",
                     }));

  d.lines->clear();
  write_config({{"macros", {{"7", hotkey_macro(7, 4)}}}});  // not a list
  line("MACRO:7");
  EXPECT_EQ(lines(), std::vector<std::string>{"[secuencias] disparo de la 7, que no existe en la configuración"});
}

TEST_F(Trigger, NoConfigurationFileMeansNoMacros) {
  line("MACRO:1");
  EXPECT_EQ(lines(), std::vector<std::string>{"[secuencias] disparo de la 1, que no existe en la configuración"});
}

TEST_F(Trigger, LinesThatAreNotMacroLinesDoNothing) {
  write_config({{"macros", {hotkey_macro(7, 4)}}});
  // Only plain digits that fit in 32 bits make a trigger: 4294967296 is one past the largest.
  // These are dropped silently before a thread starts, unlike the well-formed MACRO:0, which is
  // reported as unknown.
  for (const char* l : {"MACRO:", "MACRO:+7", "MACRO: 7", "MACRO:7a", "MACRO:4294967296", "KEY_EV:5:1", "MACRO:OK:7:0"})
    line(l);
  EXPECT_EQ(*d.threads_started, 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(d.input->batches.empty());
}

TEST_F(Trigger, RecordingKindsGoToTheRecordingKeys) {
  Json rec = {{"id", 3}, {"kind", "recording"}, {"mode", "hold"}, {"actions", Json::array()}};
  Json reset = {{"id", 4}, {"kind", "recording-reset"}, {"target", 3}, {"actions", Json::array()}};
  write_config({{"macros", {rec, reset}}});
  line("MACRO:3");
  line("MACRO:4");
  ASSERT_EQ(d.recording->recording.size(), 1u);
  EXPECT_EQ(d.recording->recording[0].first, 3u);
  // The whole entry is handed on, not just its id, so the recording keys can read fields such as
  // mode and target.
  EXPECT_EQ(d.recording->recording[0].second, rec);
  EXPECT_EQ(d.recording->resets, std::vector<Json>{reset});
  EXPECT_EQ(*d.threads_started, 2);  // only the trigger threads: the recording keys run in them
  EXPECT_TRUE(d.input->batches.empty());
}

TEST_F(Trigger, AnotherKeyboardPlaysItsOwnSetInTheTriggerThread) {
  write_config({
      {"tecladoDeLasMacros", "KB1"},
      {"macros", {hotkey_macro(7, 4)}},
      {"porTeclado",
       {{"KB2",
         {{"macros",
           {hotkey_macro(7, 5),
            {{"id", 8}, {"actions", {{{"type", "call"}, {"macro", 7}}}}},
            {{"id", 9}, {"kind", "recording"}, {"actions", Json::array()}},
            {{"id", 10}, {"kind", "recording-reset"}, {"target", 9}}}}}}}},
  });
  line("MACRO:7", "KB2");
  line("MACRO:8", "KB2");  // its calls resolve in its own set
  // Both presses are B, keycode 5 in the KB2 set. Had the call in entry 8 resolved at the top
  // level, the second would be A.
  EXPECT_EQ(pressed(), (std::vector<int>{0x42, 0x42}));
  // Two lines give two threads: each sequence ran in its trigger thread, where the active keyboard
  // would have used four.
  EXPECT_EQ(*d.threads_started, 2);

  line("MACRO:9", "KB2");
  line("MACRO:10", "KB2");
  // An unknown keyboard and a known one without that number give the same message.
  line("MACRO:7", "KB3");
  line("MACRO:11", "KB2");
  EXPECT_TRUE(d.recording->recording.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[secuencias] la 9 de KB2 es una grabación: solo va con ese teclado activo",
                         "[secuencias] la 10 de KB2 es una grabación: solo va con ese teclado activo",
                         "[secuencias] disparo de la 7 de KB3, que este PC no conoce: elígelo una vez",
                         "[secuencias] disparo de la 11 de KB2, que este PC no conoce: elígelo una vez",
                     }));
  // Still the two presses from before, so none of the four refused lines played anything.
  EXPECT_EQ(pressed().size(), 2u);

  // The keyboard whose set is at the top level, named as another device, plays the top-level set.
  d.lines->clear();
  line("MACRO:7", "KB1");
  EXPECT_EQ(pressed().back(), 0x41);
}

TEST_F(Trigger, AThreadThatCannotStartIsReported) {
  write_config({{"macros", {hotkey_macro(7, 4)}}});
  d.threads_fail = true;
  line("MACRO:7");
  EXPECT_EQ(lines(),
            std::vector<std::string>{"[secuencias] no se pudo arrancar el hilo de la 7: Resource temporarily unavailable"});

  // The sequence thread failing after the trigger ran is reported the same way.
  FakeDesktop half;
  // The first start runs the trigger inline, and that trigger asks for the second start, which
  // fails. The failure therefore arises inside the trigger body, not in the call that handles the
  // line.
  int starts = 0;
  auto env = half.env();
  env.start_thread = [&](std::function<void()> body) -> Result<> {
    if (++starts > 1) return Failure{"sin recursos"};
    body();
    return {};
  };
  on_macro_line(std::make_shared<const SequenceEnv>(env), app, "MACRO:7", std::nullopt);
  EXPECT_EQ(*half.lines, std::vector<std::string>{"[secuencias] no se pudo arrancar el hilo de la 7: sin recursos"});
  EXPECT_TRUE(half.input->batches.empty());
}

TEST_F(Trigger, AFailingRunIsReportedNotFatal) {
  struct Throwing : PluginActions {
    void trigger_plugin_action(std::shared_ptr<App>, const std::string&, const std::string&, double) override {
      throw std::runtime_error("fallo del complemento");
    }
  };
  // The key goes down before the plugin action throws, so the run fails with a key held.
  write_config({{"macros",
                 {{{"id", 7},
                   {"actions", {{{"type", "key_down"}, {"modifier", 1}}, {{"type", "plugin"}, {"plugin", "luz"}}}}}}}});
  auto env = d.env();
  env.plugins = std::make_shared<Throwing>();
  on_macro_line(std::make_shared<const SequenceEnv>(env), app, "MACRO:7", std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{"[secuencias] la 7 se detuvo: fallo del complemento"});
  // Key 0xa2, left Control, is released although the sequence has no key_up for it: a run that
  // stops on an error must not leave keys held down.
  EXPECT_EQ(d.log->snapshot(), (std::vector<std::string>{"send key{0xa2 down}", "send key{0xa2 up}"}));
}

TEST_F(Trigger, HooksUseTheEnvironmentTheyAreGiven) {
  write_config({{"macros", {hotkey_macro(7, 4)}}});
  auto env = d.shared_env();
  auto hooks = macro_line_hooks(env);
  hooks.on_macro_line(app, "MACRO:7", std::nullopt);
  hooks.on_key_release_line("KEY_EV:5:0");
  // Starts the macro by number without a line, so the two presses of A come one from the hook and
  // one from this call.
  trigger_macro(env, app, 7);
  EXPECT_EQ(pressed(), (std::vector<int>{0x41, 0x41}));
  EXPECT_EQ(d.recording->release_lines, std::vector<std::string>{"KEY_EV:5:0"});
}

TEST_F(Trigger, AtMostEightRunAtOnceAndAFloodIsSaidOnceASecond) {
  write_config({{"macros", {hotkey_macro(7, 4)}}});
  auto env = d.env();
  std::vector<std::function<void()>> started;  // threads started and not run yet
  env.start_thread = [&](std::function<void()> body) -> Result<> {
    started.push_back(std::move(body));
    return {};
  };
  auto shared = std::make_shared<const SequenceEnv>(env);
  for (int i = 0; i < 20; ++i) on_macro_line(shared, app, "MACRO:7", std::nullopt);
  // Of 20 lines, 8 get a thread and 12 are dropped. The fake clock does not move during the loop,
  // so the 12 drops give a single message.
  EXPECT_EQ(started.size(), 8u);
  EXPECT_EQ(lines(), std::vector<std::string>{"[secuencias] ya van 8 a la vez: se descarta la 7"});
  d.clock->sleep_for(std::chrono::milliseconds(1000));
  on_macro_line(shared, app, "MACRO:7", std::nullopt);
  EXPECT_EQ(started.size(), 8u);
  EXPECT_EQ(lines().size(), 2u) << "said again a second later";
  // A run holds its place until its sequence ends: the trigger hands it to the sequence's thread.
  auto trigger = std::move(started.front());
  started.erase(started.begin());
  trigger();
  // Clearing the function destroys what it captured, so a place still taken after this is held by
  // the sequence and not by the finished trigger.
  trigger = nullptr;
  // Seven waiting triggers plus the new sequence body make 8. If the trigger had given up its
  // place, the next line would raise this to 9.
  ASSERT_EQ(started.size(), 8u);
  on_macro_line(shared, app, "MACRO:7", std::nullopt);
  EXPECT_EQ(started.size(), 8u);
  auto sequence = std::move(started.back());
  started.pop_back();
  sequence();  // the sequence plays and ends
  sequence = nullptr;
  on_macro_line(shared, app, "MACRO:7", std::nullopt);
  // Running the sequence left 7 bodies, so 8 here means the new line was accepted into the freed
  // place.
  EXPECT_EQ(started.size(), 8u);
  EXPECT_EQ(pressed(), std::vector<int>{0x41});
}

TEST_F(Trigger, RealThreadsPlayDetached) {
  write_config({{"macros", {hotkey_macro(7, 4)}}});
  auto env = d.env();
  env.start_thread = start_detached_thread;
  on_macro_line(std::make_shared<const SequenceEnv>(env), app, "MACRO:7", std::nullopt);
  // Detached threads cannot be joined, so the test polls for both log entries, for about 5 s at
  // most (500 waits of 10 ms).
  for (int i = 0; i < 500; ++i) {
    {
      // The playing thread writes this log, so it is read under its mutex; the inner scope
      // releases the lock before the sleep so that thread can go on.
      std::lock_guard g(d.log->m);
      if (d.log->entries.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(d.log->snapshot(), (std::vector<std::string>{"send key{0x41 down}", "send key{0x41 up}"}));
}

}  // namespace
}  // namespace teko
