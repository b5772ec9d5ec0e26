#pragma once
// The programs installed for the user: the desktop's application entries (XDG data folders) that a menu
// would show, as {"name", "target", "icon"}, in Spanish order.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

struct InstalledApp {
  std::string name;    // the entry's localized Name
  std::string target;  // the entry's .desktop file
  std::string icon;    // the entry's icon as text, empty when none
  nlohmann::json to_json() const { return {{"name", name}, {"target", target}, {"icon", icon}}; }
};

// Whether a program name is one the list leaves out (uninstallers, read-me files, help, web sites,
// support and licences); the name is lower-cased with full Unicode case mapping.
bool excluded_app_name(std::string_view name);

// Sorts stably by `compare_names_es` and keeps the first entry of each target.
std::vector<InstalledApp> sorted_unique_apps(std::vector<InstalledApp> apps);

// Reads the application entries through GIO (which follows $XDG_DATA_HOME and $XDG_DATA_DIRS, lets a
// user's entry hide a system one of the same id, and knows which entries a menu shows).
std::vector<InstalledApp> scan_installed_apps();

}  // namespace teko
