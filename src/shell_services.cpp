#include "src/shell_services.hpp"

#include "core/autostart.hpp"
#include "core/config.hpp"

namespace teko {

StorageHooks default_storage_hooks() {
  StorageHooks h;
  h.fix_autostart_entry = [] { fix_autostart_entry(); };
  h.autostart_get = [] { return autostart_get(); };
  h.autostart_set = [](bool enabled) { return autostart_set(enabled); };
  h.config_load = [] { return config_load(); };
  return h;
}

Services default_services() {
  Services s;
  s.serial = std::make_shared<NoDeviceSerial>();
  s.recorder = std::make_shared<RecorderService>();
  s.foreground = std::make_shared<ForegroundService>();
  s.plugins = std::make_shared<PluginsService>();
  s.updates = std::make_shared<UpdatesService>();
  s.storage = default_storage_hooks();
  return s;
}

}  // namespace teko
