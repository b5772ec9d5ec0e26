// The program's composition root: the one place where every Linux implementation and every service is
// chosen and built, once, and handed down. Nothing below builds its own: the shell (src/main.cpp) gets the
// facilities and the services, the device link its ports and clock, the macro player its desktop. Tests
// build the same objects from fakes (tests/cpp/support/).
//
// To add a service: declare its interface in src/contracts/services.hpp (the base class answers "no
// disponible" until it exists), write the implementation in a file of its own, build it below in "3. The
// services" from the facilities it needs, and put it in its member of `Services`. A Linux facility it needs
// goes in src/platform/ and is built in "1." or "2.".
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "src/apps/apps_service.hpp"
#include "src/backup/updates_service.hpp"
#include "src/main.hpp"
#include "src/foreground/foreground.hpp"
#include "src/platform/foreground_rect.hpp"
#include "src/platform/gtk_file_dialog.hpp"
#include "src/platform/http_client.hpp"
#include "src/platform/launcher.hpp"
#include "src/platform/linux_facilities.hpp"
#include "src/platform/linux_recorder.hpp"
#include "src/platform/serial_port.hpp"
#include "src/platform/x11_clipboard.hpp"
#include "src/platform/x11_foreground.hpp"
#include "src/platform/x11_input.hpp"
#include "src/plugins/plugins_service.hpp"
#include "src/sequences/environment.hpp"
#include "src/sequences/trigger.hpp"
#include "src/serial/serial_service.hpp"
#include "src/tips/tips_fetch.hpp"
#include "src/firmware/firmware_linux.hpp"
#include "src/platform/web_client.hpp"
#include "src/updater/linux_updater.hpp"
#include "src/updater/updates_service.hpp"

// Last: Xlib's macros (Bool, Status, ...) would clash with names above.
#include <X11/Xlib.h>

namespace teko {
namespace {

}  // namespace
}  // namespace teko

int main(int argc, char** argv) {
  using namespace teko;
  // Macro players and the input hooks use Xlib from their own threads.
  XInitThreads();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // ---- 1. The shell's facilities: the desktop as the shell sees it.
  UnixSingleInstance single;
  GtkEventLoop loop;
  WebKitWindowHost window(loop);
  AppIndicatorTray tray;
  LibnotifyNotifier notifier;
  GtkDialogs dialogs(loop);
  SystemClipboard clipboard;
  X11Desktop desktop;
  ThreadPool pool;
  auto http = make_web_client();
  LinuxUpdaterOptions update_options;
  update_options.http = http;
  update_options.test_key = test_update_key_from_env();
  LinuxUpdater updater(std::move(update_options));

  Facilities fx;
  fx.single_instance = &single;
  fx.loop = &loop;
  fx.window = &window;
  fx.tray = &tray;
  fx.notifier = &notifier;
  fx.dialogs = &dialogs;
  fx.clipboard = &clipboard;
  fx.desktop = &desktop;
  fx.tasks = &pool;
  fx.updater = &updater;

  // ---- 2. The macro player's desktop. Set once at exit (the recorder's shutdown): every sequence stops.
  static std::atomic<bool> sequence_abort{false};
  auto launcher = std::make_shared<GioLauncher>();
  // The plugins: their requests over libcurl, packages picked in the file chooser, the folder opened with
  // the desktop's file manager. Plugin steps of macros reach them through the player's environment.
  PluginsDeps plugin_deps = default_plugins_deps();
  plugin_deps.http = std::make_shared<CurlHttpClient>();
  plugin_deps.pick_file = [&dialogs](const std::string& title, const std::vector<FileFilter>& filters) {
    return dialogs.open_file(title, filters);
  };
  plugin_deps.open_uri = [launcher](const std::string& uri) { return launcher->open_uri(uri); };
  auto plugins = std::make_shared<PluginsServiceImpl>(std::move(plugin_deps));

  SequenceEnv sequences;
  sequences.input = std::make_shared<X11InputInjector>();
  sequences.foreground = std::make_shared<X11ForegroundWindow>();
  sequences.clipboard = std::make_shared<X11ClipboardText>();
  sequences.launcher = launcher;
  sequences.clock = std::make_shared<SteadyPlayerClock>();
  sequences.plugins = plugins;
  // The recorder: recording keys and playback, quick recordings, the editor's capture, the hotkey.
  auto recorder = make_linux_recorder(&sequence_abort);
  sequences.recording = recorder;
  sequences.diag = stderr_line;
  sequences.start_thread = start_detached_thread;
  sequences.abort = &sequence_abort;
  auto sequence_env = std::make_shared<const SequenceEnv>(std::move(sequences));
  recorder->set_sequences(sequence_env);

  // ---- 3. The services.
  Services services;
  services.macro_lines = macro_line_hooks(sequence_env);
  // The device link's scans tell the firmware updater whether the wheel's bootloader is there; the updater
  // is built after the link (it sends through it).
  auto firmware_ports = std::make_shared<std::weak_ptr<FirmwareUpdatesService>>();
  {
    DeviceLinkOptions link;
    link.system = make_linux_serial_system();
    link.clock = steady_serial_clock();
    // "GAME:OPEN" shows the window unless it is there to see: a window still handing over its page's save
    // after a hide counts as gone.
    link.main_window_exists = [&window] { return window.exists() && !window.closing(); };
    link.udev_rule = udev_rule_path();
    link.on_listing = [firmware_ports](const std::vector<ListedPort>& listed) {
      if (auto f = firmware_ports->lock()) f->firmware().note_ports(port_listings(listed));
    };
    services.serial = make_serial_service(std::move(link));
  }
  services.recorder = recorder;
  services.foreground = std::make_shared<ForegroundWatcher>(
      ForegroundOptions{.source = std::make_shared<X11ForegroundSource>()});
  services.apps = std::make_shared<AppsServiceImpl>(AppsDeps{.dialog = std::make_shared<GtkFileDialog>(loop)});
  services.plugins = plugins;
  {
    // Firmware and application updates, with the backups and the tip videos around them.
    auto serial = services.serial;
    FirmwareSystem firmware_system = linux_firmware_system(http, serial, make_linux_serial_system());
    firmware_system.inhibitor = std::make_shared<LogindInhibitor>();
    auto firmware = std::make_shared<FirmwareUpdatesService>(std::move(firmware_system));
    *firmware_ports = firmware;
    services.updates = with_backups_and_tips(firmware, {.dialogs = &dialogs, .tips_fetch = tips_fetch_over(http)});
  }
  services.storage = core_storage_hooks();

  // ---- 4. The shell.
  std::shared_ptr<Shell> shell;
  // An installed update ends the program through the shell's exit path, then starts the new file below.
  updater.set_restart([&shell, &loop] {
    loop.post([&shell] {
      if (shell) shell->request_exit(0, /*restart=*/true);
    });
  });
  window.set_view_request([&shell] {
    if (shell) shell->show_main_window_now();
  });
  // Under automation only: SIGUSR2 sends the current application-update state to the page again, so a
  // test can see an event travel from the backend to the interface. Nothing changes.
  if (const char* a = std::getenv("TEKO_AUTOMATION"); a && std::strcmp(a, "1") == 0) {
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer p) -> gboolean {
          auto& s = *static_cast<std::shared_ptr<Shell>*>(p);
          if (s) s->emit("updater:state", s->state().updater.get());
          return G_SOURCE_CONTINUE;
        },
        &shell);
  }
  int code = app_main(args, fx, std::move(services), build_app_context, &shell);
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell && shell->restart_requested()) {
    // After an installed update: the new file takes this process's place with the same arguments, once
    // the instance socket is released.
    single.release();
    ::execv(updater.target().c_str(), argv);
    std::cerr << "[actualizar] no se pudo reiniciar: " << std::strerror(errno) << "\n";
  }
  // Threads of the services are never joined: end without running destructors under them.
  std::_Exit(code);
}
