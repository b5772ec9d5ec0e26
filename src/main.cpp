#include "src/main.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>

#include "core/autostart.hpp"
#include "core/config.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/rodaje_copia.hpp"

namespace teko {

bool has_hidden_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

StorageHooks core_storage_hooks() {
  StorageHooks h;
  h.fix_autostart_entry = [] { fix_autostart_entry(); };
  h.autostart_get = [] { return autostart_get(); };
  h.autostart_set = [](bool enabled) { return autostart_set(enabled); };
  h.config_load = [] { return config_load(); };
  h.tidy_data_folder = [] {
    config_tidy_leftovers();
    if (auto dir = data_dir()) run_copy_tidy_leftovers(*dir);
  };
  return h;
}

Shell::Shell(Facilities facilities, Services services, AppContext context)
    : fx_(facilities), services_(std::move(services)), context_(std::move(context)) {
  dispatcher_ = std::make_unique<Dispatcher>(*this);
}

Shell::~Shell() = default;

// ------------------------------------------------------------------------------------------ events

void Shell::emit(const std::string& event, const nlohmann::json& payload) {
  if (outbox_.push(event, payload)) schedule_drain();
}

void Shell::schedule_drain() {
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.loop->post([weak] {
    if (auto self = weak.lock()) self->drain_events();
  });
}

// One batch at a time: the next one leaves once the page has run this one.
void Shell::drain_events() {
  // Events reach only a running interface; with no window they are dropped.
  if (!fx_.window->exists()) {
    outbox_.clear();
    return;
  }
  EventOutbox::Batch batch = outbox_.take();
  if (batch.events.empty()) return;
  arm_drop_report();
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.window->deliver_events(batch.events, [weak, ticket = batch.ticket] {
    auto self = weak.lock();
    if (self && self->outbox_.taken(ticket)) self->schedule_drain();
  });
}

// Lines dropped by a flooding device are told once a second, on standard error and in the page's console.
void Shell::arm_drop_report() {
  if (drop_report_armed_ || !outbox_.has_dropped()) return;
  drop_report_armed_ = true;
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.loop->add_timer(std::chrono::milliseconds(1000), [weak] {
    auto self = weak.lock();
    if (!self) return false;
    const std::uint64_t dropped = self->outbox_.take_dropped();
    if (dropped == 0) {
      self->drop_report_armed_ = false;
      return false;
    }
    const std::string text = "se han descartado " + std::to_string(dropped) + " líneas del teclado";
    std::cerr << "[serie] " << text << "\n";
    self->emit("serial:error", text);
    return true;
  });
}

// ------------------------------------------------------------------------------------------ setup

Result<> Shell::setup_app(bool hidden) {
  AppHandle app = handle();
  // 0. Leftovers in the data folder that would make every configuration save fail.
  if (services_.storage.tidy_data_folder) services_.storage.tidy_data_folder();
  // 1. The device link: port table and search thread; device lines go to the PC macros.
  services_.serial->start(app, services_.macro_lines);
  // 2. The configuration, read once; the foreground watcher only for "autoProfile"."enabled" === true.
  Json config = services_.storage.config_load ? services_.storage.config_load() : Json::object();
  auto switching_on = [](const Json& doc) {
    auto ap = doc.find("autoProfile");
    if (ap == doc.end() || !ap->is_object()) return false;
    auto en = ap->find("enabled");
    return en != ap->end() && en->is_boolean() && en->get<bool>();
  };
  if (switching_on(config) && !services_.foreground->start(app)) {
    // No window manager yet (a session that starts it after this program): looked at again every two
    // seconds until one is there; the watcher starts then if switching is still on.
    auto foreground = services_.foreground;
    auto load = services_.storage.config_load;
    fx_.loop->add_timer(std::chrono::milliseconds(2000), [foreground, load, app, switching_on] {
      if (!foreground->available()) return true;
      if (switching_on(load ? load() : Json::object())) foreground->start(app);
      return false;
    });
  }
  // 3. Firmware state.
  services_.updates->attach(state_, fx_.updater, services_.recorder, context_.updater, context_.version);
  services_.updates->firmware_state_new(app);
  // 4. The application-update state.
  state_.updater.set(Json{{"status", "idle"},
                          {"version", context_.version},
                          {"newVersion", nullptr},
                          {"percent", 0},
                          {"error", nullptr}},
                     nullptr);
  // 5. The update schedule, as a task that lives on.
  services_.updates->run_update_schedule(app);
  // 6. Plugins.
  services_.plugins->start(app);
  // 7. Tip videos, on a thread of their own.
  {
    auto updates = services_.updates;
    if (!fx_.tasks->start_thread([updates, app] { updates->sync_tips_videos(app); })) {
      std::cerr << "[consejos] no se pudo arrancar el hilo de los consejos\n";
    }
  }
  // 8. The tray; the program never runs without it.
  if (Result<> tray = build_tray(); !tray) return tray;
  // 9. The recorder's handle and the hotkey thread.
  services_.recorder->store_app_handle(app);
  services_.recorder->start_hotkey_thread(app);
  // 10. The window.
  if (hidden)
    hide_main_window();
  else
    show_main_window_now();
  // 11. The start-with-the-session entry.
  if (services_.storage.fix_autostart_entry) services_.storage.fix_autostart_entry();
  return {};
}

void Shell::on_second_instance(const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (!has_hidden_flag(args)) show_main_window_now();
}

bool Shell::on_close_requested() {
  if (state_.flags.quitting.load()) return true;
  hide_to_tray_notice();
  return false;
}

bool Shell::request_exit(int code, bool restart) {
  if (!restart && !state_.flags.quitting.load()) return false;  // refused: the program lives on in the tray
  if (exiting_.exchange(true)) {
    // The window went during the exit: the page has handed over its save. While a device is still being
    // written nothing ends yet.
    if (!waiting_for_writes_ && !fx_.window->exists()) end_loop();
    return true;
  }
  restart_requested_ = restart;
  exit_code_ = code;
  // A device being written is never left half written: no new write starts, and one under way is waited
  // for (its own time-outs bound it). The program runs on meanwhile; the exit goes on when it ends.
  std::weak_ptr<Shell> weak = weak_from_this();
  EventLoop* loop = fx_.loop;
  if (!services_.updates->close_device_writes([weak, loop] {
        loop->post([weak] {
          if (auto s = weak.lock()) s->exit_after_writes();
        });
      })) {
    waiting_for_writes_ = true;
    std::cerr << "[salida] se espera a que termine la grabación del firmware" << std::endl;
    return true;
  }
  exit_now();
  return true;
}

void Shell::exit_after_writes() {
  if (!waiting_for_writes_) return;
  waiting_for_writes_ = false;
  exit_now();
}

void Shell::exit_now() {
  // The exit itself: only the recorder stops; everything else ends with the process.
  services_.recorder->shutdown();
  if (!fx_.window->exists()) {
    end_loop();
    return;
  }
  // The page keeps edits it has not saved yet: the window host gives it the same bounded time as when
  // hiding, and the window's end comes back here. Should the window stay (shown again meanwhile), the loop
  // ends all the same a moment later.
  std::weak_ptr<Shell> weak = weak_from_this();
  fx_.loop->add_timer(std::chrono::milliseconds(1000), [weak] {
    if (auto s = weak.lock()) s->end_loop();
    return false;
  });
  fx_.window->destroy();
}

void Shell::end_loop() {
  if (loop_ended_) return;
  loop_ended_ = true;
  fx_.loop->quit(exit_code_);
}

void Shell::on_page_call(PageCall call, ReplyFn reply) {
  if (!command_permitted(call.window_label, call.own_content, call.name)) {
    if (find_command(call.name) == nullptr)
      reply(CommandError{"comando desconocido: " + call.name});
    else
      reply(CommandError{"comando no permitido: " + call.name});
    return;
  }
  if (!dispatcher_->invoke(call.name, std::move(call.body), reply))
    reply(CommandError{"comando desconocido: " + call.name});
}

// ------------------------------------------------------------------------------------------ process

void wait_for_device_writes(UpdatesService& updates) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  if (updates.close_device_writes([ended] { ended->set_value(); })) return;
  std::cerr << "[salida] se espera a que termine la grabación del firmware" << std::endl;
  done.wait();
}

Result<AppContext> build_context_on_big_stack(const ContextBuilder& build) {
  struct Job {
    const ContextBuilder* build;
    std::optional<AppContext> result;
    std::string error;
  } job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Failure{"no se pudo preparar el hilo del contexto"};
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->result = (*j->build)();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Failure{"no se pudo crear el hilo del contexto"};
  pthread_join(thread, nullptr);
  if (!job.result) return Failure{job.error.empty() ? "el contexto no se pudo construir" : job.error};
  return Result<AppContext>{std::move(*job.result)};
}

int app_main(const std::vector<std::string>& args, Facilities fx, Services services, ContextBuilder build_context,
             std::shared_ptr<Shell>* shell_out) {
  // 1. Arguments.
  const bool hidden = has_hidden_flag(args);

  // 2. Facilities, in order: single instance, file dialogs, notifications, clipboard, application update.
  // The second launch hands its arguments over before anything else exists.
  std::weak_ptr<Shell> weak_shell;
  auto role = fx.single_instance->acquire(args, [&weak_shell](std::vector<std::string> a, std::string cwd) {
    if (auto s = weak_shell.lock()) s->on_second_instance(a, cwd);
  });
  if (role == SingleInstance::Role::Secondary) return 0;
  // Never a second full program beside one that holds the guard: it would share the data folder and ports.
  if (role == SingleInstance::Role::Unresponsive) {
    std::cerr << kUnresponsiveInstance << "\n";
    return 1;
  }
  if (role == SingleInstance::Role::Failed)
    std::cerr << "[arranque] no se pudo comprobar si Teko ya estaba abierto; se sigue\n";
  fx.dialogs->init();
  fx.notifier->init("Teko");
  fx.clipboard->init();
  fx.updater->init([&weak_shell] {
    if (auto s = weak_shell.lock()) s->services().recorder->shutdown();
  });

  // 4. The application context, on a thread with an 8 MiB stack.
  auto context = build_context_on_big_stack(build_context);
  if (!context) {
    std::cerr << kFatalStartPrefix << context.error() << "\n";
    return 1;
  }
  if (context.value().main_window.label != "main") {
    std::cerr << kFatalStartPrefix << "la configuración tiene que declarar la ventana \"main\"\n";
    return 1;
  }

  // 5. The application: event loop, setup step, main window.
  if (Result<> loop = fx.loop->init(); !loop) {
    std::cerr << kFatalStartPrefix << loop.error() << "\n";
    return 1;
  }
  auto shell = std::make_shared<Shell>(fx, std::move(services), std::move(context).value());
  weak_shell = shell;
  if (shell_out) *shell_out = shell;
  // SIGTERM, SIGINT and SIGHUP take the tray's quit path.
  fx.loop->on_terminate([weak = std::weak_ptr<Shell>(shell)] {
    if (auto s = weak.lock()) s->on_tray_menu_event("salir");
  });
  // The display gone (the session has ended): nothing can run on, but a device write is let finish first.
  fx.loop->on_display_lost([updates = shell->services().updates] { wait_for_device_writes(*updates); });
  if (Result<> setup = shell->setup_app(hidden); !setup) {
    std::cerr << kFatalStartPrefix << setup.error() << "\n";
    return 1;
  }
  fx.window->prepare();

  // 6. The event loop, until the exit.
  int code = fx.loop->run();
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace teko
