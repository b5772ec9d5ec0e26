#pragma once
// What the shell shares with the services: the process-wide flags and the JSON state objects (today the
// application updater's).
#include <atomic>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "src/contracts/app.hpp"

namespace teko {

// Process-wide flags, single atomic bytes.
struct ShellFlags {
  std::atomic<bool> quitting{false};
  std::atomic<bool> tray_notice_shown{false};
  std::atomic<bool> no_tray_notice_shown{false};  // the notice of a close minimised for want of a tray
  std::atomic<bool> interface_busy{false};
  std::atomic<bool> install_requested{false};
};

// A JSON state object behind its own mutex: every change is a patch merged into it and emitted whole as
// `event`; the getter answers a copy.
class SharedState {
 public:
  SharedState(std::string event, nlohmann::json initial) : event_(std::move(event)), value_(std::move(initial)) {}
  nlohmann::json get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Merges `patch` and emits the whole object through `app` (when given); answers the new object.
  nlohmann::json set(const nlohmann::json& patch, App* app);

 private:
  std::string event_;
  mutable std::mutex mutex_;
  nlohmann::json value_;
};

struct ShellState {
  ShellFlags flags;
  SharedState updater{"updater:state", nlohmann::json::object()};
};

}  // namespace teko
