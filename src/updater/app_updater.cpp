/*
 * Takes an application update from check to restart and publishes each stage through the shared
 * state object. A run prepares the facility, checks, downloads, waits until nothing blocks the
 * install, then installs and restarts. The schedule repeats guarded runs, and an atomic flag keeps
 * those from overlapping. The functions answer the state as JSON, so a failure shows up as an
 * "error" status.
 */
#include "src/updater/app_updater.hpp"

namespace teko {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json AppUpdater::run_update_guarded(App* app) {
  // The exchange tests and sets in one step, so of two simultaneous callers only one sees false
  // and runs.
  if (update_running_.exchange(true)) return state_get();
  Json result = run_app_update(app);
  update_running_.store(false);
  return result;
}

// The install loop asks again every 3 s without a limit, so a capture that lasts 7 s delays the
// install to the check at 9 s. An install request overrides only the busy interface; firmware and
// recorder activity still block.
const char* AppUpdater::gate_blocker() const {
  if (d_.flags->interface_busy.load() && !d_.flags->install_requested.load()) return "interfaz ocupada";
  if (d_.firmware_busy && d_.firmware_busy()) return "firmware";
  if (d_.recorder && !d_.recorder->quick_recorder_idle()) return "grabación rápida";
  if (d_.recorder && d_.recorder->capture_active()) return "captura";
  if (d_.recorder && d_.recorder->playback_active()) return "reproducción";
  return nullptr;
}

Json AppUpdater::run_app_update(App* app) {
  Json st = state_set({{"status", "checking"}, {"error", nullptr}}, app);
  auto check_failed = [&](const std::string& why) {
    return state_set({{"status", "error"},
                      {"error", "No se pudo comprobar si hay versión nueva: " + why + "."}},
                     app);
  };
  if (auto built = d_.facility->build(d_.settings, d_.version); !built) return check_failed(built.error());
  auto found = d_.facility->check();
  if (!found) return check_failed(found.error());
  if (!found.value()) return state_set({{"status", "idle"}, {"newVersion", nullptr}, {"percent", 0}}, app);

  const AppUpdateFound update = *found.value();
  const std::string v = update.version;
  state_set({{"status", "downloading"}, {"newVersion", v}, {"percent", 0}, {"error", nullptr}}, app);
  std::uint64_t total = 0;
  auto bytes = d_.facility->download(update, [&](std::size_t chunk, std::optional<std::uint64_t> length) {
    total += chunk;
    // With 512 of 2048 bytes received this gives 25. Without a known length the percentage stays
    // at 0 until the download ends.
    if (length && *length > 0) state_set({{"percent", total * 100 / *length}}, app);
  });
  if (!bytes)
    return state_set({{"status", "error"}, {"error", "No se pudo descargar la versión " + v + ": " + bytes.error()}}, app);
  state_set({{"status", "downloaded"}, {"percent", 100}}, app);

  // From the gate's opening to the restart no firmware update may start: the firmware updater is taken
  // at the opening, and a firmware update or check that began after the gate looked waits the run again.
  while (gate_blocker() || (d_.claim_firmware && !d_.claim_firmware())) d_.sleep(3s);
  // The request is used up once the gate opens, so a later update waits for a busy interface
  // again.
  d_.flags->install_requested.store(false);

  if (auto installed = d_.facility->install_bytes(bytes.value()); !installed) {
    // Given back only on failure; after a successful install the claim is held through the
    // restart.
    if (d_.release_firmware) d_.release_firmware();
    return state_set({{"status", "error"}, {"error", "No se pudo instalar la versión " + v + ": " + installed.error()}}, app);
  }
  d_.facility->restart();
  return state_get();
}

void AppUpdater::run_update_schedule(App* app) {
  d_.sleep(5s);
  while (true) {
    run_update_guarded(app);
    d_.sleep(21600s);
  }
}

void AppUpdater::before_exit() {
  if (d_.recorder) d_.recorder->shutdown();
}

}  // namespace teko
