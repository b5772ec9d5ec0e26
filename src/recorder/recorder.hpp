#pragma once
// The recorder: the quick recorder behind the recording keys and the global hotkey, the playback sessions
// of recordings, the macro editor's capture commands, the hotkey setting and the recorder's shutdown.
// The input capture (capture.hpp) does the listening; this is everything that decides when to start and
// stop it and what becomes of what it recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/atajo.hpp"
#include "core/grabadora.hpp"
#include "src/contracts/services.hpp"
#include "src/recorder/capture.hpp"
#include "src/recorder/hotkey.hpp"
#include "src/sequences/environment.hpp"

namespace teko {

inline constexpr const char* kEditorCaptureStatus = "Grabando en el editor…";
inline constexpr const char* kQuickRecordingName = "Grabación rápida";

struct RecorderDeps {
  std::shared_ptr<InputCapture> capture;
  std::shared_ptr<HotkeyRegistrar> hotkeys;
  // Waits of the countdown ticks and of the shutdown.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts a detached thread; fails when none could be started.
  std::function<Result<>(std::function<void()>)> start_thread;
  // Set at exit: every running sequence stops, for good.
  std::atomic<bool>* sequence_abort = nullptr;
};

enum class QuickPhase : std::uint32_t { Idle = 0, Wait = 1, Recording = 2 };

struct QuickRecorderPhase {
  QuickPhase phase = QuickPhase::Idle;
  std::uint32_t id = 0;
  std::uint32_t left = 0;
};

struct RecorderInput {
  enum class Kind { Press, Tick, Stop };
  Kind kind = Kind::Tick;
  std::uint32_t id = 0;
  std::uint32_t countdown = 0;
  static RecorderInput press(std::uint32_t id, std::uint32_t countdown) { return {Kind::Press, id, countdown}; }
  static RecorderInput tick() { return {Kind::Tick, 0, 0}; }
  static RecorderInput stop() { return {Kind::Stop, 0, 0}; }
};

struct RecorderSession {
  std::string mode;
  std::uint32_t id = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> silent{false};
  bool repeats() const { return mode == "loop" || mode == "hold"; }
};

// Whether a device line is a key release: "KEY_EV:<key>:0", with or without a ":<time>" after it, or
// "KEY_EV:0" without a key.
bool is_key_release_line(const std::string& line);

class Recorder : public RecorderService, public RecordingKeys, public std::enable_shared_from_this<Recorder> {
 public:
  explicit Recorder(RecorderDeps deps);

  // The macro player's environment (its recording keys are this recorder); before any key is pressed.
  void set_sequences(std::shared_ptr<const SequenceEnv> env);

  // ---- RecorderService
  void store_app_handle(AppHandle app) override;
  void start_hotkey_thread(AppHandle app) override;
  void shutdown() override;
  void request_session_stop(bool silent) override;
  bool finish_recording(AppHandle app) override;
  bool take_editor_capture_flag() override;
  void stop_capture() override;
  CommandResult status() override;
  CommandResult set_hotkey(const Json& atajo) override;
  CommandResult capture_start(AppHandle app, const Json& opts) override;
  CommandResult capture_peek(const Json& opts) override;
  CommandResult capture_stop(const Json& opts) override;
  CommandResult toggle(AppHandle app, const Json& id) override;
  CommandResult finish(AppHandle app) override;
  bool quick_recorder_idle() override;
  bool capture_active() override;
  bool playback_active() override;

  // ---- RecordingKeys
  void on_recording_key(AppHandle app, std::uint32_t id, const Json& macro) override;
  void on_recording_reset_key(AppHandle app, const Json& macro) override;
  void on_key_release_line(const std::string& line) override;

  // ---- the quick recorder
  void quick_recorder_step(AppHandle app, RecorderInput input);
  QuickRecorderPhase recorder_phase();
  void emit_recorder_state(const AppHandle& app, std::uint32_t id, const char* phase,
                           std::optional<std::uint32_t> left = std::nullopt);
  void on_recorder_hotkey(AppHandle app);
  // The macro the hotkey records into (created when needed) and the countdown.
  std::pair<std::uint32_t, std::uint32_t> ensure_quick_recording_macro();

  // ---- playback
  bool play_recorded_macro(AppHandle app, std::uint32_t id, const Json& macro);
  std::optional<std::uint32_t> current_session_id();
  void play_recording(AppHandle app, std::shared_ptr<RecorderSession> session, std::vector<Evento> events,
                      double speed);

  std::uint32_t generation() const { return generation_.load(); }

 private:
  enum class Action { None, Countdown, Begin, Cancel, Finish };
  void run_countdown(const AppHandle& app, std::uint32_t id, std::uint32_t left);
  void run_begin(const AppHandle& app, std::uint32_t id);
  void run_finish(const AppHandle& app, std::uint32_t id);
  void reset_phase();
  void begin_playback_session(std::shared_ptr<RecorderSession> s);
  void end_playback_session(const AppHandle& app, const std::shared_ptr<RecorderSession>& s);
  void release_held_inputs(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& buttons);
  bool spawn(std::function<void()> body);
  AppHandle app();

  RecorderDeps deps_;
  std::shared_ptr<InputCapture> capture_;
  std::shared_ptr<const SequenceEnv> env_;

  std::mutex app_lock_;
  AppHandle app_;

  std::mutex phase_lock_;
  QuickRecorderPhase phase_;
  std::atomic<std::uint32_t> generation_{0};
  // The keyboard whose macro set the running quick recording goes into (none: the top-level set).
  std::optional<std::string> recording_set_;
  // Orders the capture commands' checks and start with a quick recording's begin.
  std::mutex begin_lock_;

  std::mutex session_lock_;
  std::shared_ptr<RecorderSession> current_;

  std::mutex hotkey_lock_;
  std::shared_ptr<HotkeyLink> hotkey_link_;
};

// Macro edits of the quick recorder and the recording keys, under the configuration lock. `keyboard`: the
// keyboard whose set holds the macro (none: the top-level set). Whether the macro was found and saved.
bool store_macro_actions(std::uint32_t id, const Json& steps, const std::optional<std::string>& keyboard);
bool set_macro_events(std::uint32_t id, const Json& events, const std::optional<std::string>& keyboard);

}  // namespace teko
