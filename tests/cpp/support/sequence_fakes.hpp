/*
 * Gives sequence code in-memory facilities whose answers a test sets through public fields and
 * whose calls it reads back from public lists. FakeDesktop owns the fakes through shared pointers
 * and env() hands out those same objects, so changes a test makes later still reach the code that
 * runs. FakeApp is not part of FakeDesktop; a test creates it separately.
 */
#pragma once
// Recording fakes of the facilities the macro player and trigger use, and an environment built of them.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "src/sequences/environment.hpp"

namespace teko::testing {

// One ordered log shared by the fakes, so tests can see how calls interleave.
struct CallLog {
  // Also guards FakeDesktop's `lines`, which the diagnostics callback fills under this lock.
  std::mutex m;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard g(m);
    entries.push_back(std::move(e));
  }
  // Copies under the lock, so the result stays fixed while other threads add entries.
  std::vector<std::string> snapshot() {
    std::lock_guard g(m);
    return entries;
  }
};

// Batches and cursor moves go to separate lists, so their order relative to each other shows only
// in the shared log.
class FakeInjector : public InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void send(std::span<const InputRecord> batch) override;
  void set_cursor_pos(std::int32_t x, std::int32_t y) override;
  std::optional<ScreenSize> screen_size() override { return screen; }

  std::vector<std::vector<InputRecord>> batches;
  std::vector<std::pair<std::int32_t, std::int32_t>> cursor;
  // Reset it to make screen_size() answer with no size.
  std::optional<ScreenSize> screen = ScreenSize{1920, 1080};

 private:
  std::shared_ptr<CallLog> log_;
};

// Answers with whatever `rect` holds, nothing at first, and leaves no trace in the log.
class FakeForeground : public ForegroundWindow {
 public:
  std::optional<WindowRect> foreground_rect() override { return rect; }
  std::optional<WindowRect> rect;
};

class FakeClipboard : public ClipboardText {
 public:
  explicit FakeClipboard(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  Result<std::string> read_text() override;
  Result<> write_text(const std::string& text) override;

  std::optional<std::string> current;  // none: holds no text
  bool fail_read = false;
  bool fail_write = false;
  // Holds successful writes only; attempts that failed appear just in the log. Setting `current`
  // directly adds nothing here.
  std::vector<std::string> writes;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeLauncher : public Launcher {
 public:
  explicit FakeLauncher(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  Result<> open_uri(const std::string& uri) override;
  Result<> launch_desktop_entry(const std::string& file_or_id) override;
  Result<> spawn(const std::vector<std::string>& argv) override;

  // Each kind of launch has its own list, filled even when `error` is set.
  std::vector<std::string> uris;
  std::vector<std::string> entries;
  std::vector<std::vector<std::string>> spawned;
  std::optional<std::string> error;  // answered by every call when set

 private:
  Result<> answer() const;
  std::shared_ptr<CallLog> log_;
};

// Time passes only when the player sleeps; `on_sleep` runs after each sleep with the time slept so far.
class FakeClock : public PlayerClock {
 public:
  explicit FakeClock(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::nanoseconds d) override;

  // The sum of the requested durations: after sleeps of 5 ms and 10 ms it is 15 ms, and `on_sleep`
  // was given 5 ms and then 15 ms.
  std::chrono::nanoseconds slept() const { return elapsed_; }
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::chrono::nanoseconds total)> on_sleep;

 private:
  std::shared_ptr<CallLog> log_;
  std::chrono::nanoseconds elapsed_{0};
};

// The two lists grow together, so the same index in both describes one call. The stored pointers
// keep each app alive as long as the fake holds them.
class FakePlugins : public PluginActions {
 public:
  void trigger_plugin_action(std::shared_ptr<App> app, const std::string& plugin, const std::string& op,
                             double value) override;
  std::vector<std::tuple<std::string, std::string, double>> calls;
  std::vector<std::shared_ptr<App>> apps;
};

// Keeps copies of the macros, so later changes by the caller don't show, and drops the app
// argument.
class FakeRecordingKeys : public RecordingKeys {
 public:
  void on_recording_key(std::shared_ptr<App> app, std::uint32_t id, const nlohmann::json& macro) override;
  void on_recording_reset_key(std::shared_ptr<App> app, const nlohmann::json& macro) override;
  void on_key_release_line(const std::string& line) override;
  std::vector<std::pair<std::uint32_t, nlohmann::json>> recording;
  std::vector<nlohmann::json> resets;
  std::vector<std::string> release_lines;
};

// Stores emitted events in order; showing the main window does nothing and is not recorded.
class FakeApp : public App {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void show_main_window() override {}
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Every fake of one test, and the environment made of them. Threads run inline unless `threads_fail`.
struct FakeDesktop {
  FakeDesktop();
  // Must stay declared before the fakes: members are initialised in declaration order, and the
  // constructor passes this log to several of them.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeInjector> input;
  std::shared_ptr<FakeForeground> foreground;
  std::shared_ptr<FakeClipboard> clipboard;
  std::shared_ptr<FakeLauncher> launcher;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<FakePlugins> plugins;
  std::shared_ptr<FakeRecordingKeys> recording;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();  // diagnostics
  // Counts the bodies that start_thread ran; refused starts are not counted.
  std::shared_ptr<int> threads_started = std::make_shared<int>(0);
  // Read at each start, so a test can change it after the environment was built.
  bool threads_fail = false;
  std::atomic<bool> abort{false};

  SequenceEnv env();
  // Each call builds a new environment, but all of them share this desktop's fakes, log and abort
  // flag.
  std::shared_ptr<const SequenceEnv> shared_env() { return std::make_shared<const SequenceEnv>(env()); }
};

}  // namespace teko::testing
