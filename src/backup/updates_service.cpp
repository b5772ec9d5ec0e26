/*
 * Wraps another updates service and supplies the tips and backup commands itself. Firmware,
 * schedule and attach calls pass straight through to the wrapped service, while tips calls work on
 * the tips folder and backup calls go through the file dialogs. The folder callbacks run again on
 * each call, so a folder that changes is picked up without rebuilding the service.
 */
#include "src/backup/updates_service.hpp"

#include "src/backup/backup_files.hpp"

namespace teko {

namespace {

class BackupsAndTips : public UpdatesService {
 public:
  // A null `inner` becomes a plain UpdatesService, so the forwards need no null check:
  // firmware_get, for example, then answers "no disponible".
  BackupsAndTips(std::shared_ptr<UpdatesService> inner, BackupTipsOptions options)
      : inner_(inner ? std::move(inner) : std::make_shared<UpdatesService>()), opt_(std::move(options)) {
    if (!opt_.start_folder) opt_.start_folder = [] { return backup_start_folder(); };
    if (!opt_.tips_folder) opt_.tips_folder = [] { return tips_dir(); };
  }

  void attach(ShellState& shell, UpdaterFacility* updater, std::shared_ptr<RecorderService> recorder,
              const UpdaterSettings& settings, const std::string& running_version) override {
    inner_->attach(shell, updater, std::move(recorder), settings, running_version);
  }
  bool is_firmware_busy() override { return inner_->is_firmware_busy(); }
  bool close_device_writes(std::function<void()> ended) override { return inner_->close_device_writes(std::move(ended)); }
  void firmware_state_new(AppHandle app) override { inner_->firmware_state_new(std::move(app)); }
  void run_update_schedule(AppHandle app) override { inner_->run_update_schedule(std::move(app)); }
  void run_update_check_task(AppHandle app) override { inner_->run_update_check_task(std::move(app)); }
  // Does the same work as tips_sync, but start-up has nobody to answer, so the result is dropped.
  void sync_tips_videos(AppHandle) override { (void)teko::sync_tips_videos(opt_.tips_folder(), opt_.tips_fetch); }
  CommandResult firmware_get() override { return inner_->firmware_get(); }
  CommandResult firmware_cancel() override { return inner_->firmware_cancel(); }
  CommandResult firmware_check(const Json& o) override { return inner_->firmware_check(o); }
  CommandResult firmware_update(const Json& o) override { return inner_->firmware_update(o); }
  CommandResult tips_sync() override { return teko::sync_tips_videos(opt_.tips_folder(), opt_.tips_fetch); }
  CommandResult tips_video_src(const std::string& id) override {
    auto url = tips_video_data_url(opt_.tips_folder(), id);
    // An id without a video is a successful JSON null, not a failure.
    return url ? Json(*url) : Json(nullptr);
  }

  // The dialog blocks and must not be opened from the main thread, so call this and backup_load
  // from another one.
  CommandResult backup_save(const Json& data) override {
    if (!opt_.dialogs) return unavailable();
    // The `teko::` is needed: inside the class the bare name finds this member, not the free
    // function.
    return teko::backup_save(*opt_.dialogs, data, opt_.now(), opt_.start_folder());
  }
  CommandResult backup_load() override {
    if (!opt_.dialogs) return unavailable();
    return teko::backup_load(*opt_.dialogs, opt_.start_folder());
  }

 private:
  std::shared_ptr<UpdatesService> inner_;
  BackupTipsOptions opt_;
};

}  // namespace

std::shared_ptr<UpdatesService> with_backups_and_tips(std::shared_ptr<UpdatesService> inner, BackupTipsOptions options) {
  return std::make_shared<BackupsAndTips>(std::move(inner), std::move(options));
}

}  // namespace teko
