// The session bus, asked for once. The tray icon, its menu, the notifications, GIO and the toolkit each look for
// the bus on their own, and without one each attempt starts `dbus-launch` again. So the program asks once,
// before any of them: with a bus the connection is kept (GIO's users share it); without one the environment
// says so, and nothing in this process or its web processes tries again. Programs the user launches get the
// environment as it was.
#include <gio/gio.h>

#include <cstdlib>

#include "src/platform/linux_facilities.hpp"

namespace teko {

namespace {

constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kNoBus = "disabled:";
bool g_marked_absent = false;

}  // namespace

void settle_session_bus() {
  static bool settled = false;
  if (settled) return;
  settled = true;
  if (const char* address = std::getenv(kAddressVariable); address && *address) return;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) return;  // kept for the whole run: later callers get this connection
  if (err) g_error_free(err);
  ::setenv(kAddressVariable, kNoBus, 1);
  g_marked_absent = true;
}

bool session_bus_marked_absent() { return g_marked_absent; }

}  // namespace teko
