/*
 * Answers the app commands as JSON through the functions and dialog held in `d_`.
 */
#include "src/apps/apps_service.hpp"

namespace teko {

CommandResult AppsServiceImpl::list_installed_apps() {
  Json out = Json::array();
  for (const auto& app : d_.scan()) out.push_back(app.to_json());
  return out;
}

CommandResult AppsServiceImpl::pick_app_or_file(const Json& kind) {
  // With no dialog set, the request answers as canceled.
  if (!d_.dialog) return Json{{"ok", false}, {"canceled", true}};
  return dialog_pick_app_or_file(*d_.dialog, kind, d_.documents ? d_.documents() : std::string());
}

}  // namespace teko
