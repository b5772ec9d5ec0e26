#pragma once
// The pieces a macro run works with, gathered in one object: the desktop facilities, the clock, the
// services of other areas, how diagnostics are written and how threads start. The process uses one
// environment built from the real desktop; tests install their own.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/sequences/facilities.hpp"

namespace teko {

// Set once when the application exits: every running sequence stops. Never cleared.
std::atomic<bool>& sequence_abort_flag();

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
  // Starts `body` on a detached thread; answers the error text when no thread could be started.
  std::function<std::optional<std::string>(std::function<void()> body)> start_thread;
  // The abort flag the players read.
  std::atomic<bool>* abort = &sequence_abort_flag();
};

// The environment in use (built from the desktop on first use).
std::shared_ptr<const SequenceEnv> sequence_env();
// Replaces the environment in use; runs already started keep the one they began with.
void set_sequence_env(std::shared_ptr<const SequenceEnv> env);
// The environment over the real desktop: X11 input, the foreground window, the clipboard, the launcher,
// the steady clock, and the plugin and recording services installed so far.
SequenceEnv desktop_sequence_env();

// The services of other areas, installed when they start; until then plugin steps find no plugin and
// recording keys do nothing (both say so on the standard error stream).
void install_plugin_actions(std::shared_ptr<PluginActions> plugins);
void install_recording_keys(std::shared_ptr<RecordingKeys> recording);

// Building blocks of an environment.
void stderr_line(const std::string& line);
std::optional<std::string> start_detached_thread(std::function<void()> body);

class SteadyPlayerClock : public PlayerClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::nanoseconds d) override;
};

}  // namespace teko
