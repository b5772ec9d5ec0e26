#pragma once
// The application updater: the guarded run (check, download, install gate, install, restart), the
// schedule, and the state "updater:state".
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "src/contracts/services.hpp"
#include "src/contracts/shell_state.hpp"

namespace teko {

struct AppUpdaterDeps {
  SharedState* state = nullptr;  // the shell's AppUpdateState
  ShellFlags* flags = nullptr;   // interface_busy, install_requested
  UpdaterFacility* facility = nullptr;
  UpdaterSettings settings;
  std::string version;
  std::function<bool()> firmware_busy;
  // Takes the firmware updater for the install, in one step with its own busy test (false: a firmware
  // update or a check runs, and the gate waits again); given back when the install fails.
  std::function<bool()> claim_firmware;
  std::function<void()> release_firmware;
  std::shared_ptr<RecorderService> recorder;
  // Waits of the gate and the schedule (a fake clock in tests).
  std::function<void(std::chrono::milliseconds)> sleep;
};

class AppUpdater {
 public:
  explicit AppUpdater(AppUpdaterDeps deps) : d_(std::move(deps)) {}

  nlohmann::json state_get() const { return d_.state->get(); }
  nlohmann::json state_set(const nlohmann::json& patch, App* app) { return d_.state->set(patch, app); }
  // One run at a time; a second answers the state and starts nothing.
  nlohmann::json run_update_guarded(App* app);
  nlohmann::json run_app_update(App* app);
  // 5 s, then a guarded run and 21,600 s after its end, for ever.
  [[noreturn]] void run_update_schedule(App* app);
  // The first gate condition that holds, or null when the install may go on.
  const char* gate_blocker() const;
  // The before-exit step: the recorder's shutdown.
  void before_exit();

 private:
  AppUpdaterDeps d_;
  std::atomic<bool> update_running_{false};
};

}  // namespace teko
