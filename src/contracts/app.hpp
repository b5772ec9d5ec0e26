#pragma once
#include <optional>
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
  // The tray's status line ("Grabando…"); none clears it. Any thread.
  virtual void update_tray_status(const std::optional<std::string>& /*status*/) {}
  // Whether the main window (and so the page) exists now. Any thread.
  virtual bool main_window_exists() { return true; }
};

}  // namespace teko
