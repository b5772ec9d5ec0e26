#pragma once
// The Linux implementations of the shell's facilities: GTK 3 main loop, WebKitGTK window, AppIndicator
// tray, libnotify, GTK file choosers and clipboard, X11 queries, a Unix-socket single-instance guard, a
// blocking thread pool (the application-update facility is src/updater/linux_updater).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/contracts/facilities.hpp"

namespace teko {

class GtkEventLoop : public EventLoop {
 public:
  GtkEventLoop();
  Result<> init() override;
  void post(std::function<void()> task) override;
  int run() override;
  void quit(int code) override;
  bool on_main_thread() const override;
  void add_timer(std::chrono::milliseconds period, std::function<bool()> tick) override;
  void on_terminate(std::function<void()> handler) override;
  // Takes over Xlib's handler of broken connections; call after init() (the toolkit sets its own there).
  void on_display_lost(std::function<void()> last_words) override;

 private:
  static int drain(void* self);
  std::thread::id main_;
  std::mutex m_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  int code_ = 0;
  bool running_ = false;
  bool quit_early_ = false;
  std::function<void()> terminate_;
};

// The guard's socket: "$XDG_RUNTIME_DIR/teko-<uid>.sock", else "teko.sock" in the data folder.
std::filesystem::path single_instance_socket_path();

class UnixSingleInstance : public SingleInstance {
 public:
  explicit UnixSingleInstance(std::filesystem::path socket_path = single_instance_socket_path());
  ~UnixSingleInstance() override;
  Role acquire(const std::vector<std::string>& args,
               std::function<void(std::vector<std::string>, std::string)> on_second) override;
  // Gives the socket and the lock up (before the program restarts as a new file).
  void release();

 private:
  // A second launch whose message is still arriving: read as its bytes come, never waited for.
  struct Client {
    UnixSingleInstance* owner;
    int fd;
    std::string data;
    unsigned watch = 0;
    unsigned deadline = 0;
  };
  static int on_incoming(int fd, unsigned condition, void* self);
  static int on_client_readable(int fd, unsigned condition, void* client);
  static int on_client_deadline(void* client);
  void accept_clients();
  // Ends a client's connection; answers "ok" first when `accepted`. The client is gone afterwards.
  void finish(Client* client, bool accepted);
  void watch_listener(bool on);
  std::filesystem::path path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::function<void(std::vector<std::string>, std::string)> on_second_;
};

// Encodes and decodes what a second launch sends: the working directory and the arguments.
std::string encode_launch(const std::string& cwd, const std::vector<std::string>& args);
bool decode_launch(const std::string& data, std::string& cwd, std::vector<std::string>& args);

// Asks for the session bus once, before the tray, the notifications, GIO and the toolkit look for it each on
// their own; without a bus, marks the environment so that none of them starts `dbus-launch` again.
void settle_session_bus();
bool session_bus_marked_absent();

// Whether `dri_dir` holds a GPU render node ("renderD<n>"). Without one the web view draws without hardware
// acceleration: on a machine with no GPU, compositing through a software GL costs memory and time instead of
// saving them.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

class WebKitWindowHost : public WindowHost {
 public:
  explicit WebKitWindowHost(EventLoop& loop);
  ~WebKitWindowHost() override;
  void prepare() override;
  bool create(const MainWindowConfig& config, const std::vector<std::uint8_t>& icon_rgba, int icon_size,
              WindowCallbacks callbacks) override;
  bool exists() const override;
  // Whether the window is going: hidden, its page still handing over its save. Any thread.
  bool closing() const;
  void destroy() override;
  std::optional<bool> is_visible() const override;
  std::optional<bool> is_minimized() const override;
  std::optional<bool> is_maximized() const override;
  void show() override;
  void focus() override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void unmaximize() override;
  void reload_page() override;
  void show_page_stopped(const std::string& text, const std::string& button, std::function<void()> retry) override;
  void deliver_event(const std::string& name, const Json& payload) override;
  void deliver_events(const std::vector<std::pair<std::string, Json>>& events, std::function<void()> ran) override;
  // Under automation: called when a session asks for the window's view while no window exists; it should
  // show the main window (which creates the view).
  void set_view_request(std::function<void()> request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class AppIndicatorTray : public TrayHost {
 public:
  AppIndicatorTray();
  ~AppIndicatorTray() override;
  Result<> create(const std::string& id, const std::string& tooltip, const TrayMenu& menu,
                     const std::optional<IconImage>& icon, std::function<void(const std::string&)> on_menu,
                     std::function<void(TrayEvent)> on_icon) override;
  bool exists() const override { return exists_.load(); }
  // A StatusNotifier host is registered with the session's watcher (org.kde.StatusNotifierWatcher).
  bool shown() const override { return exists_.load() && host_.load(); }
  Result<> set_tooltip(const std::string& text) override;
  Result<> set_menu(const TrayMenu& menu) override;
  Result<> set_icon(const std::optional<IconImage>& icon) override;

  // Follows the watcher on the session bus: its name, and whether it has a host.
  struct HostWatch;

 private:
  void* indicator_ = nullptr;
  std::atomic<bool> exists_{false};
  std::atomic<bool> host_{false};
  std::unique_ptr<HostWatch> host_watch_;
  std::function<void(const std::string&)> on_menu_;
  std::filesystem::path icon_dir_;
  int icon_serial_ = 0;
};

// logind's inhibitor lock ("shutdown:sleep", mode "block", who "Teko") on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set); the lock is the descriptor logind hands back, closed when it ends.
class LogindInhibitor : public ShutdownInhibitor {
 public:
  std::unique_ptr<Lock> take(const std::string& why) override;
};

class LibnotifyNotifier : public Notifier {
 public:
  void init(const std::string& app_name) override;
  Result<> show(const std::string& title, const std::string& body) override;

 private:
  bool ready_ = false;
};

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(EventLoop& loop) : loop_(loop) {}
  void init() override {}
  std::optional<std::string> open_file(const std::string& title, const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& suggested_name,
                                       const std::vector<FileFilter>& filters) override;
  std::optional<std::string> open_file_in(const std::string& folder, const std::string& title,
                                          const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save_file_in(const std::string& folder, const std::string& title,
                                          const std::string& suggested_name,
                                          const std::vector<FileFilter>& filters) override;

 private:
  EventLoop& loop_;
};

class SystemClipboard : public Clipboard {
 public:
  void init() override {}
};

class X11Desktop : public DesktopQueries {
 public:
  ~X11Desktop() override;
  std::optional<std::pair<int, int>> cursor_position() override;
  std::optional<std::uint64_t> idle_ms() override;

 private:
  void* display();
  std::mutex m_;
  void* display_ = nullptr;
  bool tried_ = false;
};

// Waiting work on a pool that grows as needed (idle workers end after a while); threads of their own.
class ThreadPool : public TaskRunner {
 public:
  explicit ThreadPool(int max_workers = 64) : max_(max_workers) {}
  // Lets queued work finish, then waits for every worker to leave.
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void spawn_blocking(std::function<void()> work) override;
  bool start_thread(std::function<void()> body) override;
  // Workers waiting for work now.
  int idle_workers();

 private:
  void worker();
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable workers_gone_;
  std::deque<std::function<void()>> queue_;
  int workers_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
  int max_;
};

}  // namespace teko
