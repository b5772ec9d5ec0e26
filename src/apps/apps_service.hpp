#pragma once
// The installed programs and the program or file picker, as the command table reaches them.
#include <functional>
#include <memory>

#include "src/apps/installed_apps.hpp"
#include "src/contracts/services.hpp"
#include "src/dialog/file_dialog.hpp"

namespace teko {

struct AppsDeps {
  std::function<std::vector<InstalledApp>()> scan = scan_installed_apps;
  std::shared_ptr<FileDialog> dialog{};
  std::function<std::string()> documents = documents_folder;
};

class AppsServiceImpl final : public AppsService {
 public:
  explicit AppsServiceImpl(AppsDeps deps) : d_(std::move(deps)) {}
  CommandResult list_installed_apps() override;
  CommandResult pick_app_or_file(const Json& kind) override;

 private:
  AppsDeps d_;
};

}  // namespace teko
