/*
 * Joins the firmware updater and the application updater behind one service. attach() creates the
 * application updater and gives it callbacks into the firmware side, so that the two can exclude
 * each other; until then the scheduled and single application checks do nothing. Firmware commands
 * are passed straight to the firmware updater.
 */
#include "src/updater/updates_service.hpp"

#include <thread>

#include "src/updater/app_updater.hpp"

namespace teko {

FirmwareUpdatesService::FirmwareUpdatesService(FirmwareSystem firmware) : firmware_(std::move(firmware)) {}
FirmwareUpdatesService::~FirmwareUpdatesService() = default;

void FirmwareUpdatesService::attach(ShellState& state, UpdaterFacility* facility,
                                    std::shared_ptr<RecorderService> recorder, const UpdaterSettings& settings,
                                    const std::string& running_version) {
  firmware_.set_release_sources(settings.firmware_releases);
  AppUpdaterDeps d;
  d.state = &state.updater;
  d.flags = &state.flags;
  d.facility = facility;
  d.settings = settings;
  d.version = running_version;
  // These three callbacks let the application updater ask whether firmware work is running, claim
  // the firmware side for an install and give it back.
  d.firmware_busy = [this] { return firmware_.is_busy(); };
  d.claim_firmware = [this] { return firmware_.claim_for_app_install(); };
  d.release_firmware = [this] { firmware_.end_app_install(); };
  d.recorder = std::move(recorder);
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  updater_ = std::make_shared<AppUpdater>(std::move(d));
  // The hook holds its own reference, so the updater lives as long as the facility keeps the hook.
  if (facility) facility->init([u = updater_] { u->before_exit(); });
}

void FirmwareUpdatesService::firmware_state_new(AppHandle app) { firmware_.state_new(std::move(app)); }

void FirmwareUpdatesService::run_update_schedule(AppHandle app) {
  if (!updater_) return;
  // The detached thread holds its own reference to the updater, while run_update_check_task() runs
  // on the caller's thread.
  std::thread([u = updater_, app] { u->run_update_schedule(app.get()); }).detach();
}

void FirmwareUpdatesService::run_update_check_task(AppHandle app) {
  if (updater_) updater_->run_update_guarded(app.get());
}

CommandResult FirmwareUpdatesService::firmware_get() { return firmware_.get(); }
CommandResult FirmwareUpdatesService::firmware_cancel() { return firmware_.cancel(); }

// A body that ends abnormally answers an error state for the reply only: nothing is patched.
CommandResult FirmwareUpdatesService::firmware_check(const Json& opts) {
  try {
    return firmware_.check(opts);
  } catch (const std::exception& e) {
    return Json{{"status", "error"}, {"error", e.what()}};
  }
}

CommandResult FirmwareUpdatesService::firmware_update(const Json& opts) {
  try {
    return firmware_.update(opts);
  } catch (const std::exception& e) {
    // Unlike the error reply of firmware_check(), this one also carries "manual".
    return Json{{"status", "error"}, {"error", e.what()}, {"manual", false}};
  }
}

}  // namespace teko
