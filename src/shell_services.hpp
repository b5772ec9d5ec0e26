#pragma once
// The services of the PC macros, plugins and updates subsystems as the shell reaches them: the hooks that
// start-up, the tray and the exit path call, and the command bodies the dispatcher hands over. The default
// implementations (shell_services.cpp) do nothing at start-up and answer "no disponible" for the command
// bodies, until each subsystem provides its own.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app.hpp"
#include "src/platform/facilities.hpp"
#include "src/services.hpp"

namespace teko {

inline constexpr const char* kUnavailable = "no disponible";
inline CommandResult unavailable() { return CommandError{kUnavailable}; }

using AppHandle = std::shared_ptr<App>;

// Process-wide flags, single atomic bytes.
struct ShellFlags {
  std::atomic<bool> quitting{false};
  std::atomic<bool> tray_notice_shown{false};
  std::atomic<bool> interface_busy{false};
  std::atomic<bool> install_requested{false};
};

// A JSON state object behind its own mutex: every change is a patch merged into it and emitted whole as
// `event`; the getter answers a copy.
class SharedState {
 public:
  SharedState(std::string event, Json initial) : event_(std::move(event)), value_(std::move(initial)) {}
  Json get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Merges `patch` and emits the whole object through `app` (when given); answers the new object.
  Json set(const Json& patch, App* app);

 private:
  std::string event_;
  mutable std::mutex mutex_;
  Json value_;
};

// What the shell shares with the services: the flags and the application updater's state.
struct ShellState {
  ShellFlags flags;
  SharedState updater{"updater:state", Json::object()};
};

// Macros on the PC: recorder, capture, hotkey, installed programs and the program/file picker.
class RecorderService {
 public:
  virtual ~RecorderService() = default;
  virtual MacroLineHooks macro_line_hooks() { return {}; }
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
  virtual CommandResult list_installed_apps() { return unavailable(); }
  virtual CommandResult pick_app_or_file(const std::string& /*kind*/) { return unavailable(); }
};

// The foreground watcher of automatic profile switching.
class ForegroundService {
 public:
  virtual ~ForegroundService() = default;
  // Starts the watcher unless one runs; true when one runs after the call.
  virtual bool start(AppHandle) { return false; }
  // Stops the running watcher, if any.
  virtual void stop() {}
  // The last foreground application record, or null.
  virtual Json current() { return nullptr; }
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
  virtual CommandResult open_folder() { return unavailable(); }
};

// Firmware, the application's update schedule, tip videos and backups.
class UpdatesService {
 public:
  virtual ~UpdatesService() = default;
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

// The device link while no implementation is registered: no device.
class NoDeviceSerial : public SerialService {
 public:
  void start(std::shared_ptr<App>, MacroLineHooks) override {}
  bool send(const std::string&) override { return false; }
  bool send_bytes(std::span<const std::uint8_t>) override { return false; }
  Json get_info() override { return nullptr; }
  std::string get_status() override { return "searching"; }
  bool reconnect() override { return true; }
  Json list_devices() override { return Json::array(); }
  bool select_device(const std::string&) override { return false; }
  bool refresh_mirror(const std::string&) override { return false; }
};

// The storage bodies the shell calls (autostart entry, configuration, filming-mode copies). Defaults are
// the core functions; tests replace single members.
struct StorageHooks {
  std::function<void()> fix_autostart_entry;
  std::function<bool()> autostart_get;
  std::function<bool(bool)> autostart_set;
  std::function<Json()> config_load;
};
StorageHooks default_storage_hooks();

// The services the shell starts and dispatches to; every member is set (defaults above).
struct Services {
  std::shared_ptr<SerialService> serial;
  std::shared_ptr<RecorderService> recorder;
  std::shared_ptr<ForegroundService> foreground;
  std::shared_ptr<PluginsService> plugins;
  std::shared_ptr<UpdatesService> updates;
  StorageHooks storage;
};
// The device link, recorder, foreground watcher, plugins and updates as far as they exist in this build.
// `main_window_exists` may be called from any thread.
Services default_services(std::function<bool()> main_window_exists = {});

}  // namespace teko
