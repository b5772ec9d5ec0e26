/*
 * Starts other programs through GLib and reports each outcome as a Result. When the session bus is
 * marked absent, all three ways of launching remove DBUS_SESSION_BUS_ADDRESS from the child's
 * environment only, leaving this process's own untouched. GLib's errors are turned into text by
 * take_error(), with a fixed message when there is none.
 */
#include "src/platform/launcher.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "src/platform/linux_facilities.hpp"

namespace teko {

namespace {

// Takes ownership of the error and frees it, so the text is copied first and the caller must not
// use the pointer again.
std::string take_error(GError* err, const char* fallback) {
  if (!err) return fallback;
  std::string text = err->message ? err->message : fallback;
  g_error_free(err);
  return text;
}

// Programs get the environment without the mark of a missing session bus (see session_bus.cpp).
GAppLaunchContext* launch_context() {
  // A null context is valid for GIO and means the child simply inherits the environment.
  if (!session_bus_marked_absent()) return nullptr;
  GAppLaunchContext* ctx = g_app_launch_context_new();
  g_app_launch_context_unsetenv(ctx, "DBUS_SESSION_BUS_ADDRESS");
  return ctx;
}

}  // namespace

Result<> GioLauncher::open_uri(const std::string& uri) {
  GError* err = nullptr;
  GAppLaunchContext* ctx = launch_context();
  const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err);
  if (ctx) g_object_unref(ctx);
  if (ok) return {};
  return Failure{take_error(err, "sin programa para abrirlo")};
}

Result<> GioLauncher::launch_desktop_entry(const std::string& file_or_id) {
  // A slash marks a path to the entry's file; without one, as in "app.desktop", the name is looked
  // up among the installed applications.
  GDesktopAppInfo* info = file_or_id.find('/') != std::string::npos
                              ? g_desktop_app_info_new_from_filename(file_or_id.c_str())
                              : g_desktop_app_info_new(file_or_id.c_str());
  if (!info) return Failure{"no es una entrada de aplicación válida"};
  GError* err = nullptr;
  GAppLaunchContext* ctx = launch_context();
  const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, ctx, &err);
  if (ctx) g_object_unref(ctx);
  g_object_unref(info);
  if (ok) return {};
  return Failure{take_error(err, "no se pudo lanzar")};
}

Result<> GioLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return Failure{"sin programa"};
  std::vector<gchar*> args;
  // The pointers borrow argv's strings, which outlive the call; the null added after the loop is
  // how GLib finds the end.
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GError* err = nullptr;
  // g_get_environ() returns a copy, which g_environ_unsetenv() consumes and hands back, so one
  // g_strfreev() frees it. Null makes the child inherit the environment, and g_strfreev() accepts
  // it.
  gchar** env = session_bus_marked_absent() ? g_environ_unsetenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS") : nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; stdin is /dev/null.
  const bool ok = g_spawn_async(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err);
  g_strfreev(env);
  if (ok) return {};
  return Failure{take_error(err, "no se pudo arrancar")};
}

}  // namespace teko
