#include "src/shell_services.hpp"

#include "core/autostart.hpp"
#include "core/config.hpp"
#include "src/sequences/environment.hpp"
#include "src/sequences/trigger.hpp"
#include "src/serial/serial_service.hpp"

namespace teko {

StorageHooks default_storage_hooks() {
  StorageHooks h;
  h.fix_autostart_entry = [] { fix_autostart_entry(); };
  h.autostart_get = [] { return autostart_get(); };
  h.autostart_set = [](bool enabled) { return autostart_set(enabled); };
  h.config_load = [] { return config_load(); };
  return h;
}

namespace {

// The PC macros as far as they exist: device lines run the user's macros; at exit every running sequence
// is told to stop. The recorder itself is not part of this build yet.
class PcMacros : public RecorderService {
 public:
  MacroLineHooks macro_line_hooks() override { return teko::macro_line_hooks(); }
  void shutdown() override { sequence_abort_flag() = true; }
};

}  // namespace

Services default_services(std::function<bool()> main_window_exists) {
  Services s;
  DeviceLinkOptions link;
  link.main_window_exists = std::move(main_window_exists);
  s.serial = make_serial_service(std::move(link));
  s.recorder = std::make_shared<PcMacros>();
  s.foreground = std::make_shared<ForegroundService>();
  s.plugins = std::make_shared<PluginsService>();
  s.updates = std::make_shared<UpdatesService>();
  s.storage = default_storage_hooks();
  return s;
}

}  // namespace teko
