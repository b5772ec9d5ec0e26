// Shutdown and sleep held back through logind: Manager.Inhibit answers a descriptor, and the lock lasts until
// it is closed. The call goes over a connection of its own (the shared system-bus connection would end the
// process if the bus went away), which is closed again once the descriptor is here: logind follows the
// descriptor, not the connection.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <iostream>

#include "src/platform/linux_facilities.hpp"

namespace teko {

namespace {

class LogindLock : public ShutdownInhibitor::Lock {
 public:
  explicit LogindLock(int fd) : fd_(fd) {}
  ~LogindLock() override { ::close(fd_); }

 private:
  int fd_;
};

constexpr int kCallTimeoutMs = 5000;

}  // namespace

std::unique_ptr<ShutdownInhibitor::Lock> LogindInhibitor::take(const std::string& why) {
  GError* err = nullptr;
  auto skipped = [&err](const char* what) -> std::unique_ptr<Lock> {
    std::cerr << "[firmware] sin logind, no se retienen el apagado ni la suspensión durante la grabación: "
              << (err ? err->message : what) << std::endl;
    if (err) g_error_free(err);
    return nullptr;
  };
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!address) return skipped("no hay bus del sistema");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!bus) return skipped("no se pudo conectar al bus del sistema");
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "shutdown:sleep", "Teko", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds) fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate of ours; the list closes its own
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (fd < 0) return skipped("logind no ha dado el cerrojo");
  return std::make_unique<LogindLock>(fd);
}

}  // namespace teko
