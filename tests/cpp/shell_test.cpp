// Start-up order, the setup step, the second launch, close and exit requests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/fake_facilities.hpp"

namespace teko {
namespace {

using testing::ShellRig;

std::vector<std::string> without(const std::vector<std::string>& v, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : v)
    if (!e.starts_with(prefix)) out.push_back(e);
  return out;
}

TEST(Shell, HiddenFlagIsOneWholeCaseSensitiveArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{}, false},
      {{"--hidden"}, true},
      {{"--foo", "x", "--hidden"}, true},
      {{"--Hidden"}, false},
      {{"--hidden=1"}, false},
      {{"-hidden"}, false},
      {{" --hidden"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_hidden_flag(c.args), c.hidden) << ::testing::PrintToString(c.args);
}

TEST(Shell, SetupRunsItsStepsInOrder) {
  ShellRig rig;
  rig.config = {{"autoProfile", {{"enabled", true}}}};
  auto shell = rig.make_shell();
  ASSERT_TRUE(shell->setup_app(false).ok());
  // The tips sync runs on a thread of its own: it appears when that thread runs.
  EXPECT_EQ(rig.log.index("updates.sync_tips_videos"), -1);
  rig.tasks.run_all();
  std::vector<std::string> expected = {
      "serial.start",
      "config_load",
      "foreground.start",
      "updates.firmware_state_new",
      "updates.run_update_schedule",
      "plugins.start",
      "tray.create:principal",
      "recorder.store_app_handle",
      "recorder.start_hotkey_thread",
      "window.create",
      "window.maximize",
      "window.show",
      "window.focus",
      "autostart.fix",
      "updates.sync_tips_videos",
  };
  EXPECT_EQ(rig.log.entries(), expected);
  EXPECT_EQ(shell->state().updater.get(),
            (Json{{"status", "idle"}, {"version", "1.2.5"}, {"newVersion", nullptr}, {"percent", 0}, {"error", nullptr}}));
  EXPECT_TRUE(shell->state().updater.get()["percent"].is_number_integer());
}

TEST(Shell, ForegroundWatcherStartsOnlyForTheJsonValueTrue) {
  struct Case {
    Json config;
    bool starts;
  } cases[] = {
      {{{"autoProfile", {{"enabled", true}}}}, true},
      {{{"autoProfile", {{"enabled", "true"}}}}, false},
      {{{"autoProfile", {{"enabled", 1}}}}, false},
      {{{"autoProfile", {{"enabled", false}}}}, false},
      {{{"autoProfile", Json::object()}}, false},
      {{{"autoProfile", true}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) {
    ShellRig rig;
    rig.config = c.config;
    ASSERT_NE(rig.started_shell(), nullptr);
    EXPECT_EQ(rig.foreground->starts, c.starts ? 1 : 0) << c.config.dump();
  }
}

TEST(Shell, HiddenStartCreatesNoWindowUntilAsked) {
  ShellRig rig;
  auto shell = rig.started_shell(/*hidden=*/true);
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(rig.window.creates, 0);
  EXPECT_FALSE(rig.window.exists());
  EXPECT_EQ(rig.log.index("autostart.fix") > rig.log.index("recorder.start_hotkey_thread"), true);
  // The tray's "abrir" brings it up, maximised.
  rig.tray.on_menu("abrir");
  EXPECT_EQ(rig.window.creates, 1);
  EXPECT_TRUE(rig.window.visible);
  EXPECT_TRUE(rig.window.maximized);
  EXPECT_FALSE(rig.window.config->visible);  // created hidden, then shown
}

TEST(Shell, TrayFailureStopsStartUpWithTheMessageAndSkipsLaterSteps) {
  ShellRig rig;
  rig.tray.create_error = "no hay bandeja";
  ::testing::internal::CaptureStderr();
  int code = app_main({}, rig.facilities(), rig.services(), build_app_context);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(code, 0);
  EXPECT_NE(err.find("no se pudo arrancar la ventana de DaluGUI: no hay bandeja"), std::string::npos) << err;
  EXPECT_EQ(rig.log.index("recorder.store_app_handle"), -1);
  EXPECT_EQ(rig.log.index("recorder.start_hotkey_thread"), -1);
  EXPECT_EQ(rig.log.index("window.create"), -1);
  EXPECT_EQ(rig.log.index("autostart.fix"), -1);
  EXPECT_EQ(rig.log.index("loop.run"), -1);
  EXPECT_NE(rig.log.index("plugins.start"), -1);
}

TEST(Shell, AppMainRegistersFacilitiesInOrderThenRunsUntilSalir) {
  ShellRig rig;
  rig.loop.script = [&] { rig.tray.on_menu("salir"); };
  int code = app_main({"--hidden"}, rig.facilities(), rig.services(), build_app_context);
  EXPECT_EQ(code, 0);
  auto log = without(rig.log.entries(), "updates.sync");
  std::vector<std::string> head(log.begin(), log.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"single_instance", "dialogs.init", "notifier.init", "clipboard.init",
                                            "updater.init", "loop.init"}));
  EXPECT_EQ(rig.single.given_args, (std::vector<std::string>{"--hidden"}));
  // The window's shared parts are prepared after the setup step, before the loop runs.
  EXPECT_GT(rig.log.index("window.prepare"), rig.log.index("autostart.fix"));
  EXPECT_LT(rig.log.index("window.prepare"), rig.log.index("loop.run"));
  EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
  EXPECT_EQ(rig.log.count("loop.quit"), 1);
  // Hidden: no window ever existed.
  EXPECT_EQ(rig.window.creates, 0);
}

TEST(Shell, TerminateSignalTakesTheQuitPath) {
  ShellRig rig;
  rig.loop.script = [&] { rig.loop.terminate_handler(); };
  int code = app_main({}, rig.facilities(), rig.services(), build_app_context);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
}

// A quit while a device is written (a signal, or the tray's "salir"): the program runs on, a repeated request and
// the window's end change nothing, no new write may start, and the exit goes on once the write has ended.
TEST(Shell, AnExitWaitsForTheDeviceWriteUnderWay) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal);
    ShellRig rig;
    rig.updates->writing = true;
    std::string err;
    rig.loop.script = [&] {
      ::testing::internal::CaptureStderr();
      if (by_signal)
        rig.loop.terminate_handler();
      else
        rig.tray.on_menu("salir");
      rig.loop.terminate_handler();
      err = ::testing::internal::GetCapturedStderr();
      rig.loop.drain();
      EXPECT_EQ(rig.updates->writes_closed, 1);
      EXPECT_FALSE(rig.loop.quit_code.has_value());
      EXPECT_EQ(rig.recorder->shutdowns.load(), 0);
      EXPECT_TRUE(rig.window.exists());
      // The window closed meanwhile ("quitting" lets it go): still nothing ends.
      rig.window.request_close();
      EXPECT_FALSE(rig.window.exists());
      rig.loop.drain();
      EXPECT_FALSE(rig.loop.quit_code.has_value());
      EXPECT_EQ(rig.recorder->shutdowns.load(), 0);
      // The write ends on the updater's thread; the exit goes on on the main loop.
      std::thread([&] { rig.updates->end_write(); }).join();
      EXPECT_FALSE(rig.loop.quit_code.has_value());
    };
    EXPECT_EQ(app_main({}, rig.facilities(), rig.services(), build_app_context), 0);
    EXPECT_EQ(err, "[salida] se espera a que termine la grabación del firmware\n");
    EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
    EXPECT_EQ(rig.log.count("loop.quit"), 1);
  }
}

// With no write under way the exit closes writes to new ones and goes on at once.
TEST(Shell, AnExitWithNoDeviceWriteClosesWritesAndEndsAtOnce) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.tray.on_menu("salir");
  EXPECT_EQ(rig.updates->writes_closed, 1);
  ASSERT_TRUE(rig.loop.quit_code.has_value());
  EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
}

// The display gone: nothing can go back to the loop, so the last words block until the write has ended.
TEST(Shell, ALostDisplayWaitsForTheDeviceWriteBeforeTheProcessEnds) {
  ShellRig rig;
  rig.updates->writing = true;
  std::vector<std::string> order;
  std::mutex m;
  std::atomic<bool> returned{false};
  auto note = [&](const std::string& what) {
    std::lock_guard lock(m);
    order.push_back(what);
  };
  rig.loop.script = [&] {
    ASSERT_TRUE(rig.loop.display_lost_handler);
    std::thread lost([&] {
      rig.loop.display_lost_handler();
      note("returned");
      returned = true;
    });
    // Once the handler has closed writes it waits (or, wrongly, has returned already); the write then ends.
    while (!returned) {
      std::lock_guard lock(rig.updates->write_mutex);
      if (rig.updates->writes_closed == 1) break;
    }
    note("write ended");
    rig.updates->end_write();
    lost.join();
    rig.tray.on_menu("salir");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app_main({}, rig.facilities(), rig.services(), build_app_context), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<std::string>{"write ended", "returned"}));
}

TEST(Shell, SecondLaunchHandsOverAndEndsAtOnce) {
  ShellRig rig;
  rig.single.role = SingleInstance::Role::Secondary;
  int code = app_main({"--x"}, rig.facilities(), rig.services(), build_app_context);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rig.log.entries(), (std::vector<std::string>{"single_instance"}));
}

TEST(Shell, SecondLaunchShowsTheWindowUnlessHidden) {
  ShellRig rig;
  std::shared_ptr<Shell> shell;
  rig.loop.script = [&] {
    // Start-up was hidden: no window.
    EXPECT_FALSE(rig.window.exists());
    rig.single.on_second({"--hidden"}, "/tmp");
    EXPECT_FALSE(rig.window.exists());
    rig.single.on_second({"abc", "--hidden=1"}, "/tmp");
    EXPECT_TRUE(rig.window.exists());
    EXPECT_TRUE(rig.window.maximized);
    EXPECT_TRUE(rig.window.visible);
    // Minimised, then a user's launch: restored and maximised, not re-created.
    rig.window.minimized = true;
    rig.window.maximized = false;
    rig.single.on_second({}, "/");
    EXPECT_EQ(rig.window.creates, 1);
    EXPECT_FALSE(rig.window.minimized);
    EXPECT_TRUE(rig.window.maximized);
    rig.tray.on_menu("salir");
  };
  EXPECT_EQ(app_main({"--hidden"}, rig.facilities(), rig.services(), build_app_context, &shell), 0);
}

TEST(Shell, CloseRequestsHideToTheTrayAndNotifyOncePerRun) {
  ShellRig rig;
  auto shell = rig.started_shell();
  ASSERT_TRUE(rig.window.exists());
  rig.window.request_close();
  EXPECT_FALSE(rig.window.exists());
  EXPECT_FALSE(rig.loop.quit_code.has_value());  // the program lives on
  ASSERT_EQ(rig.notifier.shown.size(), 1u);
  EXPECT_EQ(rig.notifier.shown[0].first, "Teko sigue activo");
  EXPECT_EQ(rig.notifier.shown[0].second,
            "Se quedó en la bandeja del sistema para poder seguir ejecutando secuencias. Para cerrarlo del todo, "
            "usa «Salir» en el icono de la bandeja.");
  // Again after showing: no second notification, also not through the close button.
  shell->show_main_window();
  rig.window.request_close();
  shell->show_main_window();
  auto r = rig.window.page_call("window_close", Json::object());
  EXPECT_EQ(*r, CommandResult{Json(nullptr)});
  EXPECT_FALSE(rig.window.exists());
  EXPECT_EQ(rig.notifier.shown.size(), 1u);
  EXPECT_EQ(rig.recorder->shutdowns.load(), 0);
}

// A desktop that shows no tray icons: a window hidden to the tray could not be reached again, so a close (the
// system's or the close button) minimises it and says why, once a run; once a host is there, closing hides
// to the tray again, with the tray's own notice.
TEST(Shell, WithoutATrayHostClosingMinimisesAndSaysWhyOnce) {
  ShellRig rig;
  rig.tray.host = false;
  auto shell = rig.started_shell();
  rig.window.request_close();
  EXPECT_TRUE(rig.window.exists());
  EXPECT_TRUE(rig.window.minimized);
  EXPECT_FALSE(rig.loop.quit_code.has_value());
  using Shown = std::pair<std::string, std::string>;
  ASSERT_EQ(rig.notifier.shown.size(), 1u);
  EXPECT_EQ(rig.notifier.shown[0],
            (Shown{"Teko sigue activo",
                   "Este escritorio no muestra iconos de bandeja, así que la ventana se ha minimizado en lugar de "
                   "ocultarse: sigue en la barra de tareas y las secuencias siguen funcionando."}));
  // A launch brings it back; the close button minimises it again, without a second notice.
  shell->show_main_window();
  EXPECT_FALSE(rig.window.minimized);
  EXPECT_EQ(*rig.window.page_call("window_close", Json::object()), CommandResult{Json(nullptr)});
  EXPECT_TRUE(rig.window.exists());
  EXPECT_TRUE(rig.window.minimized);
  EXPECT_EQ(rig.window.creates, 1);
  EXPECT_EQ(rig.notifier.shown.size(), 1u);
  // A host appears: closing hides to the tray, and the tray's notice is still to come.
  rig.tray.host = true;
  shell->show_main_window();
  rig.window.request_close();
  EXPECT_FALSE(rig.window.exists());
  ASSERT_EQ(rig.notifier.shown.size(), 2u);
  EXPECT_EQ(rig.notifier.shown[1].second,
            "Se quedó en la bandeja del sistema para poder seguir ejecutando secuencias. Para cerrarlo del todo, "
            "usa «Salir» en el icono de la bandeja.");
  EXPECT_EQ(rig.recorder->shutdowns.load(), 0);
}

TEST(Shell, FailedNotificationIsNotRetried) {
  ShellRig rig;
  rig.notifier.fail = true;
  auto shell = rig.started_shell();
  rig.window.request_close();
  shell->show_main_window();
  rig.window.request_close();
  EXPECT_EQ(rig.notifier.shown.size(), 1u);
}

TEST(Shell, TrayClickHideDoesNotUseUpTheNotification) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.tray.on_icon(TrayEvent::LeftClickUp);
  EXPECT_FALSE(rig.window.exists());
  EXPECT_TRUE(rig.notifier.shown.empty());
  shell->show_main_window();
  rig.window.request_close();
  EXPECT_EQ(rig.notifier.shown.size(), 1u);
}

TEST(Shell, ExitIsRefusedUnlessQuitting) {
  ShellRig rig;
  auto shell = rig.started_shell();
  EXPECT_FALSE(shell->request_exit(0));
  EXPECT_FALSE(rig.loop.quit_code.has_value());
  EXPECT_EQ(rig.recorder->shutdowns.load(), 0);
  // A restart after an update cannot be refused.
  EXPECT_TRUE(shell->request_exit(0, /*restart=*/true));
  EXPECT_TRUE(shell->restart_requested());
  EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
}

TEST(Shell, SalirRunsTheRecorderShutdownOnceAndEndsWithZero) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.tray.on_menu("salir");
  EXPECT_TRUE(shell->state().flags.quitting.load());
  ASSERT_TRUE(rig.loop.quit_code.has_value());
  EXPECT_EQ(*rig.loop.quit_code, 0);
  // With quitting set, a close request is let through, and the window's end asks to exit again.
  rig.window.request_close();
  EXPECT_FALSE(rig.window.exists());
  EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
  EXPECT_EQ(rig.log.count("loop.quit"), 1);
  EXPECT_TRUE(rig.notifier.shown.empty());
}

TEST(Shell, QuittingLetsTheWindowHandOverItsSaveBeforeTheLoopEnds) {
  for (bool by_signal : {false, true}) {
    ShellRig rig;
    rig.loop.script = [&] {
      ASSERT_TRUE(rig.window.exists());
      if (by_signal)
        rig.loop.terminate_handler();  // SIGTERM or SIGINT
      else
        rig.tray.on_menu("salir");
    };
    EXPECT_EQ(app_main({}, rig.facilities(), rig.services(), build_app_context), 0);
    EXPECT_FALSE(rig.window.exists());
    ASSERT_NE(rig.log.index("window.destroy"), -1) << by_signal;
    EXPECT_LT(rig.log.index("window.destroy"), rig.log.index("loop.quit")) << by_signal;
    EXPECT_EQ(rig.log.count("loop.quit"), 1);
  }
}

TEST(Shell, ASecondLaunchThatGetsNoAnswerEndsInsteadOfRunningTwice) {
  ShellRig rig;
  rig.single.role = SingleInstance::Role::Unresponsive;
  ::testing::internal::CaptureStderr();
  int code = app_main({}, rig.facilities(), rig.services(), build_app_context);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Teko ya está abierto pero no responde\n");
  EXPECT_EQ(rig.log.index("loop.init"), -1);
  EXPECT_EQ(rig.log.index("serial.start"), -1);
}

TEST(Shell, UpdaterBeforeExitHookRunsTheRecorderShutdown) {
  ShellRig rig;
  rig.loop.script = [&] {
    rig.updater.run_before_exit();
    EXPECT_EQ(rig.recorder->shutdowns.load(), 1);
    rig.tray.on_menu("salir");
  };
  EXPECT_EQ(app_main({}, rig.facilities(), rig.services(), build_app_context), 0);
}

TEST(Shell, LoopThatCannotStartIsFatal) {
  ShellRig rig;
  rig.loop.init_error = "sin pantalla";
  ::testing::internal::CaptureStderr();
  int code = app_main({}, rig.facilities(), rig.services(), build_app_context);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("no se pudo arrancar la ventana de DaluGUI: sin pantalla"), std::string::npos);
}

TEST(Shell, ContextIsBuiltOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto ctx = build_context_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context();
  });
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(ctx.value().main_window.label, "main");
}

TEST(Shell, EventsReachOnlyARunningInterface) {
  ShellRig rig;
  auto shell = rig.started_shell(/*hidden=*/true);
  // Emitted from another thread while no window exists: dropped, not replayed later.
  std::thread([&] { shell->emit("serial:data", "OK"); }).join();
  rig.loop.drain();
  shell->show_main_window();
  rig.loop.drain();
  EXPECT_TRUE(rig.window.delivered.empty());
  // With a window: delivered in order, on the main loop only.
  std::thread([&] {
    shell->emit("serial:data", "A");
    shell->emit("updater:state", Json{{"status", "idle"}});
  }).join();
  EXPECT_TRUE(rig.window.delivered.empty());
  rig.loop.drain();
  ASSERT_EQ(rig.window.delivered.size(), 2u);
  EXPECT_EQ(rig.window.delivered[0], (std::pair<std::string, Json>{"serial:data", "A"}));
  EXPECT_EQ(rig.window.delivered[1].first, "updater:state");
}

TEST(Shell, EventsGoToThePageOneBatchAtATime) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.window.hold_batches = true;
  rig.window.delivered.clear();
  rig.window.batch_sizes.clear();
  shell->emit("serial:data", "L1");
  shell->emit("serial:data", "L2");
  rig.loop.drain();
  EXPECT_EQ(rig.window.batch_sizes, (std::vector<std::size_t>{2}));
  // While the page runs that batch, what comes meanwhile waits and then goes in one hand-over, in order.
  for (int i = 3; i <= 6; ++i) shell->emit("serial:data", "L" + std::to_string(i));
  rig.loop.drain();
  EXPECT_EQ(rig.window.batch_sizes.size(), 1u);
  rig.window.run_held();
  rig.loop.drain();
  EXPECT_EQ(rig.window.batch_sizes, (std::vector<std::size_t>{2, 4}));
  ASSERT_EQ(rig.window.delivered.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.window.delivered[i].second, "L" + std::to_string(i + 1));
  // Hidden with a batch unanswered: the next window gets its events all the same.
  shell->hide_main_window();
  rig.loop.drain();
  shell->show_main_window();
  rig.loop.drain();
  shell->emit("serial:data", "again");
  rig.loop.drain();
  EXPECT_EQ(rig.window.delivered.back().second, "again");
}

TEST(Shell, DroppedFloodLinesAreToldOnceASecond) {
  ShellRig rig;
  auto shell = rig.started_shell();
  rig.window.hold_batches = true;  // a page that does not keep up
  const int before_timers = static_cast<int>(rig.loop.timer_ticks.size());
  for (int i = 0; i < 3000; ++i) shell->emit("serial:data", "ENC:1:" + std::to_string(i));
  rig.loop.drain();
  rig.window.run_held();
  rig.loop.drain();
  ASSERT_EQ(static_cast<int>(rig.loop.timer_ticks.size()), before_timers + 1);
  rig.window.hold_batches = false;
  rig.window.delivered.clear();
  rig.loop.fire_timers();
  rig.window.run_held();
  rig.loop.drain();
  ASSERT_FALSE(rig.window.delivered.empty());
  EXPECT_EQ(rig.window.delivered.back(),
            (std::pair<std::string, Json>{"serial:error", "se han descartado 1000 líneas del teclado"}));
  // Nothing more dropped: the next tick ends the report.
  rig.loop.fire_timers();
  EXPECT_EQ(static_cast<int>(rig.loop.timer_ticks.size()), before_timers);
}

TEST(Shell, ShowFromAnotherThreadIsMarshalledToTheMainLoop) {
  ShellRig rig;
  auto shell = rig.started_shell(true);
  std::thread([&] { shell->show_main_window(); }).join();
  EXPECT_FALSE(rig.window.exists());
  rig.loop.drain();
  EXPECT_TRUE(rig.window.exists());
}

}  // namespace
}  // namespace teko
