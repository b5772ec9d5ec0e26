#pragma once
// The desktop facilities the shell relies on. Each has a Linux implementation under src/platform/ (built
// once, in src/main_entry.cpp) and a recording fake for the tests; the shell's logic (src/main.cpp,
// src/window.cpp, src/dispatch.cpp) talks only to these interfaces. Failures are answered as Result.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "src/contracts/result.hpp"

namespace teko {

using Json = nlohmann::json;

// ---------------------------------------------------------------- replies and calls from the page

// An error reply of a command: the text the page's call fails with.
using CommandError = Failure;
// What a command answers: a JSON value or an error text.
using CommandResult = Result<Json>;
using ReplyFn = std::function<void(CommandResult)>;

// The body of a call from the page: named JSON arguments, or raw bytes.
using CallBody = std::variant<Json, std::vector<std::uint8_t>>;

// A call from the page as the window host hands it over.
struct PageCall {
  std::string name;
  CallBody body;
  std::string window_label;  // the calling window ("main")
  bool own_content = false;  // the page shows the application's own content
};

// ---------------------------------------------------------------- single instance

class SingleInstance {
 public:
  enum class Role { Primary, Secondary, Unresponsive, Failed };
  virtual ~SingleInstance() = default;
  // Becomes the running instance, or hands `args` (without the program name) and the working directory
  // to the instance that already runs (Secondary). `on_second` runs on the main thread of the primary
  // for every later launch. Unresponsive: another instance holds the guard but does not take the arguments.
  // Failed: the guard could not be checked at all (the program then runs on its own).
  virtual Role acquire(const std::vector<std::string>& args,
                       std::function<void(std::vector<std::string> args, std::string cwd)> on_second) = 0;
};

// ---------------------------------------------------------------- event loop

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Creates the loop and connects to the display; fails when that is impossible.
  virtual Result<> init() = 0;
  // Runs `task` on the main thread. Callable from any thread; never waits for the main thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs until quit(); answers the exit code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  virtual bool on_main_thread() const = 0;
  // Calls `tick` on the main thread every `period` while it answers true.
  virtual void add_timer(std::chrono::milliseconds period, std::function<bool()> tick) = 0;
  // `handler` runs on the main thread when the process is asked to end: SIGTERM (a logout or a shutdown, or
  // the session bus going), SIGINT, SIGHUP (the terminal or the session hanging up).
  virtual void on_terminate(std::function<void()> handler) = 0;
  // `last_words` runs when the connection to the display breaks (the session has ended), on the thread that
  // noticed; the toolkit cannot go on, so the process ends with 1 as soon as it returns.
  virtual void on_display_lost(std::function<void()> /*last_words*/) {}
};

// ---------------------------------------------------------------- shutdown and sleep

// Holds the system's shutdown and sleep back while a device is being written.
class ShutdownInhibitor {
 public:
  // Held until destroyed.
  class Lock {
   public:
    virtual ~Lock() = default;
  };
  virtual ~ShutdownInhibitor() = default;
  // Takes a lock; `why` is what the system tells the user who asks to shut down. None when the system offers
  // no such lock (said once on standard error).
  virtual std::unique_ptr<Lock> take(const std::string& why) = 0;
};

// ---------------------------------------------------------------- main window

struct WindowCallbacks {
  // A close request from the system; answers whether the window may close.
  std::function<bool()> close_requested;
  // The window and its web view are gone (after destroy() or a close that was allowed).
  std::function<void()> destroyed;
  // A command call from the page; `reply` must be called exactly once, on the main thread.
  std::function<void(PageCall, ReplyFn)> invoke;
  // The page's web process ended by itself (killed, crashed): the window shows a page that no longer runs.
  // Not called for an end the window host brought about (its own window going).
  std::function<void()> page_gone;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Prepares what every window shares (the web context and the interface's scheme); once the event loop
  // exists, after the setup step.
  virtual void prepare() = 0;
  // Creates the window and its web view from the settings, hidden, and starts loading the interface.
  virtual bool create(const MainWindowConfig& config, const std::vector<std::uint8_t>& icon_rgba, int icon_size,
                      WindowCallbacks callbacks) = 0;
  virtual bool exists() const = 0;
  virtual void destroy() = 0;
  virtual std::optional<bool> is_visible() const = 0;
  virtual std::optional<bool> is_minimized() const = 0;
  virtual std::optional<bool> is_maximized() const = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  // Loads the interface again from the start in the window's view (a new web process when the old one is
  // gone); puts the view back in place of a stopped page's message first.
  virtual void reload_page() = 0;
  // Shows `text` and a button labelled `button` in the window in place of the page; the button calls `retry`.
  virtual void show_page_stopped(const std::string& text, const std::string& button, std::function<void()> retry) = 0;
  // Hands an event to the page's dispatcher. Main thread only.
  virtual void deliver_event(const std::string& name, const Json& payload) = 0;
  // Hands several events to the page in one go, in order; `ran` is called on the main thread once the page
  // has run them (or can no longer run them).
  virtual void deliver_events(const std::vector<std::pair<std::string, Json>>& events, std::function<void()> ran) {
    for (const auto& [name, payload] : events) deliver_event(name, payload);
    if (ran) ran();
  }
};

// ---------------------------------------------------------------- tray

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  bool operator==(const TrayItem&) const = default;
};
using TrayMenu = std::vector<TrayItem>;

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4, row by row from the top
  bool operator==(const IconImage&) const = default;
};

enum class TrayEvent { LeftClickUp, LeftClickDown, DoubleClick, RightClick, Enter, Move, Leave };

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates the tray icon.
  virtual Result<> create(const std::string& id, const std::string& tooltip, const TrayMenu& menu,
                             const std::optional<IconImage>& icon,
                             std::function<void(const std::string& item_id)> on_menu,
                             std::function<void(TrayEvent)> on_icon) = 0;
  // Whether the icon exists. Any thread.
  virtual bool exists() const = 0;
  // Whether the desktop shows the icon: something there (a panel, a shell extension) hosts tray icons. Without
  // one the icon exists but nobody sees it, and a window hidden to it could not be brought back. Follows the
  // desktop as hosts come and go. Any thread.
  virtual bool shown() const = 0;
  // Main thread only; a failed change keeps the old state.
  virtual Result<> set_tooltip(const std::string& text) = 0;
  virtual Result<> set_menu(const TrayMenu& menu) = 0;
  virtual Result<> set_icon(const std::optional<IconImage>& icon) = 0;
};

// ---------------------------------------------------------------- notifications, dialogs, clipboard

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void init(const std::string& app_name) = 0;
  // Shows one desktop notification.
  virtual Result<> show(const std::string& title, const std::string& body) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.json"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void init() = 0;
  // Blocking file choosers, callable from any thread but the main one (they run on the main loop and hand
  // the answer back). None when the user cancels.
  virtual std::optional<std::string> open_file(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                               const std::vector<FileFilter>& filters) = 0;
  // The same choosers starting in `folder` (empty: where the platform chooses).
  virtual std::optional<std::string> open_file_in(const std::string& /*folder*/, const std::string& title,
                                                  const std::vector<FileFilter>& filters) {
    return open_file(title, filters);
  }
  virtual std::optional<std::string> save_file_in(const std::string& /*folder*/, const std::string& title,
                                                  const std::string& suggested_name,
                                                  const std::vector<FileFilter>& filters) {
    return save_file(title, suggested_name, filters);
  }
};

// Registered in its place of the start-up order. Text goes through the macro player's own clipboard
// (src/platform/x11_clipboard), which works from the player's threads without the main loop.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void init() = 0;
};

// ---------------------------------------------------------------- desktop queries

class DesktopQueries {
 public:
  virtual ~DesktopQueries() = default;
  // The pointer's position on the screen in physical pixels; none when it cannot be read.
  virtual std::optional<std::pair<int, int>> cursor_position() = 0;
  // Milliseconds since the user's last input; none when it cannot be read.
  virtual std::optional<std::uint64_t> idle_ms() = 0;
};

// ---------------------------------------------------------------- blocking pool and threads

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs waiting work on the blocking pool.
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Starts a detached thread of its own; false when it could not be started.
  virtual bool start_thread(std::function<void()> body) = 0;
};

// ---------------------------------------------------------------- application update

// A published version newer than the running one.
struct AppUpdateFound {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // `before_exit` runs before an installed update restarts the program.
  virtual void init(std::function<void()> before_exit) = 0;
  // Replaces the running executable with `new_program` (atomically).
  virtual Result<> install(const std::string& new_program) = 0;
  virtual void run_before_exit() = 0;

  // One update run: build from the context's settings, check the endpoints (none: no newer version),
  // download with a callback per received chunk (its length and the announced length) and the signature
  // checked at the end, install the bytes, restart. The defaults have no update source.
  virtual Result<> build(const UpdaterSettings& /*settings*/, const std::string& /*running_version*/) {
    return Failure{"no disponible"};
  }
  virtual Result<std::optional<AppUpdateFound>> check() { return Failure{"no disponible"}; }
  virtual Result<std::string> download(const AppUpdateFound& /*update*/,
                                       const std::function<void(std::size_t, std::optional<std::uint64_t>)>& /*on_chunk*/) {
    return Failure{"no disponible"};
  }
  virtual Result<> install_bytes(const std::string& /*bytes*/) { return Failure{"no disponible"}; }
  virtual void restart() {}
};

// Everything the shell needs from the desktop; owned by the caller of app_main.
struct Facilities {
  SingleInstance* single_instance = nullptr;
  EventLoop* loop = nullptr;
  WindowHost* window = nullptr;
  TrayHost* tray = nullptr;
  Notifier* notifier = nullptr;
  Dialogs* dialogs = nullptr;
  Clipboard* clipboard = nullptr;
  DesktopQueries* desktop = nullptr;
  TaskRunner* tasks = nullptr;
  UpdaterFacility* updater = nullptr;
};

}  // namespace teko
