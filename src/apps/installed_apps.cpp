/*
 * Builds the program list from the desktop's application entries. The scan filters entries by
 * visibility and name, copies what it needs out of GIO's objects, then hands the result over for
 * removal of repeated targets and sorting.
 */
#include "src/apps/installed_apps.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/collate.hpp"

namespace teko {

bool excluded_app_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kSkipped = {
      "uninstall", "desinstal", "readme", "read me", "léeme", "help",
      "ayuda", "website", "sitio web", "support", "licenc", "licens"};
  gchar* lower = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
  const std::string_view l = lower ? lower : "";
  bool skip = false;
  // Matches anywhere in the name, so "help" also drops "Helper", and "licenc" covers both
  // "licencia" and "licence".
  for (auto t : kSkipped) skip = skip || l.find(t) != std::string_view::npos;
  g_free(lower);
  return skip;
}

std::vector<InstalledApp> sorted_unique_apps(std::vector<InstalledApp> apps) {
  std::vector<InstalledApp> out;
  std::set<std::string> taken;
  // Runs before the sort, so among equal targets the earliest in input order stays, whatever its
  // name.
  for (auto& a : apps)
    if (taken.insert(a.target).second) out.push_back(std::move(a));
  std::stable_sort(out.begin(), out.end(),
                   [](const InstalledApp& a, const InstalledApp& b) { return compare_names_es(a.name, b.name) < 0; });
  return out;
}

std::vector<InstalledApp> scan_installed_apps() {
  std::vector<InstalledApp> found;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
    const char* name = g_app_info_get_name(info);
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info));
    if (!name || !*name || !file || !*file || excluded_app_name(name)) continue;
    InstalledApp app{name, file, {}};
    if (GIcon* icon = g_app_info_get_icon(info)) {
      // The returned text is ours to free and may be null, which leaves `icon` empty; the icon
      // itself still belongs to the entry.
      gchar* text = g_icon_to_string(icon);
      if (text) app.icon = text;
      g_free(text);
    }
    found.push_back(std::move(app));
  }
  // Frees the list and drops its reference on each entry; `name` and `file` pointed into those
  // entries, but `found` holds copies.
  g_list_free_full(all, g_object_unref);
  return sorted_unique_apps(std::move(found));
}

}  // namespace teko
