// The program: the Linux facilities, the services of this build and the shell's start-up.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "src/main.hpp"
#include "src/platform/linux_facilities.hpp"

int main(int argc, char** argv) {
  using namespace teko;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  UnixSingleInstance single;
  GtkEventLoop loop;
  WebKitWindowHost window(loop);
  AppIndicatorTray tray;
  LibnotifyNotifier notifier;
  GtkDialogs dialogs(loop);
  SystemClipboard clipboard(loop);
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
  int code = app_main(args, fx, default_services(), build_app_context, &shell);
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
