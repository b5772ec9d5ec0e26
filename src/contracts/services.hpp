#pragma once
// The services of the program as the shell reaches them: the hooks that start-up, the tray and the exit
// path call, and the command bodies the dispatcher hands over. Each service is an interface here; the
// program builds its implementations once, in src/main_entry.cpp, and hands them to the shell in
// `Services`. A service not built yet keeps the base class: it does nothing at start-up and its command
// bodies answer "no disponible".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "src/contracts/app.hpp"
#include "src/contracts/facilities.hpp"

namespace teko {

inline constexpr const char* kUnavailable = "no disponible";
inline CommandResult unavailable() { return CommandError{kUnavailable}; }

using AppHandle = std::shared_ptr<App>;

// The PC macros as the device link reaches them. Both return at once.
struct MacroLineHooks {
  // Every line of every open port; `keyboard` is the sending keyboard's serial number when that device is
  // not the active one.
  std::function<void(AppHandle, const std::string& line, std::optional<std::string> keyboard)> on_macro_line;
  // Every line of the active device, before it is emitted as "serial:data".
  std::function<void(const std::string& line)> on_key_release_line;
};

// The device link: start-up and the serial_* command bodies.
class SerialService {
 public:
  virtual ~SerialService() = default;
  // Registers the shared port table and starts the search thread; device lines go to `hooks`.
  virtual void start(AppHandle app, MacroLineHooks hooks) = 0;
  virtual bool send(const std::string& cmd) = 0;
  virtual bool send_bytes(std::span<const std::uint8_t> bytes) = 0;
  virtual nlohmann::json get_info() = 0;  // information object or null
  virtual std::string get_status() = 0;   // "connected" or "searching"
  virtual bool reconnect() = 0;
  virtual nlohmann::json list_devices() = 0;
  virtual bool select_device(const std::string& port) = 0;
  virtual bool refresh_mirror(const std::string& port) = 0;
  // Queues `cmd` for the device on `port` only while that port still holds the device with USB serial `serial`
  // (the port's name when it has none), identified: false otherwise, and nothing is sent to any other device.
  virtual bool send_to(const std::string& /*port*/, const std::string& /*serial*/, const std::string& /*cmd*/) {
    return false;
  }
};

// Macros on the PC: recorder, capture and hotkey.
class RecorderService {
 public:
  virtual ~RecorderService() = default;
  virtual void store_app_handle(AppHandle) {}
  // Starts the global hotkey thread; may wait up to 2 s for it.
  virtual void start_hotkey_thread(AppHandle) {}
  // Exit path: aborts sequences, stops playback, drops the capture, ends the hook thread.
  virtual void shutdown() {}
  virtual void request_session_stop(bool /*silent*/) {}
  // The tray's "parar": stops a quick recording or an editor capture; whether something was active.
  virtual bool finish_recording(AppHandle) { return false; }
  // Exchanges the editor-capture flag with false; answers the old value.
  virtual bool take_editor_capture_flag() { return false; }
  virtual void stop_capture() {}

  virtual CommandResult status() { return unavailable(); }
  virtual CommandResult set_hotkey(const Json& /*atajo*/) { return unavailable(); }
  virtual CommandResult capture_start(AppHandle, const Json& /*opts*/) { return unavailable(); }
  virtual CommandResult capture_peek(const Json& /*opts*/) { return unavailable(); }
  virtual CommandResult capture_stop(const Json& /*opts*/) { return unavailable(); }
  virtual CommandResult toggle(AppHandle, const Json& /*id*/) { return unavailable(); }
  virtual CommandResult finish(AppHandle) { return unavailable(); }

  // What the application updater asks before it installs: the quick recorder is idle, no input capture
  // exists, no recording is playing.
  virtual bool quick_recorder_idle() { return true; }
  virtual bool capture_active() { return false; }
  virtual bool playback_active() { return false; }
};

// The foreground watcher of automatic profile switching.
class ForegroundService {
 public:
  virtual ~ForegroundService() = default;
  // Whether this desktop lets a watcher follow the window in front.
  virtual bool available() { return false; }
  // Starts the watcher unless one runs; true when one runs after the call.
  virtual bool start(AppHandle) { return false; }
  // Stops the running watcher, if any.
  virtual void stop() {}
  // The last foreground application record, or null.
  virtual Json current() { return nullptr; }
};

// The installed programs and the program or file picker of the actions that open something. Both bodies
// run on the blocking pool.
class AppsService {
 public:
  virtual ~AppsService() = default;
  virtual CommandResult list_installed_apps() { return unavailable(); }
  // `kind`: "file" for a file, anything else (also null) for a program.
  virtual CommandResult pick_app_or_file(const Json& /*kind*/) { return unavailable(); }
};

class PluginsService {
 public:
  virtual ~PluginsService() = default;
  // Scans the plugins folder, registers the registry and starts the coalescer.
  virtual void start(AppHandle) {}
  virtual CommandResult list(AppHandle) { return unavailable(); }
  virtual CommandResult install() { return unavailable(); }
  virtual CommandResult uninstall(const std::string&) { return unavailable(); }
  virtual CommandResult set_enabled(const std::string&, bool) { return unavailable(); }
  virtual CommandResult get_settings(const std::string&) { return unavailable(); }
  virtual CommandResult set_settings(const std::string&, const Json&) { return unavailable(); }
  virtual CommandResult test(const std::string&, const Json&) { return unavailable(); }
  virtual CommandResult read(const std::string&, const Json&) { return unavailable(); }
  // A read that answers later through `done` (once, from any thread), off the shared blocking pool. A caller
  // that gave a non-null ticket may withdraw it with `cancel_reads`.
  virtual void read_later(const std::string& id, const Json& op, const Json& /*ticket*/,
                          std::function<void(CommandResult)> done) {
    done(read(id, op));
  }
  // Withdraws the reads of the given tickets (an array, or one ticket): each is answered {"ok": false} at
  // once, and a read nobody waits for any more stops. Answers how many were withdrawn.
  virtual CommandResult cancel_reads(const Json&) { return Json(0); }
  virtual CommandResult open_folder() { return unavailable(); }
};

// Firmware, the application's update schedule, tip videos and backups.
struct ShellState;
class UpdatesService {
 public:
  virtual ~UpdatesService() = default;
  // Before the setup step: what the application updater shares with the shell.
  virtual void attach(ShellState&, UpdaterFacility*, std::shared_ptr<RecorderService>, const UpdaterSettings&,
                      const std::string& /*running_version*/) {}
  // Whether a firmware update is under way ("downloading", "bootsel" or "flashing").
  virtual bool is_firmware_busy() { return false; }
  // The exit's gate on device writes (a wheel's flash from its erase to its end, the copy onto the keyboard's
  // drive): from this call on no write starts. Answers true when none is under way; otherwise false, and
  // `ended` runs once the last one has ended, on the thread that wrote.
  virtual bool close_device_writes(std::function<void()> /*ended*/) { return true; }
  virtual void firmware_state_new(AppHandle) {}
  // Starts the periodic update check (first 5 s after start, then every 21,600 s); returns at once.
  virtual void run_update_schedule(AppHandle) {}
  // One guarded update check; runs on the blocking pool.
  virtual void run_update_check_task(AppHandle) {}
  // Runs once at start-up on a thread of its own.
  virtual void sync_tips_videos(AppHandle) {}

  virtual CommandResult firmware_get() { return unavailable(); }
  virtual CommandResult firmware_cancel() { return unavailable(); }
  virtual CommandResult firmware_check(const Json&) { return unavailable(); }
  virtual CommandResult firmware_update(const Json&) { return unavailable(); }
  virtual CommandResult tips_sync() { return unavailable(); }
  virtual CommandResult tips_video_src(const std::string&) { return unavailable(); }
  virtual CommandResult backup_save(const Json&) { return unavailable(); }
  virtual CommandResult backup_load() { return unavailable(); }
};

// The storage bodies the shell calls (autostart entry, configuration). The program uses the core
// functions; tests replace single members.
struct StorageHooks {
  std::function<void()> fix_autostart_entry;
  std::function<bool()> autostart_get;
  std::function<bool(bool)> autostart_set;
  std::function<Json()> config_load;
  // Sets aside, once at start, what stands where the configuration's saves write their temporary files.
  std::function<void()> tidy_data_folder;
};

// Everything the shell starts and dispatches to; every member is set.
struct Services {
  std::shared_ptr<SerialService> serial;
  MacroLineHooks macro_lines;  // what the device link hands device lines to
  std::shared_ptr<RecorderService> recorder;
  std::shared_ptr<ForegroundService> foreground;
  std::shared_ptr<AppsService> apps = std::make_shared<AppsService>();
  std::shared_ptr<PluginsService> plugins;
  std::shared_ptr<UpdatesService> updates;
  StorageHooks storage;
};

}  // namespace teko
