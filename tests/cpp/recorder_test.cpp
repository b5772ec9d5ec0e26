// The recorder over fakes: the capture driven by a scripted source, the quick recorder's phases on a
// clock that only moves when told, playback sessions on the fake desktop, the hotkey text and setting,
// the commands and the shutdown.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>

#include "core/atajo.hpp"
#include "core/config.hpp"
#include "src/recorder/recorder.hpp"
#include "support/sequence_fakes.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeDesktop;
using testing::TempAppData;

// ------------------------------------------------------------------------------------------ fakes

struct FakeSourceState {
  // Both counters live in this shared struct rather than in the thread object, so a test can still
  // read them after the capture has let its thread go. `started` counts calls to the source's
  // `start`, `quits` the orders to end.
  int started = 0;
  int quits = 0;
  bool answer = true;  // whether a new thread reports in time
  // Stop keys passed to the source thread, in call order. The tests read `back()` for the grab now
  // in force; -1 there means no key is grabbed.
  std::vector<std::int32_t> grabs;
};

// No thread runs behind this one. `wait_ready` ignores the timeout and answers at once from the
// shared state, so the case of a source that does not report in time is tested without any real
// waiting.
class FakeSourceThread : public SourceThread {
 public:
  explicit FakeSourceThread(std::shared_ptr<FakeSourceState> s) : s_(std::move(s)) {}
  bool wait_ready(std::chrono::milliseconds) override { return s_->answer; }
  void grab_stop_key(std::int32_t k) override { s_->grabs.push_back(k); }
  void quit(std::chrono::milliseconds) override { s_->quits++; }
  std::string error() override { return "sin respuesta"; }

 private:
  std::shared_ptr<FakeSourceState> s_;
};

// The sink given to `start` is ignored: the tests call the capture's `on_key`, `on_button`,
// `on_wheel` and `on_move` themselves, so input arrives on the test's own thread in exactly the
// written order.
class FakeSource : public CaptureSource {
 public:
  std::shared_ptr<FakeSourceState> state = std::make_shared<FakeSourceState>();
  std::unique_ptr<SourceThread> start(CaptureSink&) override {
    state->started++;
    return std::make_unique<FakeSourceThread>(state);
  }
};

// Passed by reference with each input call, so changing `own` or `rect` between two calls changes
// what the capture sees in front from the next event on.
class FakeCaptureDesktop : public CaptureDesktop {
 public:
  bool own = false;
  std::optional<WindowRect> rect = WindowRect{10, 20, 800, 600};
  std::uint32_t held = 0;
  int rect_queries = 0;
  bool own_window_in_front() override { return own; }
  std::optional<WindowRect> foreground_rect() override {
    rect_queries++;
    return rect;
  }
  std::uint32_t held_modifiers() override { return held; }
};

// A clock the test moves.
struct ManualClock {
  std::chrono::steady_clock::time_point t{};
  // The returned function keeps a pointer to this object and reads `t` at each call, so the clock
  // must stay at the same address for as long as the capture built with it is used.
  InputCapture::Clock fn() {
    return [this] { return t; };
  }
  void advance(std::chrono::milliseconds d) { t += d; }
};

// Collects what the recorder reports. The methods that touch the lists take `m`, while the tests
// read `states` and `tray` without it; that works because `Rig` runs the recorder's thread bodies
// on the test's own thread.
class TrayApp : public App {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard l(m);
    // Events under another name are dropped, so the sizes and last elements the tests compare
    // concern phase changes alone.
    if (event == "recorder:state") states.push_back(payload);
  }
  void show_main_window() override {}
  void update_tray_status(const std::optional<std::string>& s) override {
    std::lock_guard l(m);
    // A dash stands for an absent text, that is, the tray status being cleared, which keeps it
    // distinct from an empty string.
    tray.push_back(s ? *s : "-");
  }
  bool main_window_exists() override { return window; }
  std::vector<std::string> phases() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& s : states) out.push_back(s["phase"].get<std::string>());
    return out;
  }
  std::mutex m;
  std::vector<Json> states;
  std::vector<std::string> tray;
  bool window = true;
};

// Threads the recorder starts wait here until the test runs them.
struct PendingThreads {
  std::deque<std::function<void()>> bodies;
  // Emptiness is checked again on each turn, so bodies queued by a running body are run too: a
  // countdown tick that starts the next one is followed to the end. Each body is taken off the
  // queue before it is called, which leaves it free to push new ones.
  void run_all() {
    while (!bodies.empty()) {
      auto b = std::move(bodies.front());
      bodies.pop_front();
      b();
    }
  }
  // Runs a single body, so a test can look at the state between two countdown ticks. The ASSERT
  // leaves this helper and not the calling test, which goes on with a recorded failure.
  void run_one() {
    ASSERT_FALSE(bodies.empty());
    auto b = std::move(bodies.front());
    bodies.pop_front();
    b();
  }
};

// Plays the hotkey thread's side of the exchange. The verdict goes through the `answers` queue,
// not through the return value, which is empty in all three paths. An empty request takes the
// accepting branch and so clears `registered`.
struct FakeHotkeyLink : HotkeyLink {
  std::set<std::string> taken;  // canonical texts another client holds
  std::optional<RecorderHotkey> registered;
  bool silent = false;  // never answers
  std::optional<std::string> post(std::optional<RecorderHotkey> hk) override {
    if (silent) return std::nullopt;
    // The comparison is on the formatted text, so entries of `taken` must be written as
    // `format_hotkey` prints them: "Ctrl+Shift+F5" matches, "control+shift+f5" would not.
    if (hk && taken.count(format_hotkey(*hk))) {
      answers.push(false);
    } else {
      registered = hk;
      answers.push(true);
    }
    return std::nullopt;
  }
};

// Either refuses with the text in `fail`, or keeps the start data so that a test can call its
// `registered` callback as the real thread would. The initial hotkey is taken as registered
// without consulting `taken`.
struct FakeRegistrar : HotkeyRegistrar {
  std::shared_ptr<FakeHotkeyLink> link = std::make_shared<FakeHotkeyLink>();
  std::optional<std::string> fail;
  HotkeyThreadStart started;
  std::variant<std::shared_ptr<HotkeyLink>, std::string> start(HotkeyThreadStart s, std::chrono::milliseconds) override {
    if (fail) return *fail;
    started = std::move(s);
    link->registered = started.initial;
    return std::shared_ptr<HotkeyLink>(link);
  }
};

// A recorder wired to the fakes. Members are initialised in the order they are declared, so
// `source` and `clock` must stay above `capture`, which is built from them. The lambdas and the
// clock function hold pointers into this object, so it must not be copied or moved.
struct Rig {
  TempAppData appdata;
  FakeDesktop desk;
  ManualClock clock;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<InputCapture> capture = std::make_shared<InputCapture>(source, clock.fn());
  std::shared_ptr<FakeRegistrar> hotkeys = std::make_shared<FakeRegistrar>();
  PendingThreads threads;
  std::vector<std::chrono::milliseconds> sleeps;
  std::atomic<bool> abort{false};
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<TrayApp> app = std::make_shared<TrayApp>();
  FakeCaptureDesktop cd;

  Rig() {
    RecorderDeps deps;
    deps.capture = capture;
    deps.hotkeys = hotkeys;
    // The sleep returns at once and leaves the manual clock alone. Countdowns and shutdown waits
    // are therefore checked through the list of requested durations, not through elapsed time.
    deps.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // Reports success without running anything. Until the test runs the queue, the recorder is in
    // the state of having started a thread that has not yet had its turn.
    deps.start_thread = [this](std::function<void()> body) -> Result<> {
      threads.bodies.push_back(std::move(body));
      return {};
    };
    deps.sequence_abort = &abort;
    rec = std::make_shared<Recorder>(std::move(deps));
    // Recorder and sequence environment refer to each other, hence two steps: the recorder is
    // built first because `env.recording` needs it, and then receives the finished environment
    // through `set_sequences`.
    auto env = desk.env();
    env.recording = rec;
    rec->set_sequences(std::make_shared<const SequenceEnv>(std::move(env)));
    rec->store_app_handle(app);
  }

  // Drops the capture's answer on whether the key was swallowed. Tests that check swallowing call
  // `on_key` directly.
  void key(bool press, std::uint16_t vk, bool ext = false, bool injected = false) {
    capture->on_key(KeyInput{press, vk, ext, injected}, cd);
  }
  // The gap is spent twice, once while the key is down and once after its release: `tap(0x41,
  // 120ms)` puts the release 120 ms after the press and leaves the clock 240 ms further on.
  void tap(std::uint16_t vk, std::chrono::milliseconds gap = 50ms) {
    key(true, vk);
    clock.advance(gap);
    key(false, vk);
    clock.advance(gap);
  }
  void write_config(const Json& patch) { config_update(patch); }
  // Reads the saved document, not the recorder's memory, and looks only in the top-level list,
  // which belongs to the active keyboard. Gives a null value when the id is not there.
  Json macro(std::uint32_t id) {
    auto doc = config_load();
    for (const auto& m : doc["macros"])
      if (m.value("id", -1) == static_cast<int>(id)) return m;
    return nullptr;
  }
};

// ------------------------------------------------------------------------------------------ capture

TEST(Capture, RecordsWithTimesRebasedAndTakesTheWindowOnce) {
  Rig r;
  r.capture->start_capture();
  EXPECT_TRUE(r.capture->capture_active());
  EXPECT_EQ(r.source->state->started, 1);
  // These 100 ms must vanish from the result. Times count from the first event kept: the move at
  // 100 ms becomes 0, the press at 120 ms becomes 20 and the release at 150 ms becomes 50. The
  // dropped click before the move does not set the origin.
  r.clock.advance(100ms);
  r.cd.own = true;  // our window in front: no rectangle yet, and clicks on it are not recorded
  r.capture->on_button(RawButton{true, 1, 5, 5, false, true}, r.cd);
  r.capture->on_button(RawButton{false, 1, 5, 5, false, true}, r.cd);
  r.capture->on_move(RawMove{300, 300, false}, r.cd);
  r.cd.own = false;
  r.clock.advance(20ms);
  r.key(true, 0x41);
  r.clock.advance(30ms);
  r.key(false, 0x41);
  r.capture->on_wheel(RawWheel{-1, 3, false}, r.cd);
  // The rectangle was already taken at the first event with another program's window in front, the
  // press of A. The new value must not replace it, so the result still holds 10, 20, 800, 600.
  r.cd.rect = WindowRect{0, 0, 1, 1};
  r.capture->on_button(RawButton{true, 2, 7, 8, false}, r.cd);
  auto out = r.capture->stop_capture();
  EXPECT_EQ(out.events, (std::vector<Evento>{Evento::move(300, 300, 0), Evento::key(true, 0x1E, 20),
                                             Evento::key(false, 0x1E, 50), Evento::wheel(-1, 3, 50),
                                             Evento::button(true, 2, 7, 8, 50)}));
  EXPECT_EQ(out.window, (WindowRect{10, 20, 800, 600}));
  EXPECT_FALSE(r.capture->capture_active());
  EXPECT_EQ(r.source->state->quits, 1);
  // Stopping hands over the buffer, so a second stop finds no capture and gives an empty result
  // rather than the same events again.
  EXPECT_TRUE(r.capture->stop_capture().events.empty());
}

TEST(Capture, AClickOnOurWindowIsDroppedWithItsReleaseWhereverTheWindowInFrontIs) {
  // own_window: the pointer was over one of our windows at that press or release; the window in front
  // (cd.own) plays no part, as another program's is still in front when a click brings ours forward.
  struct Case {
    const char* what;
    std::vector<RawButton> clicks;
    std::vector<Evento> want;
  };
  // The fields of a click are press, button, x, y, injected and own_window. A release follows the
  // fate of its press: dropped if the press was dropped, kept if the press was kept, wherever the
  // pointer is by then. With no press on record, the release's own own_window decides. The clock
  // stands still, so the expected times are all 0.
  const Case cases[] = {
      {"a click on our window", {{true, 1, 5, 5, false, true}, {false, 1, 5, 5, false, true}}, {}},
      {"pressed on ours, released elsewhere", {{true, 1, 5, 5, false, true}, {false, 1, 90, 90, false, false}}, {}},
      {"pressed elsewhere, released on ours",
       {{true, 2, 90, 90, false, false}, {false, 2, 5, 5, false, true}},
       {Evento::button(true, 2, 90, 90, 0), Evento::button(false, 2, 5, 5, 0)}},
      {"a release on ours without its press", {{false, 1, 5, 5, false, true}}, {}},
      {"a release elsewhere without its press", {{false, 3, 9, 9, false, false}}, {Evento::button(false, 3, 9, 9, 0)}},
      {"another program's click", {{true, 1, 7, 8, false, false}, {false, 1, 7, 8, false, false}},
       {Evento::button(true, 1, 7, 8, 0), Evento::button(false, 1, 7, 8, 0)}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.capture->start_capture();
    for (const auto& b : c.clicks) r.capture->on_button(b, r.cd);
    EXPECT_EQ(r.capture->stop_capture().events, c.want) << c.what;
  }
  // A press dropped in one capture does not drop a release in the next.
  Rig r;
  r.capture->start_capture();
  r.capture->on_button(RawButton{true, 1, 5, 5, false, true}, r.cd);
  // Starting again without a stop must also forget the dropped press of button 1. If it were
  // remembered, the release at 50, 50 would be taken for its pair and the count would be 0.
  r.capture->start_capture();
  r.capture->on_button(RawButton{false, 1, 50, 50, false, false}, r.cd);
  EXPECT_EQ(r.capture->stop_capture().events.size(), 1u);
}

TEST(Capture, StopKeyIsSwallowedOncePerPressAndGrabbed) {
  Rig r;
  // With this flag set, the stop key raises `capture_stop_requested` and leaves the capture
  // running, instead of starting the quick recorder's stop thread.
  r.capture->editor_capture = true;
  r.capture->start_capture();
  // The stop key is a HID usage number, while `on_key` receives Windows virtual keys: 41 is
  // Escape, which arrives below as 0x1B.
  r.capture->set_stop_key(41);
  EXPECT_EQ(r.source->state->grabs.back(), 41);
  EXPECT_TRUE(r.capture->on_key({true, 0x1B, false, false}, r.cd));
  EXPECT_TRUE(r.capture->capture_stop_requested.load());
  // The release is swallowed along with its press. Let through, it would leave a lone Escape
  // release in the recording and in the program in front.
  EXPECT_TRUE(r.capture->on_key({false, 0x1B, false, false}, r.cd));
  EXPECT_TRUE(r.capture->peek()->events.empty());
  // A restart clears the stop key and its grab, and the stop request.
  r.capture->start_capture();
  EXPECT_EQ(r.capture->stop_key(), -1);
  EXPECT_EQ(r.source->state->grabs.back(), -1);
  EXPECT_FALSE(r.capture->capture_stop_requested);
  EXPECT_EQ(r.source->state->started, 1);  // one thread serves both
  EXPECT_FALSE(r.capture->on_key({true, 0x1B, false, false}, r.cd));
  EXPECT_EQ(r.capture->peek()->events.size(), 1u);
}

TEST(Capture, QuickStopKeyRunsTheStopActionOncePerPressAndInjectedInputDuringPlayback) {
  Rig r;
  r.capture->start_capture();
  // The value packs a modifier mask in the high byte and a key usage in the low one: 256 is
  // 0x0100, the left Control bit with no key.
  r.capture->set_stop_key(256);  // left Control alone
  // The first press queues the stop thread, the repeated one finds the key still down and queues
  // nothing, and the release arms it again, so that the press after it queues the second. The
  // bodies are not run, so the capture goes on.
  r.key(true, 0xA2);
  r.key(true, 0xA2);  // auto-repeat
  r.key(false, 0xA2);
  EXPECT_EQ(r.threads.bodies.size(), 1u);  // one stop thread
  r.key(true, 0xA2);
  EXPECT_EQ(r.threads.bodies.size(), 2u);
  r.threads.bodies.clear();
  // A packing with a modifier and a usage matches no key: nothing is swallowed.
  r.capture->set_stop_key(0x0145);
  EXPECT_FALSE(r.capture->on_key({true, 0xA2, false, false}, r.cd));
  // While a playback runs, injected input is not recorded (nor taken for the stop key); physical input is.
  r.capture->set_stop_key(41);
  r.capture->playback_active = true;
  EXPECT_FALSE(r.capture->on_key({true, 0x1B, false, true}, r.cd));
  r.capture->on_button(RawButton{true, 1, 1, 1, true}, r.cd);
  r.capture->on_wheel(RawWheel{1, 3, true}, r.cd);
  r.clock.advance(50ms);
  r.capture->on_move(RawMove{100, 100, true}, r.cd);
  r.key(true, 0x42);
  r.capture->playback_active = false;
  // The same kind of injected key as before, now with no playback running, is recorded. It is the
  // pair of conditions that excludes an event, not the injected mark alone.
  r.key(true, 0x43, false, true);
  auto events = r.capture->stop_capture().events;
  ASSERT_EQ(events.size(), 3u);  // Control's press before the stop key changed, B, then injected C
  EXPECT_EQ(events[1].code, 0x30u);
  EXPECT_EQ(events[2].code, 0x2Eu);
  // The injected Escape during playback matched the stop key and still queued no stop thread; a
  // macro that plays that key must not end a recording.
  EXPECT_TRUE(r.threads.bodies.empty());
}

TEST(Capture, ASourceThatDoesNotReportLeavesTheSlotEmpty) {
  Rig r;
  r.source->state->answer = false;
  r.capture->start_capture();
  EXPECT_TRUE(r.capture->capture_active());  // the buffer is there all the same
  EXPECT_EQ(r.source->state->quits, 1);     // the late thread is told to end
  r.source->state->answer = true;
  r.capture->start_capture();
  // Had the silent thread been kept, this start would have reused it and the count would still be
  // 1.
  EXPECT_EQ(r.source->state->started, 2);
}

// ------------------------------------------------------------------------------------------ quick recorder

TEST(QuickRecorder, CountdownTicksTrayTextsAndSavedRecording) {
  Rig r;
  // The macro begins with a placeholder step, so the check on the saved actions also proves that
  // the new steps replace the old ones and are not added after them.
  r.write_config({{"macros", Json::array({{{"id", 7}, {"kind", "recording"}, {"actions", {{{"type", "delay"}}}}}})}});
  // A press carries the macro id and the countdown in seconds. Each tick sleeps one second and
  // queues the next, so three calls to `run_one` bring the phase from 3 seconds left to recording.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(7, 3));
  EXPECT_EQ(r.app->states.back(), (Json{{"id", 7}, {"phase", "wait"}, {"left", 3}}));
  auto status = r.rec->status().value();
  EXPECT_EQ(status, (Json{{"recording", false}, {"playingId", nullptr}, {"phase", "wait"}, {"id", 7}, {"left", 3},
                          {"elapsedMs", nullptr}, {"editor", false}}));
  r.threads.run_one();  // 1 s
  r.threads.run_one();  // 2 s
  EXPECT_FALSE(r.capture->capture_active());
  r.threads.run_one();  // 3 s: recording
  EXPECT_TRUE(r.capture->capture_active());
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(r.app->tray, (std::vector<std::string>{"Empieza en 3…", "Empieza en 2…", "Empieza en 1…", "Grabando…"}));
  EXPECT_EQ(r.app->phases(), (std::vector<std::string>{"wait", "wait", "wait", "recording"}));
  // The last used macro is written when recording begins, before there is anything to save.
  EXPECT_EQ(config_load()["grabadora"]["ultima"], 7);
  r.tap(0x41, 120ms);
  r.rec->quick_recorder_step(r.app, RecorderInput::press(99, 0));  // any recording key ends it
  EXPECT_EQ(r.app->phases().back(), "saved");
  EXPECT_EQ(r.app->tray.back(), "-");
  // Comparing the text is stable because the JSON library keeps object keys sorted. Key code 4 is
  // the HID usage of A. The 120 ms that pass after the release yield no delay, as no event follows
  // them.
  EXPECT_EQ(r.macro(7)["actions"].dump(),
            R"([{"keycode":4,"modifier":0,"type":"key_down"},{"ms":120,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_up"}])");
  EXPECT_EQ(r.macro(7)["events"], Json::array());
  EXPECT_TRUE(r.rec->quick_recorder_idle());
}

TEST(QuickRecorder, PressDuringCountdownCancelsAndTheSleepingTickDoesNothing) {
  Rig r;
  r.rec->quick_recorder_step(r.app, RecorderInput::press(4, 5));
  r.rec->quick_recorder_step(r.app, RecorderInput::stop());
  EXPECT_EQ(r.app->phases(), (std::vector<std::string>{"wait", "idle"}));
  // The cancelled countdown's tick is still queued and runs now. It must find that its countdown
  // is over: no third phase is reported and no capture starts.
  r.threads.run_all();
  EXPECT_EQ(r.app->phases().size(), 2u);
  EXPECT_FALSE(r.capture->capture_active());
  // Tick or stop while idle, tick while recording: nothing.
  r.rec->quick_recorder_step(r.app, RecorderInput::tick());
  // A countdown of 0 goes straight to recording with no wait phase, so the tick on the next line
  // meets a running recording and must leave it be.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(4, 0));
  r.rec->quick_recorder_step(r.app, RecorderInput::tick());
  EXPECT_EQ(r.rec->recorder_phase().phase, QuickPhase::Recording);
}

TEST(QuickRecorder, EmptyRecordingsDeletedMacrosAndTheSetItBeganIn) {
  Rig r;
  // The top-level `macros` list belongs to the keyboard named in `tecladoDeLasMacros`; the lists
  // of other keyboards are kept under `porTeclado`.
  r.write_config({{"tecladoDeLasMacros", "KB1"},
                  {"macros", Json::array({{{"id", 3}, {"kind", "recording"}, {"actions", {{{"type", "delay"}}}}}})}});
  // Only the pointer moved: "empty", earlier steps kept.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(3, 0));
  r.clock.advance(40ms);
  r.capture->on_move(RawMove{500, 500, false}, r.cd);
  r.rec->finish_recording(r.app);
  EXPECT_EQ(r.app->phases().back(), "empty");
  EXPECT_EQ(r.macro(3)["actions"].size(), 1u);
  // Another keyboard becomes active meanwhile: the steps go into KB1's set, not into KB2's macro 3.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(3, 0));
  r.tap(0x41);
  // The patch is built before the update is applied, so the inner `config_load` still reads KB1's
  // list at top level and moves it under `porTeclado`. KB2's list then takes its place, with a
  // macro of the same id 3 that a save by id alone would hit.
  r.write_config({{"tecladoDeLasMacros", "KB2"},
                  {"porTeclado", {{"KB1", {{"macros", config_load()["macros"]}}}}},
                  {"macros", Json::array({{{"id", 3}, {"kind", "recording"}, {"name", "otra"}}})}});
  r.rec->quick_recorder_step(r.app, RecorderInput::stop());
  EXPECT_EQ(r.app->phases().back(), "saved");
  auto doc = config_load();
  EXPECT_FALSE(doc["macros"][0].contains("actions"));
  // Three steps from one tap: the press, a 50 ms delay and the release.
  EXPECT_EQ(doc["porTeclado"]["KB1"]["macros"][0]["actions"].size(), 3u);
  // The macro is gone by the time the recording ends: "idle", nothing written.
  r.write_config({{"tecladoDeLasMacros", "KB2"}});
  // No macro 8 exists in KB2's list, which puts the save in the same position as a macro deleted
  // during the recording.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(8, 0));
  r.tap(0x41);
  r.rec->quick_recorder_step(r.app, RecorderInput::stop());
  EXPECT_EQ(r.app->phases().back(), "idle");
}

TEST(QuickRecorder, BeginWhileTheEditorCapturesStaysIdle) {
  Rig r;
  ASSERT_EQ(r.rec->capture_start(r.app, nullptr).value(), true);
  r.tap(0x41);
  // The quick recorder falls back to idle and reports it. Going ahead would have restarted the
  // shared capture, losing the editor's two events and its stop key, which are checked next.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(2, 0));
  EXPECT_EQ(r.app->phases(), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(r.capture->peek()->events.size(), 2u);  // the editor's capture kept its events
  EXPECT_EQ(r.capture->stop_key(), 41);
}

TEST(QuickRecorder, EnsureQuickRecordingMacro) {
  struct Case {
    Json grabadora;
    Json macros;
    std::uint32_t want;
    bool created;
  };
  // The macro chosen for the hotkey comes first and the last used one second, but each must be of
  // kind recording: in the third case macro 4 is not, so 2 is taken. A macro bearing the quick
  // recording's name is reused too. Otherwise one is made with the lowest free id: 3 among 1, 2
  // and 4. An id written as the text "2" does not occupy the number 2.
  const Case cases[] = {
      {Json::object(), Json::parse(R"([{"id":1},{"id":2},{"id":4}])"), 3, true},
      {Json::object(), Json::parse(R"([{"id":1},{"id":"2"},{"id":4}])"), 2, true},
      {{{"macroAtajo", 4}, {"ultima", 2}}, Json::parse(R"([{"id":2,"kind":"recording"},{"id":4}])"), 2, false},
      {{{"macroAtajo", 4}}, Json::parse(R"([{"id":4,"kind":"recording"}])"), 4, false},
      {Json::object(), Json::parse(R"([{"id":9,"kind":"recording","name":"Grabación rápida"}])"), 9, false},
  };
  for (const auto& c : cases) {
    Rig r;
    r.write_config({{"macros", c.macros}, {"grabadora", c.grabadora}});
    auto [id, countdown] = r.rec->ensure_quick_recording_macro();
    EXPECT_EQ(id, c.want) << c.macros;
    EXPECT_EQ(countdown, 0u);
    auto list = config_load()["macros"];
    EXPECT_EQ(list.size(), c.macros.size() + (c.created ? 1 : 0)) << c.macros;
    if (c.created) {
      EXPECT_EQ(list.back(), (Json{{"id", c.want}, {"kind", "recording"}, {"name", "Grabación rápida"}, {"mode", "once"},
                                   {"keyMode", "record"}, {"actions", Json::array()}, {"events", Json::array()}}));
    }
  }
}

// Each save that changes a keyboard's list says in the same save that that keyboard's macro store lacks it; the
// other keyboard's set is left as it was.
TEST(QuickRecorder, ASavedListChangeMarksItsKeyboardsStoreBehind) {
  // Both stores start as up to date with different checksums, so a mark on the wrong keyboard, or
  // a change to either checksum, shows in the comparison.
  const Json doc = {{"tecladoDeLasMacros", "KB1"},
                    {"macros", Json::array({{{"id", 1}, {"actions", Json::array()}}})},
                    {"macroStore", {{"crc", 7}, {"pending", false}}},
                    {"porTeclado", {{"KB2", {{"macros", Json::array({{{"id", 3}, {"actions", Json::array()}}})},
                                             {"macroStore", {{"crc", 9}, {"pending", false}}}}}}}};
  const Json steps = Json::array({{{"type", "delay"}, {"ms", 5}}});
  struct Case {
    const char* name;
    std::function<bool(Rig&)> edit;
    const char* set;  // the keyboard whose set changed; "" for none
  };
  // Each edit returns true when it went as expected, so the missing macro's case negates the
  // result. That case must leave both stores unmarked, as no list changed.
  const Case cases[] = {
      {"steps, top level", [&](Rig&) { return store_macro_actions(1, steps, std::nullopt); }, "KB1"},
      {"steps, the active keyboard named", [&](Rig&) { return store_macro_actions(1, steps, "KB1"); }, "KB1"},
      {"events, another keyboard", [&](Rig&) { return set_macro_events(3, steps, "KB2"); }, "KB2"},
      {"a quick-recording macro made", [](Rig& r) { return r.rec->ensure_quick_recording_macro().first == 2; }, "KB1"},
      {"a missing macro", [&](Rig&) { return !store_macro_actions(5, steps, std::nullopt); }, ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.write_config(doc);
    EXPECT_TRUE(c.edit(r)) << c.name;
    auto saved = config_load();
    const Json& kb1 = saved["macroStore"];
    const Json& kb2 = saved["porTeclado"]["KB2"]["macroStore"];
    // The whole object is compared: only `pending` may change, and the checksum must stay as it
    // was.
    EXPECT_EQ(kb1, (Json{{"crc", 7}, {"pending", std::string(c.set) == "KB1"}})) << c.name;
    EXPECT_EQ(kb2, (Json{{"crc", 9}, {"pending", std::string(c.set) == "KB2"}})) << c.name;
  }
}

TEST(QuickRecorder, SettingsReadWholeNumbersHoweverTheDocumentWritesThem) {
  struct Case {
    Json grabadora;
    std::uint32_t cuenta;
    std::optional<std::uint32_t> parada, macro;
  };
  // Floating-point values count when they are whole, so 3.0 reads as 3 and 3.5 does not. A whole
  // number can still be refused: a countdown of 4 gives 0 and stop key 256 gives none. Negative
  // numbers and digits inside a text are not converted.
  const Case cases[] = {
      {{{"cuentaAtras", 3}, {"teclaParada", 41}, {"macroAtajo", 7}}, 3, 41, 7},
      {{{"cuentaAtras", 3.0}, {"teclaParada", 41.0}, {"macroAtajo", 7.0}}, 3, 41, 7},
      {{{"cuentaAtras", 5.0}}, 5, std::nullopt, std::nullopt},
      {{{"cuentaAtras", 3.5}, {"teclaParada", 41.5}, {"macroAtajo", -7.0}}, 0, std::nullopt, std::nullopt},
      {{{"cuentaAtras", 4}, {"teclaParada", 256.0}, {"macroAtajo", "7"}}, 0, std::nullopt, std::nullopt},
      {{{"cuentaAtras", "3"}}, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = recorder_settings(Json{{"grabadora", c.grabadora}});
    EXPECT_EQ(s.cuenta_atras, c.cuenta) << c.grabadora;
    EXPECT_EQ(s.tecla_parada, c.parada) << c.grabadora;
    EXPECT_EQ(s.macro_atajo, c.macro) << c.grabadora;
  }
}

TEST(QuickRecorder, HotkeyStartsStopsAndOnlyRaisesTheEditorsRequest) {
  Rig r;
  // With an empty list the hotkey has to create its macro first, which gets id 1, the lowest free
  // one.
  r.write_config({{"grabadora", {{"cuentaAtras", 3}}}, {"macros", Json::array()}});
  r.rec->on_recorder_hotkey(r.app);
  EXPECT_EQ(r.app->states.back(), (Json{{"id", 1}, {"phase", "wait"}, {"left", 3}}));
  r.rec->on_recorder_hotkey(r.app);
  EXPECT_EQ(r.app->phases().back(), "idle");
  r.threads.bodies.clear();
  // During an editor capture the hotkey only raises the stop request.
  r.rec->capture_start(r.app, nullptr);
  r.rec->on_recorder_hotkey(r.app);
  EXPECT_TRUE(r.capture->capture_stop_requested.load());
  EXPECT_TRUE(r.capture->capture_active());
  EXPECT_EQ(r.app->phases().back(), "idle");
}

// ------------------------------------------------------------------------------------------ capture commands

TEST(CaptureCommands, StartPeekStopAndStopKeys) {
  struct Case {
    Json opts;
    std::int32_t stop_key;
  };
  // Absent options or an absent `stopKey` mean Escape, 41; an explicit null or a pair of zeros
  // means no stop key, -1. Otherwise the modifier goes in the high byte and the low byte of the
  // key code below it: 300 is 0x12C, whose low byte is 44, and modifier 2 alone gives 2 × 256 =
  // 512.
  const Case cases[] = {
      {nullptr, 41},
      {Json::parse(R"({"stopKey":{"modifier":0,"keycode":0}})"), -1},
      {Json::parse(R"({"stopKey":{"modifier":0,"keycode":300}})"), 44},
      {Json::parse(R"({"stopKey":{"modifier":2,"keycode":0}})"), 512},
      {Json::parse(R"({"stopKey":null})"), -1},
      {Json::parse(R"({"other":1})"), 41},
  };
  for (const auto& c : cases) {
    Rig r;
    EXPECT_EQ(r.rec->capture_start(r.app, c.opts).value(), true);
    EXPECT_EQ(r.capture->stop_key(), c.stop_key) << c.opts;
    EXPECT_EQ(r.app->tray.back(), "Grabando en el editor…");
    EXPECT_EQ(r.rec->capture_start(r.app, c.opts).value(), false);  // one at a time
  }
  Rig r;
  // Peek and stop with no capture running are ordinary calls with empty answers, not errors.
  EXPECT_EQ(r.rec->capture_peek(Json::object()).value(),
            (Json{{"recording", false}, {"stop", false}, {"steps", Json::array()}}));
  EXPECT_EQ(r.rec->capture_stop(Json::object()).value(), Json::array());
  r.rec->capture_start(r.app, nullptr);
  r.clock.advance(30ms);
  r.tap(0x41, 60ms);
  auto st = r.rec->status().value();
  EXPECT_EQ(st["recording"], true);
  EXPECT_EQ(st["editor"], true);
  EXPECT_EQ(st["phase"], "idle");
  EXPECT_EQ(st["id"], nullptr);
  // 30 ms before the tap, 60 with the key down and 60 after it. The elapsed time counts from the
  // start of the capture, unlike the steps, which leave out the wait before the first event.
  EXPECT_EQ(st["elapsedMs"], 150);
  Json opts = {{"delay", "real"}};
  auto peek = r.rec->capture_peek(opts).value();
  EXPECT_EQ(peek["recording"], true);
  r.key(true, 0x1B);  // the stop key
  EXPECT_EQ(r.rec->capture_peek(opts).value()["stop"], true);
  auto steps = r.rec->capture_stop(opts).value();
  // The steps match those peeked before Escape was pressed, which shows both that peeking takes
  // nothing away and that the stop key leaves no trace.
  EXPECT_EQ(steps, peek["steps"]);
  EXPECT_EQ(steps.dump(),
            R"([{"keycode":4,"modifier":0,"type":"key_down"},{"ms":60,"type":"delay"},{"keycode":4,"modifier":0,"type":"key_up"}])");
  EXPECT_EQ(r.app->tray.back(), "-");
  EXPECT_FALSE(r.capture->capture_active());
}

TEST(CaptureCommands, RefusedDuringAQuickRecordingAndStopLeavesItAlone) {
  Rig r;
  // The editor is refused in both phases of the quick recorder: here during the countdown, when no
  // capture exists yet, and further down while it records.
  r.rec->quick_recorder_step(r.app, RecorderInput::press(5, 3));
  EXPECT_EQ(r.rec->capture_start(r.app, nullptr).value(), false);
  r.rec->quick_recorder_step(r.app, RecorderInput::stop());
  r.rec->quick_recorder_step(r.app, RecorderInput::press(5, 0));
  EXPECT_EQ(r.rec->capture_start(r.app, nullptr).value(), false);
  // The capture running here is not the editor's, so the command answers with no steps and must
  // not end it.
  EXPECT_EQ(r.rec->capture_stop(Json::object()).value(), Json::array());
  EXPECT_TRUE(r.capture->capture_active());
}

TEST(CaptureCommands, FinishRecordingDuringAnEditorCapture) {
  Rig r;
  r.rec->capture_start(r.app, nullptr);
  // While the main window exists, finishing only asks: the steps stay in the buffer until the
  // editor collects them with its stop command. Without a window nobody would collect them, so the
  // second call ends the capture itself. The result says whether there was anything to finish.
  EXPECT_TRUE(r.rec->finish_recording(r.app));
  EXPECT_TRUE(r.capture->capture_stop_requested.load());
  EXPECT_TRUE(r.capture->capture_active());
  r.app->window = false;  // hidden to the tray: the capture ends without steps
  EXPECT_TRUE(r.rec->finish_recording(r.app));
  EXPECT_FALSE(r.capture->capture_active());
  EXPECT_FALSE(r.capture->editor_capture.load());
  EXPECT_EQ(r.app->tray.back(), "-");
  EXPECT_FALSE(r.rec->finish_recording(r.app));
}

// ------------------------------------------------------------------------------------------ sessions

TEST(Sessions, EventPlayerSpeedTimingsAndExactRecords) {
  struct Case {
    Json speed;
    std::vector<std::int64_t> at;  // ms of the three presses
  };
  // A missing, zero, negative or non-numeric speed plays three times faster, turning 0, 300 and
  // 900 ms into 0, 100 and 300. Speed 1 keeps the recorded times, and 1.5 divides them to 0, 200
  // and 600.
  const Case cases[] = {
      {nullptr, {0, 100, 300}}, {0, {0, 100, 300}},   {-2, {0, 100, 300}},
      {"2", {0, 100, 300}},     {1, {0, 300, 900}},   {1.5, {0, 200, 600}},
  };
  for (const auto& c : cases) {
    Rig r;
    Json macro = {{"kind", "recording"},
                  {"events", Json::parse(R"([["kdown",30,0],["kdown",48,300],["kdown",30,900]])")}};
    if (!c.speed.is_null()) macro["speed"] = c.speed;
    std::vector<std::int64_t> at;
    r.desk.clock->on_sleep = nullptr;
    ASSERT_TRUE(r.rec->play_recorded_macro(r.app, 6, macro));
    EXPECT_TRUE(r.rec->playback_active());
    // Record the fake clock at every send.
    auto log_before = r.desk.log->snapshot().size();
    r.threads.run_all();
    // The log has no times, so the moment of each press is rebuilt by adding up the sleeps logged
    // before it. Entries containing "up" are releases and are skipped.
    std::int64_t now = 0;
    auto entries = r.desk.log->snapshot();
    for (std::size_t i = log_before; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.starts_with("sleep ")) now += std::stoll(e.substr(6));
      if (e.starts_with("send") && e.find("up") == std::string::npos) at.push_back(now);
    }
    EXPECT_EQ(at, c.at) << c.speed;
    EXPECT_FALSE(r.rec->playback_active());
    EXPECT_EQ(r.app->phases(), (std::vector<std::string>{"playing", "idle"}));
    // The keys still held at the end are released: A (once) and B.
    ASSERT_EQ(r.desk.input->batches.size(), 5u);
    std::set<std::uint16_t> released;
    for (std::size_t i = 3; i < 5; ++i) {
      EXPECT_EQ(r.desk.input->batches[i][0].flags, kKeyUp);
      released.insert(r.desk.input->batches[i][0].vk);
    }
    EXPECT_EQ(released, (std::set<std::uint16_t>{0x41, 0x42}));
  }
}

TEST(Sessions, MouseWheelAndMovesThroughTheInjector) {
  Rig r;
  // Code 57424 is 0xE050: the 0xE0 prefix marks an extended key and 0x50 is its scan code, which
  // gives the Down arrow, virtual key 0x28 with the extended flag.
  Json macro = {{"events", Json::parse(
                               R"([["move",5,6,0],["mdown",2,10,20,0],["mup",2,10,20,0],["mdown",4,1,1,0],["wheel",-2,3,0],["wheel",0,4,0],["kdown",57424,0],["kup",57424,0]])")}};
  ASSERT_TRUE(r.rec->play_recorded_macro(r.app, 1, macro));
  r.threads.run_all();
  const auto& b = r.desk.input->batches;
  ASSERT_EQ(b.size(), 6u);  // the X button sends nothing
  EXPECT_EQ(b[0][0], InputRecord::mouse(kMouseRightDown));
  EXPECT_EQ(b[1][0], InputRecord::mouse(kMouseRightUp));
  EXPECT_EQ(b[2][0], InputRecord::mouse(kMouseWheel, 0, 0, 240));
  EXPECT_EQ(b[3][0], InputRecord::mouse(kMouseHWheel, 0, 0, -120));
  EXPECT_EQ(b[4][0], InputRecord::key(VkKey{0x28, true}, false));
  EXPECT_EQ(b[5][0], InputRecord::key(VkKey{0x28, true}, true));
  // Button events move the pointer to their own position before the click, so 10, 20 appears
  // twice. The X button is skipped entirely: its position 1, 1 is not in the list.
  EXPECT_EQ(r.desk.input->cursor, (std::vector<std::pair<std::int32_t, std::int32_t>>{{5, 6}, {10, 20}, {10, 20}}));
}

TEST(Sessions, HoldLinesLoopAndSecondSession) {
  struct Case {
    const char* line;
    bool stops;
  };
  // A release is the state field being exactly 0, optionally followed by one time field.
  // "KEY_EV:5:1:0" is a press whose time is 0, "10" is not 0, and a second extra field spoils the
  // line. The form without a key number is accepted as well.
  const Case cases[] = {
      {"KEY_EV:5:0", true},    {"KEY_EV:5:0:123456", true}, {"KEY_EV:5:1", false},
      {"KEY_EV:5:10", false},  {"KEY_EV:5:1:0", false},     {"ENC:5:0", false},
      {"KEY_EV:", false},      {"KEY_EV:12:0", true},       {"KEY_EV:0", true},
      {"KEY_EV:1", false},     {"KEY_EV:5:0:1:2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_key_release_line(c.line), c.stops) << c.line;

  Rig r;
  Json hold = {{"mode", "hold"}, {"events", Json::parse(R"([["kdown",30,0],["kup",30,40]])")}};
  ASSERT_TRUE(r.rec->play_recorded_macro(r.app, 2, hold));
  // A press line must not end a held macro. The release sent later is for key 3 while the macro's
  // id is 2: the stop does not depend on the two matching.
  r.rec->on_key_release_line("KEY_EV:3:1");
  int passes = 0;
  // The player runs on the test's own thread, so the release has to come from inside one of its
  // sleeps. Without it the hold macro would repeat forever and `run_all` would not return. The
  // counter counts sleeps, not passes through the macro.
  r.desk.clock->on_sleep = [&](std::chrono::nanoseconds) {
    if (++passes == 9) r.rec->on_key_release_line("KEY_EV:3:0:777");
  };
  r.threads.run_all();  // repeats until the release line
  EXPECT_GE(r.desk.input->batches.size(), 4u);
  EXPECT_EQ(r.app->phases(), (std::vector<std::string>{"playing", "idle"}));
  // A second recording's playback stops the first, which reports "idle" for its own id.
  r.desk.clock->on_sleep = nullptr;
  Json once = {{"events", Json::parse(R"([["kdown",30,0],["kup",30,40]])")}};
  ASSERT_TRUE(r.rec->play_recorded_macro(r.app, 3, once));
  ASSERT_TRUE(r.rec->play_recorded_macro(r.app, 4, once));
  EXPECT_EQ(r.rec->current_session_id(), 4u);
  // Both players are still queued and run in order. The first finds itself replaced and reports
  // idle under id 3, even though the session now current is 4.
  r.threads.run_all();
  auto phases = r.app->states;
  EXPECT_EQ(phases[phases.size() - 2], (Json{{"id", 3}, {"phase", "idle"}, {"left", nullptr}}));
  EXPECT_EQ(phases.back(), (Json{{"id", 4}, {"phase", "idle"}, {"left", nullptr}}));
  EXPECT_FALSE(r.rec->playback_active());
}

TEST(Sessions, RecordingKeysPlayRecordAndStop) {
  Rig r;
  r.write_config({{"macros", Json::array({{{"id", 1}, {"kind", "recording"}},
                                          {{"id", 2}, {"kind", "recording"}, {"actions", {{{"type", "delay"}, {"ms", 10}}}}}})}});
  // Nothing recorded: the key records; toggle reports it.
  EXPECT_EQ(r.rec->toggle(r.app, 1).value(), (Json{{"recording", true}, {"playing", false}}));
  r.tap(0x41);
  r.rec->on_recording_key(r.app, 1, r.macro(1));  // the next press stops and saves
  EXPECT_EQ(r.app->phases().back(), "saved");
  // Steps in play mode: the key plays; pressing it again stops it.
  EXPECT_EQ(r.rec->toggle(r.app, 2).value(), (Json{{"recording", false}, {"playing", true}}));
  // The player has not run yet, so this press meets an active playback and only asks it to stop;
  // the end is reported once the queue runs.
  r.rec->on_recording_key(r.app, 2, r.macro(2));
  r.threads.run_all();
  EXPECT_EQ(r.app->phases().back(), "idle");
  EXPECT_FALSE(r.rec->playback_active());
  // During the editor's capture a recording key does nothing.
  r.rec->capture_start(r.app, nullptr);
  auto n = r.app->states.size();
  r.rec->on_recording_key(r.app, 2, r.macro(2));
  EXPECT_EQ(r.app->states.size(), n);
}

TEST(Sessions, ResetKeyClearsInPlayModeAndPlaysInRecordMode) {
  Rig r;
  r.write_config({{"macros", Json::array({{{"id", 1}, {"kind", "recording"}, {"events", {{"kdown", 30, 0}}},
                                           {"actions", {{{"type", "delay"}, {"ms", 10}}}}},
                                          {{"id", 2}, {"kind", "recording"}, {"keyMode", "record"}}})}});
  // Without a target there is no macro to act on, and nothing is reported.
  r.rec->on_recording_reset_key(r.app, {{"kind", "recording-reset"}});  // no target
  EXPECT_TRUE(r.app->states.empty());
  r.rec->on_recording_reset_key(r.app, {{"target", 1}});
  EXPECT_EQ(r.app->phases().back(), "reset");
  EXPECT_EQ(r.macro(1)["actions"], Json::array());
  EXPECT_EQ(r.macro(1)["events"], Json::array());
  // In record mode this key plays instead of clearing. Macro 2 has no steps or events, so the
  // outcome is "empty".
  r.rec->on_recording_reset_key(r.app, {{"target", 2}});  // record mode, nothing to play
  EXPECT_EQ(r.app->states.back(), (Json{{"id", 2}, {"phase", "empty"}, {"left", nullptr}}));
}

// ------------------------------------------------------------------------------------------ hotkey

TEST(Hotkey, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* want;  // canonical text or error
  };
  // Names are accepted in Spanish or English and printed in the fixed order Ctrl, Alt, Shift, Win.
  // F13 and Pause may stand alone, while R needs Ctrl, Alt or Win, and Shift is not enough.
  // Lowercasing reaches ASCII letters alone: in "MAYÚS" the Ú stays as it is, so the word is not
  // recognised, whereas "mayús" is.
  const Case cases[] = {
      {" ctrl + alt + r ", "Ctrl+Alt+R"},
      {"control+MAYUS+f5", "Ctrl+Shift+F5"},
      {"Ctrl+", "atajo vacío o mal escrito"},
      {"Ctrl++R", "atajo vacío o mal escrito"},
      {"Opt+R", "«opt» no es un modificador"},
      {"Ctrl+Control+R", "«Control» está repetido"},
      {"Ctrl+Esc", "«Esc» no es una tecla que se pueda usar"},
      {"Ctrl+F25", "«F25» no es una tecla que se pueda usar"},
      {"Shift+R", "el atajo necesita Ctrl, Alt o Win"},
      {"R", "el atajo necesita Ctrl, Alt o Win"},
      {"F13", "F13"},
      {"pausa", "Pause"},
      {"MAYÚS+R", "«mayÚs» no es un modificador"},
      {"mayús+win+num7", "Shift+Win+Num7"},
      {"super+alt+ctrl+shift+suprimir", "Ctrl+Alt+Shift+Win+Delete"},
      {"Win+izquierda", "Win+Left"},
      {"Alt+RETROCESO", "Alt+Backspace"},
      {"Alt+F24", "Alt+F24"},
      {"Alt+BACKSPACEX", "«BACKSPACEX» no es una tecla que se pueda usar"},
  };
  for (const auto& c : cases) {
    auto r = parse_hotkey(c.text);
    std::string got = std::holds_alternative<std::string>(r) ? std::get<std::string>(r)
                                                             : format_hotkey(std::get<RecorderHotkey>(r));
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A key without a name is printed as VK and two hexadecimal digits, padded with a zero when
  // needed.
  EXPECT_EQ(format_hotkey({kHotkeyControl, 0xBA}), "Ctrl+VKBA");
  EXPECT_EQ(format_hotkey({kHotkeyAlt, 0x0C}), "Alt+VK0C");
}

TEST(Hotkey, EveryCanonicalTextParsesBackToItself) {
  // Each modifier set holds Ctrl, Alt or Win, so no combination is refused for lacking one, and a
  // failure points to a name that prints one way and parses another.
  for (std::uint32_t vk = 1; vk < 256; ++vk)
    for (std::uint32_t mods : {kHotkeyControl, kHotkeyAlt | kHotkeyShift, kHotkeyWin | kHotkeyControl}) {
      RecorderHotkey hk{mods, vk};
      auto text = format_hotkey(hk);
      if (text.find("VK") != std::string::npos) continue;  // codes without a name are shown, not typed
      auto back = parse_hotkey(text);
      ASSERT_TRUE(std::holds_alternative<RecorderHotkey>(back)) << text;
      EXPECT_EQ(std::get<RecorderHotkey>(back), hk) << text;
    }
}

// The texts the settings card makes from key presses (shared with the interface's tests) all parse.
TEST(Hotkey, EveryTextTheCardMakesIsAccepted) {
  std::ifstream in("tests/support/hotkey-texts.json");
  ASSERT_TRUE(in) << "run from the source folder";
  Json cases = Json::parse(in);
  // A lower bound on the list, so a truncated or nearly empty file cannot let the loop pass
  // without testing much.
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    auto text = c["texto"].get<std::string>();
    auto r = parse_hotkey(text);
    // The error text is read only if the check fails, because the macro evaluates the streamed
    // part on failure alone. Read on success, `std::get<std::string>` would throw, as the variant
    // then holds a hotkey.
    ASSERT_TRUE(std::holds_alternative<RecorderHotkey>(r)) << text << ": " << std::get<std::string>(r);
    EXPECT_EQ(format_hotkey(std::get<RecorderHotkey>(r)), text);
  }
}

TEST(Hotkey, SetHotkeyStoresRefusesAndKeepsTheOld) {
  Rig r;
  r.write_config({{"grabadora", {{"atajo", "ctrl+alt+q"}}}});
  r.rec->start_hotkey_thread(r.app);
  ASSERT_TRUE(r.hotkeys->started.initial);
  EXPECT_EQ(format_hotkey(*r.hotkeys->started.initial), "Ctrl+Alt+Q");
  // Stands for the hotkey thread reporting its registration. The capture learns the key code
  // through this callback, not from the setting.
  r.hotkeys->started.registered(kHotkeyControl | kHotkeyAlt, 'Q');
  EXPECT_EQ(r.capture->hotkey_vk.load(), static_cast<std::uint32_t>('Q'));
  EXPECT_EQ(r.rec->set_hotkey(" ctrl + alt + r ").value(), (Json{{"ok", true}, {"atajo", "Ctrl+Alt+R"}, {"error", nullptr}}));
  EXPECT_EQ(config_load()["grabadora"]["atajo"], "Ctrl+Alt+R");
  // From here on the combination is held by another client. The command must answer with the
  // canonical text and the reason, and leave the stored Ctrl+Alt+R untouched.
  r.hotkeys->link->taken.insert("Ctrl+Shift+F5");
  EXPECT_EQ(r.rec->set_hotkey("control+shift+f5").value(),
            (Json{{"ok", false},
                  {"atajo", "Ctrl+Shift+F5"},
                  {"error", "Ctrl+Shift+F5 ya lo usa otro programa o el escritorio: elige otra combinación"}}));
  EXPECT_EQ(config_load()["grabadora"]["atajo"], "Ctrl+Alt+R");
  EXPECT_EQ(r.rec->set_hotkey("Shift+R").value(),
            (Json{{"ok", false}, {"atajo", "Shift+R"}, {"error", "el atajo necesita Ctrl, Alt o Win"}}));
  // A blank text means no hotkey: it succeeds, stores null and withdraws the registration.
  EXPECT_EQ(r.rec->set_hotkey("  ").value(), (Json{{"ok", true}, {"atajo", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(config_load()["grabadora"]["atajo"], nullptr);
  EXPECT_FALSE(r.hotkeys->link->registered);
  // The request is posted but no answer is queued, which the command must report as its own error
  // instead of waiting without end.
  r.hotkeys->link->silent = true;
  EXPECT_EQ(r.rec->set_hotkey("Ctrl+R").value()["error"], "el hilo del atajo no contestó");
}

TEST(Hotkey, WithoutAThreadTheCommandSaysSo) {
  Rig r;
  // The registrar refuses to start, so there is no link to post to. The answer names the missing
  // thread and still carries the canonical text.
  r.hotkeys->fail = "no hay pantalla X";
  r.rec->start_hotkey_thread(r.app);
  EXPECT_EQ(r.rec->set_hotkey("Ctrl+R").value(),
            (Json{{"ok", false}, {"atajo", "Ctrl+R"}, {"error", "el hilo del atajo no arrancó"}}));
  EXPECT_EQ(r.rec->set_hotkey(nullptr).value()["atajo"], nullptr);
}

// ------------------------------------------------------------------------------------------ shutdown

TEST(Shutdown, StopsEverythingAndWaitsBounded) {
  Rig r;
  r.rec->quick_recorder_step(r.app, RecorderInput::press(3, 0));
  r.tap(0x41);
  Json loop = {{"mode", "loop"}, {"events", Json::parse(R"([["kdown",30,0]])")}};
  r.rec->play_recorded_macro(r.app, 9, loop);  // its thread never runs: playback stays active
  // Taken just before the shutdown, to show that the generation moves on by exactly one and that
  // no state is emitted while everything stops.
  auto g = r.rec->generation();
  auto emitted = r.app->states.size();
  r.rec->shutdown();
  EXPECT_TRUE(r.abort.load());
  EXPECT_FALSE(r.capture->capture_active());
  EXPECT_TRUE(r.rec->quick_recorder_idle());
  EXPECT_EQ(r.rec->generation(), g + 1);
  EXPECT_EQ(r.app->states.size(), emitted);  // nothing reported
  // Nothing runs the queued player during these sleeps, so the playback stays active and the wait
  // goes to its limit: one sleep of 100 ms and then 50 of 10 ms, 51 in all.
  EXPECT_EQ(r.sleeps.front(), 100ms);
  EXPECT_EQ(r.sleeps.size(), 51u);  // then 10 ms at a time for 500 ms
  r.threads.run_all();              // the player sees its silent stop
  // The player ends without reporting idle, unlike a session stopped by a key or by another
  // playback.
  EXPECT_EQ(r.app->states.size(), emitted);
  EXPECT_FALSE(r.rec->playback_active());
  r.rec->shutdown();  // a second run finds nothing
}

}  // namespace
}  // namespace teko
