/*
 * Keeps the single capture buffer, which the source thread fills through the on_ handlers and
 * which the recorder starts, copies and takes away. A capture is running exactly while buffer_
 * holds a value; a handler that finds it empty records nothing. capture_lock_ guards the buffer
 * and the per-button state, hook_thread_lock_ guards the source thread, and the two are not held
 * together. The stop key and the mode flags are atomics, so on_key can judge a key before it takes
 * a lock.
 */
#include "src/recorder/capture.hpp"

#include <iostream>

namespace teko {

InputCapture::InputCapture(std::shared_ptr<CaptureSource> source, Clock now)
    : source_(std::move(source)), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The source thread was given this object as its sink, so it is told to quit before the members
// are destroyed.
InputCapture::~InputCapture() { stop_source_thread(); }

void InputCapture::start_capture() {
  // A stop key or stop request left from an earlier capture must not end this one. The caller
  // therefore sets its stop key after this call, not before.
  stop_key_.store(-1);
  capture_stop_requested.store(false);
  {
    std::lock_guard lock(hook_thread_lock_);
    // A thread that is already running is reused on a restart. Without a source no thread is made,
    // and the buffer below is created all the same.
    if (!thread_ && source_) {
      auto t = source_->start(*this);
      if (t && t->wait_ready(kSourceStartWait)) {
        thread_ = std::move(t);
      } else {
        std::cerr << "[grabadora] el hilo de los ganchos no arrancó: "
                  << (t ? t->error() : std::string("no se pudo crear")) << "\n";
        // One source thread at a time: a late one is told to end and never serves a capture.
        if (t) t->quit(std::chrono::milliseconds(0));
      }
    }
    if (thread_) thread_->grab_stop_key(-1);
  }
  std::lock_guard lock(capture_lock_);
  // Time zero is taken after the wait for the thread, so its start-up does not count in the
  // recording.
  buffer_.emplace(now_());
  presses_.fill(Press::None);
}

CaptureResult InputCapture::stop_capture() {
  std::optional<CaptureBuffer> taken;
  {
    // Once the buffer is swapped out, handlers still running on the source thread find none and
    // drop their events. The lock is released before the wait for that thread, which may need it
    // to finish a handler.
    std::lock_guard lock(capture_lock_);
    taken.swap(buffer_);
  }
  stop_key_.store(-1);
  stop_source_thread();
  CaptureResult out;
  if (!taken) return out;
  out.events = std::move(taken->events);
  out.window = taken->window;
  rebase_events(out.events);
  return out;
}

bool InputCapture::capture_active() {
  std::lock_guard lock(capture_lock_);
  return buffer_.has_value();
}

std::optional<CaptureResult> InputCapture::peek() {
  std::lock_guard lock(capture_lock_);
  if (!buffer_) return std::nullopt;
  // The times count from the start of the capture; unlike stop_capture, this does not rebase them.
  return CaptureResult{buffer_->events, buffer_->window};
}

std::optional<std::uint64_t> InputCapture::elapsed_ms() {
  std::lock_guard lock(capture_lock_);
  if (!buffer_) return std::nullopt;
  return buffer_->elapsed_ms(now_());
}

void InputCapture::drop_capture() {
  std::lock_guard lock(capture_lock_);
  buffer_.reset();
}

void InputCapture::stop_source_thread() {
  std::unique_ptr<SourceThread> t;
  {
    std::lock_guard lock(hook_thread_lock_);
    // Taking the pointer under the lock means that of two callers one quits the thread and the
    // other finds null.
    t = std::move(thread_);
  }
  // Outside the lock: the thread may be waiting for capture_lock_ inside a handler, never for this one.
  if (t) t->quit(kSourceQuitWait);
}

void InputCapture::set_stop_key(std::int32_t stop_key) {
  stop_key_.store(stop_key);
  // The first press of the new key must count even if the release of the old one was not seen.
  stop_key_down_.store(false);
  std::lock_guard lock(hook_thread_lock_);
  if (thread_) thread_->grab_stop_key(stop_key);
}

void InputCapture::set_stop_action(std::function<void()> action) {
  std::lock_guard lock(action_lock_);
  // The first action stays; later calls change nothing.
  if (!stop_action_) stop_action_ = std::move(action);
}

std::uint64_t InputCapture::stamp(CaptureDesktop& desktop) {
  std::uint64_t t = buffer_->elapsed_ms(now_());
  // Asked again at each recorded event until a window other than ours yields a rectangle; after
  // that the rectangle stays fixed for the capture.
  if (!buffer_->window && !desktop.own_window_in_front()) buffer_->window = desktop.foreground_rect();
  return t;
}

bool InputCapture::on_key(const KeyInput& key, CaptureDesktop& desktop) {
  struct HeldCtx {
    CaptureDesktop* d;
  } held{&desktop};
  KeyContext ctx;
  ctx.playback_active = playback_active.load();
  ctx.stop_key = stop_key_.load();
  ctx.hotkey_modifiers = hotkey_modifiers.load();
  ctx.hotkey_vk = hotkey_vk.load();
  ctx.held_modifiers = [](void* p) { return static_cast<HeldCtx*>(p)->d->held_modifiers(); };
  // held lives on this stack frame, so ctx must not outlive the call to decide_key.
  ctx.held_ctx = &held;
  KeyDecision d = decide_key(key, ctx);
  if (d.swallow) {
    if (!key.press) {
      // The release arms the key again: press, repeat, repeat, release, press makes two stops.
      stop_key_down_.store(false);
    } else if (!stop_key_down_.exchange(true)) {
      // One stop per press: the key's auto-repeats do nothing more.
      if (editor_capture.load()) {
        capture_stop_requested.store(true);
      } else {
        // The copy lets the action run without action_lock_. It must hand its work to another
        // thread, because ending the capture waits for the source thread, which is the one running
        // here.
        std::function<void()> action;
        {
          std::lock_guard lock(action_lock_);
          action = stop_action_;
        }
        if (action) action();
      }
    }
    return true;
  }
  if (d.record) {
    std::lock_guard lock(capture_lock_);
    if (buffer_) {
      auto t = stamp(desktop);
      buffer_->push_key_event(t, key.press, *d.record);
    }
  }
  return false;
}

void InputCapture::on_button(const RawButton& b, CaptureDesktop& desktop) {
  // Input injected during playback is the macro's own output and is not recorded again. Injected
  // input at other times is recorded.
  if (b.injected && playback_active.load()) return;
  std::lock_guard lock(capture_lock_);
  if (!buffer_) return;
  // Clicks on this program's own windows are never recorded; a release goes where its press went.
  Press& last = presses_[b.button < presses_.size() ? b.button : 0];
  if (b.press) {
    last = b.own_window ? Press::Dropped : Press::Recorded;
    if (b.own_window) return;
  } else {
    Press was = last;
    last = Press::None;
    // A press on our window released elsewhere is dropped whole, and a recorded press released
    // over our window keeps its release. A release with no known press is judged by the window
    // under it.
    if (was == Press::Dropped || (was == Press::None && b.own_window)) return;
  }
  auto t = stamp(desktop);
  buffer_->push_button_event(t, b.press, b.button, b.x, b.y);
}

void InputCapture::on_wheel(const RawWheel& w, CaptureDesktop& desktop) {
  if (w.injected && playback_active.load()) return;
  if (w.notches == 0) return;
  std::lock_guard lock(capture_lock_);
  if (!buffer_) return;
  auto t = stamp(desktop);
  buffer_->push_wheel_event(t, w.notches, w.direction);
}

void InputCapture::on_move(const RawMove& m, CaptureDesktop& desktop) {
  if (m.injected && playback_active.load()) return;
  std::lock_guard lock(capture_lock_);
  if (!buffer_) return;
  auto t = stamp(desktop);
  buffer_->push_move_event(t, m.x, m.y);
}

}  // namespace teko
