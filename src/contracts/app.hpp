#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace teko {

// The application handle every thread and task holds to reach the running shell.
class App {
 public:
  virtual ~App() = default;
  // Queues an event for the page. Callable from any thread, also while holding a lock: never blocks.
  // Events are dropped while no window exists.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Shows the main window (re-creating it when hidden), maximised and focused. Any thread.
  virtual void show_main_window() = 0;
};

}  // namespace teko
