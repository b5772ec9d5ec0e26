// The program: the Linux facilities, the services of this build and the shell's start-up.
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cstdio>
#include <iostream>

#include <X11/Xlib.h>

#include "src/main.hpp"
#include "src/platform/linux_facilities.hpp"

int main(int argc, char** argv) {
  using namespace teko;
  // Macro players and the input hooks use Xlib from their own threads.
  XInitThreads();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  UnixSingleInstance single;
  GtkEventLoop loop;
  WebKitWindowHost window(loop);
  AppIndicatorTray tray;
  LibnotifyNotifier notifier;
  GtkDialogs dialogs(loop);
  SystemClipboard clipboard;
  X11Desktop desktop;
  ThreadPool pool;
  ExecutableUpdater updater;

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

  std::shared_ptr<Shell> shell;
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
  int code = app_main(args, fx, default_services([&window] { return window.exists(); }), build_app_context, &shell);
  std::fflush(stdout);
  std::fflush(stderr);
  if (shell && shell->restart_requested()) {
    // After an installed update: the new program takes this process's place.
    ::execv("/proc/self/exe", argv);
    std::cerr << "[actualizar] no se pudo reiniciar\n";
  }
  // Threads of the services are never joined: end without running destructors under them.
  std::_Exit(code);
}
