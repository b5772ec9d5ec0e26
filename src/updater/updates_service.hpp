/*
 * Declares the service that owns the firmware updater by value and shares the application updater.
 * The firmware half works from construction, the application half from attach() on.
 */
#pragma once
// The updates service's firmware and application-update bodies.
#include <memory>

#include "src/firmware/firmware.hpp"
#include "src/contracts/services.hpp"
#include "src/contracts/shell_state.hpp"

namespace teko {

class AppUpdater;

class FirmwareUpdatesService : public UpdatesService {
 public:
  explicit FirmwareUpdatesService(FirmwareSystem firmware);
  ~FirmwareUpdatesService() override;

  void attach(ShellState& state, UpdaterFacility* facility, std::shared_ptr<RecorderService> recorder,
              const UpdaterSettings& settings, const std::string& running_version) override;
  bool is_firmware_busy() override { return firmware_.is_busy(); }
  bool close_device_writes(std::function<void()> ended) override { return firmware_.close_writes(std::move(ended)); }
  void firmware_state_new(AppHandle app) override;
  void run_update_schedule(AppHandle app) override;
  void run_update_check_task(AppHandle app) override;

  CommandResult firmware_get() override;
  CommandResult firmware_cancel() override;
  CommandResult firmware_check(const Json& opts) override;
  CommandResult firmware_update(const Json& opts) override;

  FirmwareUpdater& firmware() { return firmware_; }
  // Null until attach() has run.
  AppUpdater* app_updater() { return updater_.get(); }

 private:
  FirmwareUpdater firmware_;
  // Shared because the schedule's thread and the facility's before-exit hook each hold a
  // reference; a second attach() therefore replaces this pointer without destroying an updater
  // they still use.
  std::shared_ptr<AppUpdater> updater_;
};

}  // namespace teko
