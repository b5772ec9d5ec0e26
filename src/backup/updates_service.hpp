#pragma once
// The updates service with the bodies of backups (and tip videos) in place: it forwards the firmware and
// application-update members to the service it wraps, whatever that is in this build.
#include <chrono>
#include <functional>
#include <memory>

#include "src/contracts/facilities.hpp"
#include "src/contracts/services.hpp"
#include "src/tips/tips_videos.hpp"

namespace teko {

struct BackupTipsOptions {
  Dialogs* dialogs = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<std::string()> start_folder{};  // default: backup_start_folder()
  // Fetches a file of the site's tips folder (the program's: `tips_fetch_over`); empty: the sync keeps what
  // the tips folder already holds.
  TipsFetch tips_fetch{};
  std::function<std::optional<std::filesystem::path>()> tips_folder{};  // default: tips_dir()
};

std::shared_ptr<UpdatesService> with_backups_and_tips(std::shared_ptr<UpdatesService> inner, BackupTipsOptions options);

}  // namespace teko
