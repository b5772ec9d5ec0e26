#include "src/platform/launcher.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace teko {

namespace {

std::string take_error(GError* err, const char* fallback) {
  if (!err) return fallback;
  std::string text = err->message ? err->message : fallback;
  g_error_free(err);
  return text;
}

}  // namespace

Result<> GioLauncher::open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  return Failure{take_error(err, "sin programa para abrirlo")};
}

Result<> GioLauncher::launch_desktop_entry(const std::string& file_or_id) {
  GDesktopAppInfo* info = file_or_id.find('/') != std::string::npos
                              ? g_desktop_app_info_new_from_filename(file_or_id.c_str())
                              : g_desktop_app_info_new(file_or_id.c_str());
  if (!info) return Failure{"no es una entrada de aplicación válida"};
  GError* err = nullptr;
  const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err);
  g_object_unref(info);
  if (ok) return {};
  return Failure{take_error(err, "no se pudo lanzar")};
}

Result<> GioLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return Failure{"sin programa"};
  std::vector<gchar*> args;
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; stdin is /dev/null.
  if (g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err))
    return {};
  return Failure{take_error(err, "no se pudo arrancar")};
}

}  // namespace teko
