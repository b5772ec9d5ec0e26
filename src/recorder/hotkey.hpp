#pragma once
// The global hotkey's thread as the recorder reaches it: a registrar starts it with the stored hotkey, and
// a link carries change requests to it and its answers back (true: the new hotkey holds; false: it was
// refused and the previous one is registered again).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/atajo.hpp"

namespace teko {

// Answers of the hotkey thread, in order.
class AnswerQueue {
 public:
  void push(bool v) {
    std::lock_guard lock(m_);
    q_.push_back(v);
    cv_.notify_all();
  }
  void drain() {
    std::lock_guard lock(m_);
    q_.clear();
  }
  std::optional<bool> pop_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [this] { return !q_.empty(); })) return std::nullopt;
    bool v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<bool> q_;
};

class HotkeyLink {
 public:
  virtual ~HotkeyLink() = default;
  // Hands a change to the thread (none: no hotkey); the answer comes on `answers`. Fails with the reason.
  virtual std::optional<std::string> post(std::optional<RecorderHotkey> hotkey) = 0;
  AnswerQueue answers;
};

struct HotkeyThreadStart {
  std::optional<RecorderHotkey> initial;
  // A press of the hotkey (once per press, however long it is held); called on the hotkey thread.
  std::function<void()> on_press;
  // What is registered now (0, 0: nothing); called on the hotkey thread.
  std::function<void(std::uint32_t modifiers, std::uint32_t vk)> registered;
  // Optional: every press and release of the grabbed key the thread receives, auto-repeats included.
  std::function<void(bool press)> key_seen;
};

class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  // Starts the thread and waits for it up to `limit`: its link, or the reason it did not start.
  virtual std::variant<std::shared_ptr<HotkeyLink>, std::string> start(HotkeyThreadStart start,
                                                                       std::chrono::milliseconds limit) = 0;
};

}  // namespace teko
