#pragma once
// The pieces a macro run works with, gathered in one object: the desktop facilities, the clock, the
// services of other areas, how diagnostics are written and how threads start. The program builds one
// environment over the real desktop (src/main_entry.cpp) and hands it to the macro trigger; tests build
// their own from fakes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/sequences/facilities.hpp"

namespace teko {

// How many macro runs may go at once; a press beyond is dropped (and said once a second at most), so a
// flood of macro lines cannot start thousands of threads.
inline constexpr int kMaxRunningSequences = 8;

class SequenceLimit {
 public:
  // Takes a place for a run; false when all are taken.
  bool try_enter();
  void leave();
  // Whether a dropped press should be reported now: once a second at most.
  bool note_due(std::chrono::steady_clock::time_point now);

 private:
  std::mutex m_;
  int running_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_note_;
};

struct SequenceEnv {
  std::shared_ptr<InputInjector> input;
  std::shared_ptr<ForegroundWindow> foreground;
  std::shared_ptr<ClipboardText> clipboard;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<PlayerClock> clock;
  std::shared_ptr<PluginActions> plugins;
  std::shared_ptr<RecordingKeys> recording;
  // Writes one diagnostic line (given without its line break) to the standard error stream.
  std::function<void(const std::string& line)> diag;
  // Starts `body` on a detached thread; fails when no thread could be started.
  std::function<Result<>(std::function<void()> body)> start_thread;
  // Set once when the application exits: every running sequence stops. Owned by whoever builds the
  // environment; never cleared.
  const std::atomic<bool>* abort = nullptr;
  // The places for runs, shared by every copy of the environment.
  std::shared_ptr<SequenceLimit> limit = std::make_shared<SequenceLimit>();
};

// Building blocks of an environment.
void stderr_line(const std::string& line);
Result<> start_detached_thread(std::function<void()> body);

class SteadyPlayerClock : public PlayerClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
};

// Stand-ins until the plugin registry and the recorder run: plugin steps find no plugin and recording keys
// do nothing (both say so on the standard error stream).
class NoPluginActions : public PluginActions {
 public:
  void trigger_plugin_action(std::shared_ptr<App> app, const std::string& plugin, const std::string& op,
                             double value) override;
};
class NoRecordingKeys : public RecordingKeys {
 public:
  void on_recording_key(std::shared_ptr<App> app, std::uint32_t id, const nlohmann::json& macro) override;
  void on_recording_reset_key(std::shared_ptr<App> app, const nlohmann::json& macro) override;
  void on_key_release_line(const std::string&) override {}
};

}  // namespace teko
