#pragma once
// The process's life: start-up, the setup step, the second launch, close and exit requests, shutdown.
// The shell is the application handle (teko::App) that every thread holds and the host of the command
// bodies (teko::CommandHost); its window and tray operations are defined in window.cpp. What it runs on is
// handed in by the program's composition root (src/main_entry.cpp): the facilities and the services.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "src/contracts/app.hpp"
#include "src/contracts/facilities.hpp"
#include "src/contracts/services.hpp"
#include "src/contracts/shell_state.hpp"
#include "src/dispatch.hpp"
#include "src/event_outbox.hpp"

namespace teko {

// "--hidden" as a whole, case-sensitive argument anywhere among `args`.
bool has_hidden_flag(const std::vector<std::string>& args);

inline constexpr const char* kFatalStartPrefix = "no se pudo arrancar la ventana de DaluGUI: ";
inline constexpr const char* kUnresponsiveInstance = "Teko ya está abierto pero no responde";
inline constexpr const char* kTrayNoticeTitle = "Teko sigue activo";
inline constexpr const char* kTrayNoticeBody =
    "Se quedó en la bandeja del sistema para poder seguir ejecutando secuencias. Para cerrarlo del todo, usa "
    "«Salir» en el icono de la bandeja.";
// A desktop without a tray: closing minimises the window instead, and this says why, once a run.
inline constexpr const char* kNoTrayNoticeTitle = "Teko sigue activo";
inline constexpr const char* kNoTrayNoticeBody =
    "Este escritorio no muestra iconos de bandeja, así que la ventana se ha minimizado en lugar de ocultarse: "
    "sigue en la barra de tareas y las secuencias siguen funcionando.";
inline constexpr const char* kTrayId = "principal";
// The window's page died (its web process ended) and was loaded again: said once in the new page.
inline constexpr const char* kPageReloadedNotice =
    "La ventana tuvo que volver a cargarse tras un fallo. El teclado, las macros y los complementos no han dejado "
    "de funcionar.";
// The page died again and again: the window shows this, with a button for another try, instead of the page.
inline constexpr const char* kPageStoppedText =
    "La ventana ha fallado varias veces seguidas y no se ha vuelto a cargar. Teko sigue funcionando: el teclado, "
    "las macros y los complementos no se han detenido.";
inline constexpr const char* kPageRetryButton = "Reintentar";

// Counts the deaths of the page's web process, so that a page that keeps dying is not loaded over and over:
// the third death within two minutes stops the reloads until the user asks for another try.
class PageReloadGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDeaths = 3;
  static constexpr std::chrono::minutes kSpan{2};

  // A death at `now`; answers whether the page may be loaded again. Once it has answered false it keeps
  // doing so until reset().
  bool allow_reload(Clock::time_point now);
  bool stopped() const { return stopped_; }
  // Another try: the count starts over.
  void reset();

 private:
  std::deque<Clock::time_point> deaths_;
  bool stopped_ = false;
};

// The menu of the tray icon, with or without a status line.
TrayMenu build_tray_menu(const std::optional<std::string>& status);
// A copy of `icon` with the red status dot drawn into its bottom-right corner.
IconImage draw_status_dot(const IconImage& icon);

// What ends a start-up that cannot go on.
struct StartupError {
  std::string message;  // printed on standard error
  int exit_code = 1;
};

class Shell : public App, public CommandHost, public std::enable_shared_from_this<Shell> {
 public:
  Shell(Facilities facilities, Services services, AppContext context);
  ~Shell() override;

  // ---- App
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void show_main_window() override;

  // ---- start-up and exit
  // The setup step; fails with the tray's error text.
  Result<> setup_app(bool hidden);
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  // A system close request for the main window; answers whether it may close.
  bool on_close_requested();
  // The shell asks whether the application may end (last window gone, "salir", restart after an update).
  // Answers whether the exit proceeds; when it does, the exit runs: the recorder stops, the window goes
  // (its page first hands over a pending save, as when hiding) and then the loop ends. While a device is
  // being written all of that waits for the write's end.
  bool request_exit(int code, bool restart = false);
  bool restart_requested() const { return restart_requested_; }

  // ---- window and tray (window.cpp)
  void show_main_window_now();  // main thread
  void hide_main_window();
  void hide_to_tray_notice() override;
  Result<> build_tray();
  void update_tray_status(const std::optional<std::string>& status) override;  // any thread
  bool main_window_exists() override;
  void on_tray_menu_event(const std::string& id);
  void on_tray_icon_event(TrayEvent event);
  void window_minimize() override;
  void window_maximize() override;
  Json mouse_get_position() override;

  // ---- what the page says once, as a notice in the window (window.cpp)
  // Keeps `text` for the page; a text already waiting is not kept twice. Any thread.
  void tell_page_once(const std::string& text);
  // The texts waiting, oldest first, handed over and forgotten (the page asks for them when it is on screen).
  Json take_page_notices() override;
  // The page's web process ended by itself: the page is loaded again, unless it keeps dying. Main thread.
  void on_page_gone();
  // The user's "Reintentar" after the reloads stopped. Main thread.
  void retry_page();

  // ---- the page's calls
  void on_page_call(PageCall call, ReplyFn reply);

  Facilities& facilities() override { return fx_; }
  Services& services() override { return services_; }
  ShellState& state() override { return state_; }
  const AppContext& context() const { return context_; }
  AppHandle handle() override { return shared_from_this(); }

 private:
  void drain_events();
  std::optional<IconImage> default_icon() const;

  Facilities fx_;
  Services services_;
  AppContext context_;
  ShellState state_;
  std::unique_ptr<Dispatcher> dispatcher_;

  std::mutex tray_status_mutex_;
  bool tray_status_shown_ = false;

  std::mutex page_notices_mutex_;
  std::vector<std::string> page_notices_;
  PageReloadGuard reload_guard_;  // main thread

  EventOutbox outbox_;
  bool drop_report_armed_ = false;  // main thread
  void schedule_drain();
  void arm_drop_report();

  void end_loop();
  // The exit once no device is being written: the recorder stops, the window goes, the loop ends.
  void exit_now();
  void exit_after_writes();

  std::atomic<bool> exiting_{false};
  bool restart_requested_ = false;
  int exit_code_ = 0;
  bool loop_ended_ = false;
  bool waiting_for_writes_ = false;  // main thread: the exit waits for a device write to end
};

// The process entry: arguments without the program name, the facilities, the services and the context
// builder. Answers the exit code (0 after "salir" or for a second launch); a failed start-up answers
// 1 after printing the fatal message on standard error.
using ContextBuilder = std::function<AppContext()>;
int app_main(const std::vector<std::string>& args, Facilities facilities, Services services,
             ContextBuilder build_context, std::shared_ptr<Shell>* shell_out = nullptr);

// Closes device writes to new ones and blocks until none is under way (the display is gone and the exit
// cannot go back to the event loop).
void wait_for_device_writes(UpdatesService& updates);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
Result<AppContext> build_context_on_big_stack(const ContextBuilder& build);

// The storage bodies of the program: the core's autostart entry and configuration.
StorageHooks core_storage_hooks();

}  // namespace teko
