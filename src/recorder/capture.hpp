#pragma once
// The input capture: while it runs, every key, button, wheel turn and pointer move anywhere on the
// desktop is appended to one process-wide buffer. An input source (the X11 one in src/platform/, a
// scripted fake in the tests) runs on a thread of its own and hands neutral records to the capture, which
// decides what to record, what to swallow (the stop key) and when the stop key ends a recording.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/grabadora.hpp"

namespace teko {

// What the capture asks of the desktop while it handles one event, on the source's thread.
class CaptureDesktop {
 public:
  virtual ~CaptureDesktop() = default;
  // Whether the window in front belongs to this process (for the window rectangle; clicks are told apart
  // by the window under the pointer, RawButton::own_window).
  virtual bool own_window_in_front() = 0;
  // The rectangle of the window in front, or none.
  virtual std::optional<WindowRect> foreground_rect() = 0;
  // The hotkey modifier bits (kHotkeyAlt, ...) held now.
  virtual std::uint32_t held_modifiers() = 0;
};

struct RawButton {
  bool press = true;
  std::uint32_t button = 1;  // 1 left, 2 right, 3 middle, 4 and 5 the X buttons
  std::int32_t x = 0, y = 0;
  bool injected = false;
  // The pointer was over one of this program's windows at the press or release.
  bool own_window = false;
};
struct RawWheel {
  std::int32_t notches = 0;  // as recorded: negative away from the user or to the right
  std::uint32_t direction = 3;
  bool injected = false;
};
struct RawMove {
  std::int32_t x = 0, y = 0;
  bool injected = false;
};

// Where a source delivers events.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Whether the key must be kept from the focused window (the source has grabbed it already).
  virtual bool on_key(const KeyInput& key, CaptureDesktop& desktop) = 0;
  virtual void on_button(const RawButton& b, CaptureDesktop& desktop) = 0;
  virtual void on_wheel(const RawWheel& w, CaptureDesktop& desktop) = 0;
  virtual void on_move(const RawMove& m, CaptureDesktop& desktop) = 0;
};

// One running source thread.
class SourceThread {
 public:
  virtual ~SourceThread() = default;
  // Waits up to `limit` for the thread to be listening; false when it did not report (or ended).
  virtual bool wait_ready(std::chrono::milliseconds limit) = 0;
  // Keeps the key packed as the stop key ((modifier bits << 8) | usage; -1 none) from the focused window.
  virtual void grab_stop_key(std::int32_t stop_key) = 0;
  // Tells the thread to end and waits for it, at most `limit`; a thread that does not end is left to go.
  virtual void quit(std::chrono::milliseconds limit) = 0;
  // Why the thread did not start, when it did not.
  virtual std::string error() = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Starts a thread delivering to `sink` until it is told to quit.
  virtual std::unique_ptr<SourceThread> start(CaptureSink& sink) = 0;
};

struct CaptureResult {
  std::vector<Evento> events;
  std::optional<WindowRect> window;
};

class InputCapture : public CaptureSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit InputCapture(std::shared_ptr<CaptureSource> source, Clock now = nullptr);
  ~InputCapture() override;

  // Begins a capture, or restarts the running one from empty; starts the source thread when none runs.
  void start_capture();
  // Ends the capture and the source thread; the events rebased to their first one.
  CaptureResult stop_capture();
  bool capture_active();
  // A copy of the running capture's events and rectangle; none without a capture.
  std::optional<CaptureResult> peek();
  // Milliseconds since the running capture began; none without one.
  std::optional<std::uint64_t> elapsed_ms();
  // Drops the buffer without handing it over.
  void drop_capture();
  void stop_source_thread();

  // The stop key ((modifier << 8) | usage, -1 none); grabbed while a capture runs.
  void set_stop_key(std::int32_t stop_key);
  std::int32_t stop_key() const { return stop_key_.load(); }

  std::atomic<bool> capture_stop_requested{false};
  std::atomic<bool> editor_capture{false};
  std::atomic<bool> playback_active{false};
  std::atomic<std::uint32_t> hotkey_modifiers{0};
  std::atomic<std::uint32_t> hotkey_vk{0};

  // Runs the quick recorder's stop action (on a thread of its own) for a stop-key press outside an
  // editor capture; unset until the application handle is stored.
  void set_stop_action(std::function<void()> action);

  // CaptureSink
  bool on_key(const KeyInput& key, CaptureDesktop& desktop) override;
  void on_button(const RawButton& b, CaptureDesktop& desktop) override;
  void on_wheel(const RawWheel& w, CaptureDesktop& desktop) override;
  void on_move(const RawMove& m, CaptureDesktop& desktop) override;

 private:
  // Under capture_lock_ with a buffer: the time of an event now, the rectangle taken when still missing.
  std::uint64_t stamp(CaptureDesktop& desktop);

  std::shared_ptr<CaptureSource> source_;
  Clock now_;

  std::mutex capture_lock_;
  std::optional<CaptureBuffer> buffer_;
  // Per button of the running capture, what became of its last press: a release follows it, so a click on
  // our own window leaves no lone release and a recorded press always gets its release.
  enum class Press : std::uint8_t { None, Recorded, Dropped };
  std::array<Press, 6> presses_{};

  std::mutex hook_thread_lock_;
  std::unique_ptr<SourceThread> thread_;

  std::atomic<std::int32_t> stop_key_{-1};
  std::atomic<bool> stop_key_down_{false};

  std::mutex action_lock_;
  std::function<void()> stop_action_;
};

// Bounds of the source thread's start and end.
inline constexpr std::chrono::milliseconds kSourceStartWait{2000};
inline constexpr std::chrono::milliseconds kSourceQuitWait{2000};

}  // namespace teko
