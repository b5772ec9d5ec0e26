/*
 * Lets tests run a Shell without a desktop, a device or background threads. The fakes note calls
 * in a shared log, keep the callbacks they are given, and answer from public fields that a test
 * sets beforehand. A test then plays the outside world by calling those callbacks, and moves time
 * on by hand through drain, fire_timers, run_all, run_held and end_write. The rig owns the log and
 * the fakes, while a Shell gets plain pointers to the facilities, so the rig has to outlive the
 * Shell.
 */
#pragma once
// Recording fakes of the shell's facilities and services, and a rig that wires them to a Shell.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/main.hpp"
#include "src/contracts/facilities.hpp"
#include <ios>
#include <stdexcept>

#include "src/contracts/services.hpp"

namespace teko::testing {

// One log shared by every fake, so tests can check the order of calls across them.
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(m_);
    entries_.push_back(std::move(entry));
  }
  // Answers a copy, so a test can walk through it while another thread still adds entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  int count(const std::string& entry) const;
  // Position of the first entry equal to `entry`, or -1.
  int index(const std::string& entry) const;
  // Positions start again from 0 afterwards, so an index taken earlier no longer compares with a
  // new one.
  void clear() {
    std::lock_guard lock(m_);
    entries_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

// Answers the role the test chose and keeps the callback; calling on_second then plays a later
// launch with its arguments and directory.
class FakeSingleInstance : public SingleInstance {
 public:
  explicit FakeSingleInstance(CallLog& log) : log_(log) {}
  Role role = Role::Primary;
  std::vector<std::string> given_args;
  std::function<void(std::vector<std::string>, std::string)> on_second;
  Role acquire(const std::vector<std::string>& args,
               std::function<void(std::vector<std::string>, std::string)> cb) override {
    log_.add("single_instance");
    given_args = args;
    on_second = std::move(cb);
    return role;
  }

 private:
  CallLog& log_;
};

// A loop that moves only when told to. Tasks may be posted from other threads, but they run on the
// thread that calls drain or run.
class FakeEventLoop : public EventLoop {
 public:
  // The thread that builds the fake counts as the main one, so a rig has to be made on the thread
  // that later drains it.
  explicit FakeEventLoop(CallLog& log) : log_(log), main_(std::this_thread::get_id()) {}
  std::string init_error;
  // Runs inside run(), after the tasks posted so far; stands for what happens while the program runs.
  std::function<void()> script;
  // Empty until quit is called, which lets a test tell "still running" from an exit with code 0.
  std::optional<int> quit_code;
  std::function<void()> terminate_handler;
  // Counts the timers ever added and does not go down; the size of timer_ticks tells how many are
  // still kept.
  int timers = 0;

  Result<> init() override {
    log_.add("loop.init");
    if (!init_error.empty()) return Failure{init_error};
    return {};
  }
  // Only queues, also when called on the main thread, so the effect of a post shows after the next
  // drain.
  void post(std::function<void()> task) override {
    std::lock_guard lock(m_);
    tasks_.push_back(std::move(task));
  }
  // Runs posted tasks (and the tasks they post) until none is left; answers how many ran.
  int drain();
  int pending() const {
    std::lock_guard lock(m_);
    return static_cast<int>(tasks_.size());
  }
  int run() override;
  // Records the code without stopping a drain under way: tasks already queued still run. A second
  // call replaces the code, and the log shows both.
  void quit(int code) override {
    log_.add("loop.quit");
    quit_code = code;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // The period is ignored; a tick runs when the test calls fire_timers.
  void add_timer(std::chrono::milliseconds, std::function<bool()> tick) override {
    ++timers;
    timer_ticks.push_back(std::move(tick));
  }
  // Each timer added so far, kept until its tick answers false.
  std::vector<std::function<bool()>> timer_ticks;
  // Fires every kept timer once (as if its period had passed); answers how many fired.
  int fire_timers() {
    // The list is emptied first, so a timer added by a tick waits for the next call. With two
    // timers, where the first adds a new one and answers false and the second answers true, the
    // call answers 2 and leaves the new one and the second.
    auto ticks = std::move(timer_ticks);
    timer_ticks.clear();
    int n = 0;
    for (auto& t : ticks) {
      ++n;
      if (t()) timer_ticks.push_back(std::move(t));
    }
    return n;
  }
  void on_terminate(std::function<void()> handler) override { terminate_handler = std::move(handler); }
  std::function<void()> display_lost_handler;
  void on_display_lost(std::function<void()> last_words) override { display_lost_handler = std::move(last_words); }

 private:
  CallLog& log_;
  std::thread::id main_;
  mutable std::mutex m_;
  std::deque<std::function<void()>> tasks_;
};

// Keeps the window's state in plain fields that a test can read or set, for example to make it
// minimised without a call. Setting a field leaves no trace in `ops` or the log.
class FakeWindow : public WindowHost {
 public:
  explicit FakeWindow(CallLog& log) : log_(log) {}
  // The attempt still appears in the log, but `creates`, the state and the callbacks stay as they
  // were.
  bool fail_create = false;
  bool present = false;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  // Makes the three state queries answer nothing, as when the state can't be told; exists() still
  // answers.
  bool query_fails = false;
  int creates = 0;
  int destroys = 0;
  std::optional<MainWindowConfig> config;
  WindowCallbacks callbacks;
  std::vector<std::pair<std::string, Json>> delivered;
  std::vector<std::string> ops;  // "show", "focus", "maximize", ...

  void prepare() override { log_.add("window.prepare"); }
  bool create(const MainWindowConfig& c, const std::vector<std::uint8_t>&, int, WindowCallbacks cb) override {
    log_.add("window.create");
    if (fail_create) return false;
    ++creates;
    present = true;
    visible = c.visible;
    // A new window starts neither minimised nor maximised and without a stopped page. `delivered`,
    // `batch_sizes` and `held` are not cleared, so a batch held for an earlier window can still be
    // run after this.
    minimized = maximized = false;
    stopped.reset();
    retry = nullptr;
    config = c;
    callbacks = std::move(cb);
    return true;
  }
  bool exists() const override { return present; }
  void destroy() override;
  std::optional<bool> is_visible() const override {
    if (query_fails) return std::nullopt;
    return visible;
  }
  std::optional<bool> is_minimized() const override {
    if (query_fails) return std::nullopt;
    return minimized;
  }
  std::optional<bool> is_maximized() const override {
    if (query_fails) return std::nullopt;
    return maximized;
  }
  // Leaves `minimized` alone: a minimised window that is only shown still counts as minimised
  // until unminimize is called.
  void show() override { op("show"), visible = true; }
  void focus() override { op("focus"); }
  void minimize() override { op("minimize"), minimized = true; }
  void unminimize() override { op("unminimize"), minimized = false; }
  void maximize() override { op("maximize"), maximized = true; }
  void unmaximize() override { op("unmaximize"), maximized = false; }
  // The page: loaded again how many times; the stopped page's message and its button while shown.
  int reloads = 0;
  // Text and button label while the stopped page is up; empty again after reload_page or a new
  // create.
  std::optional<std::pair<std::string, std::string>> stopped;
  // What the stopped page's button does. A test calls it to play the click, and it is empty while
  // no such page is shown.
  std::function<void()> retry;
  void reload_page() override {
    op("reload_page");
    ++reloads;
    stopped.reset();
    retry = nullptr;
  }
  void show_page_stopped(const std::string& text, const std::string& button, std::function<void()> again) override {
    op("show_page_stopped");
    stopped.emplace(text, button);
    retry = std::move(again);
  }
  // Adds to `delivered` but not to `batch_sizes`, so single events can be told from batches.
  void deliver_event(const std::string& name, const Json& payload) override { delivered.emplace_back(name, payload); }
  // Batches: their sizes; with `hold_batches` the page has not run them until `run_held()`.
  bool hold_batches = false;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::function<void()>> held;
  // The events count as delivered at once, even with hold_batches set; what is held back is only
  // `ran`, the page's word that it has finished. Two events sent while holding give batch_sizes
  // {2}, two entries in `delivered` and one in `held`. Without a `ran` there is nothing to hold.
  void deliver_events(const std::vector<std::pair<std::string, Json>>& events, std::function<void()> ran) override {
    batch_sizes.push_back(events.size());
    for (const auto& e : events) delivered.push_back(e);
    if (!ran) return;
    if (hold_batches)
      held.push_back(std::move(ran));
    else
      ran();
  }
  void run_held() {
    // Moved out first, because a finished batch may lead to the next one being delivered, which
    // adds to `held` again. That one waits for the next run_held.
    auto h = std::move(held);
    held.clear();
    for (auto& f : h) f();
  }

  // A close request from the system, as the real window passes it on.
  void request_close();
  // A call from the page; the answer lands in the returned slot when the reply comes.
  std::shared_ptr<std::optional<CommandResult>> page_call(const std::string& name, CallBody body,
                                                          bool own_content = true);

 private:
  // Notes the call twice: "show" in the window's own list, "window.show" in the shared log, where
  // its place among the other fakes' calls can be checked.
  void op(const char* name) {
    ops.emplace_back(name);
    log_.add(std::string("window.") + name);
  }
  CallLog& log_;
};

// Stores what it was last given and both callbacks, so a test plays a menu choice with on_menu and
// a click on the icon with on_icon.
class FakeTray : public TrayHost {
 public:
  explicit FakeTray(CallLog& log) : log_(log) {}
  // If not empty, create logs its entry and then fails with this text. The callbacks are not
  // stored then, so on_menu and on_icon must not be called.
  std::string create_error;
  bool present = false;
  // These count later changes only; the menu, icon and tooltip passed to create are stored without
  // being counted.
  int menu_sets = 0, icon_sets = 0, tooltip_sets = 0;
  std::string tooltip;
  TrayMenu menu;
  std::optional<IconImage> icon;
  std::function<void(const std::string&)> on_menu;
  std::function<void(TrayEvent)> on_icon;

  Result<> create(const std::string& id, const std::string& tip, const TrayMenu& m, const std::optional<IconImage>& i,
                  std::function<void(const std::string&)> menu_cb, std::function<void(TrayEvent)> icon_cb) override {
    log_.add("tray.create:" + id);
    if (!create_error.empty()) return Failure{create_error};
    present = true;
    tooltip = tip;
    menu = m;
    icon = i;
    on_menu = std::move(menu_cb);
    on_icon = std::move(icon_cb);
    return {};
  }
  bool exists() const override { return present; }
  // Whether a desktop host shows the icon; most tests run on a desktop with one.
  bool host = true;
  // Differs from exists(): with `host` false the icon has been created, yet the user has no way to
  // see or click it.
  bool shown() const override { return present && host; }
  Result<> set_tooltip(const std::string& t) override {
    ++tooltip_sets;
    tooltip = t;
    return {};
  }
  Result<> set_menu(const TrayMenu& m) override {
    ++menu_sets;
    menu = m;
    return {};
  }
  Result<> set_icon(const std::optional<IconImage>& i) override {
    ++icon_sets;
    icon = i;
    return {};
  }

 private:
  CallLog& log_;
};

class FakeNotifier : public Notifier {
 public:
  explicit FakeNotifier(CallLog& log) : log_(log) {}
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> shown;
  void init(const std::string&) override { log_.add("notifier.init"); }
  Result<> show(const std::string& title, const std::string& body) override {
    // Recorded before the failure is decided, so `shown` counts attempts: a notification that
    // failed is in it too.
    shown.emplace_back(title, body);
    if (fail) return Failure{"sin notificaciones"};
    return {};
  }

 private:
  CallLog& log_;
};

// Opens nothing: both questions come back at once with an empty answer, so no path ever reaches
// the caller from here.
class FakeDialogs : public Dialogs {
 public:
  explicit FakeDialogs(CallLog& log) : log_(log) {}
  void init() override { log_.add("dialogs.init"); }
  std::optional<std::string> open_file(const std::string&, const std::vector<FileFilter>&) override { return {}; }
  std::optional<std::string> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return {};
  }

 private:
  CallLog& log_;
};

class FakeClipboard : public Clipboard {
 public:
  explicit FakeClipboard(CallLog& log) : log_(log) {}
  void init() override { log_.add("clipboard.init"); }

 private:
  CallLog& log_;
};

// Both answers are empty until a test fills them in, which stands for a desktop that can't tell.
class FakeDesktop : public DesktopQueries {
 public:
  std::optional<std::pair<int, int>> cursor;
  std::optional<std::uint64_t> idle;
  std::optional<std::pair<int, int>> cursor_position() override { return cursor; }
  std::optional<std::uint64_t> idle_ms() override { return idle; }
};

// Work handed to the pool or to threads waits here until the test runs it.
class FakeTasks : public TaskRunner {
 public:
  // Makes start_thread answer false; the body is dropped, neither queued nor counted.
  // spawn_blocking is not affected.
  bool fail_threads = false;
  int blocking_spawned = 0;
  int threads_started = 0;
  // Shares one queue with start_thread, so run_all works through both kinds in the order they were
  // handed over, on the calling thread.
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(m_);
    ++blocking_spawned;
    queue_.push_back(std::move(work));
  }
  bool start_thread(std::function<void()> body) override {
    if (fail_threads) return false;
    std::lock_guard lock(m_);
    ++threads_started;
    queue_.push_back(std::move(body));
    return true;
  }
  int run_all();
  int pending() const {
    std::lock_guard lock(m_);
    return static_cast<int>(queue_.size());
  }

 private:
  mutable std::mutex m_;
  std::deque<std::function<void()>> queue_;
};

// Keeps the hook given to init, and run_before_exit plays the moment before the updater ends the
// process. Before init there is no hook and the call does nothing; install fails each time.
class FakeUpdater : public UpdaterFacility {
 public:
  explicit FakeUpdater(CallLog& log) : log_(log) {}
  std::function<void()> before_exit;
  void init(std::function<void()> hook) override {
    log_.add("updater.init");
    before_exit = std::move(hook);
  }
  Result<> install(const std::string&) override { return Failure{"no"}; }
  void run_before_exit() override {
    if (before_exit) before_exit();
  }

 private:
  CallLog& log_;
};

// Records every lock taken and released, in order ("take:<why>", "release"); `locks_held` counts the live ones.
// With `offers_none` the system has no lock to give.
class FakeInhibitor : public ShutdownInhibitor {
 public:
  bool offers_none = false;
  // Runs at each take and each release, to look at what else is going on at that moment.
  std::function<void(const std::string& entry)> on_entry;
  // The entry is noted before the lock exists, so on_entry sees locks_held() without the new one.
  // For a single lock it reads 0 during "take:", 1 while the lock lives and 0 during "release". An
  // attempt that gets no lock is noted as well.
  std::unique_ptr<Lock> take(const std::string& why) override {
    note("take:" + why);
    if (offers_none) return nullptr;
    ++held_;
    return std::make_unique<Held>(*this);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(m_);
    return entries_;
  }
  int locks_held() const { return held_.load(); }

 private:
  // Its destruction is the release. It refers back to the fake, so a lock must not outlive the
  // inhibitor it came from.
  struct Held : Lock {
    explicit Held(FakeInhibitor& f) : f(f) {}
    ~Held() override {
      --f.held_;
      f.note("release");
    }
    FakeInhibitor& f;
  };
  void note(const std::string& entry) {
    {
      std::lock_guard lock(m_);
      entries_.push_back(entry);
    }
    // Called after the mutex is let go, so the hook may itself ask for entries().
    if (on_entry) on_entry(entry);
  }
  mutable std::mutex m_;
  std::vector<std::string> entries_;
  std::atomic<int> held_{0};
};

// ---------------------------------------------------------------- services

class FakeSerial : public SerialService {
 public:
  explicit FakeSerial(CallLog& log) : log_(log) {}
  std::vector<std::string> sent;
  std::vector<std::vector<std::uint8_t>> sent_bytes;
  bool fail_sends = false;  // send throws, as a body that meets an allocation or library failure
  // The app and the hooks are dropped, so this fake never sends a line back; a test that needs one
  // emits it through the Shell.
  void start(std::shared_ptr<App>, MacroLineHooks) override { log_.add("serial.start"); }
  bool send(const std::string& cmd) override {
    // Thrown before the command is recorded, so `sent` holds only what went through. send_bytes
    // does not look at this flag.
    if (fail_sends) throw std::runtime_error("basic_string::_M_create");
    sent.push_back(cmd);
    return true;
  }
  bool send_bytes(std::span<const std::uint8_t> b) override {
    // Copied, because a span does not own its bytes and they may be gone when the test looks.
    sent_bytes.emplace_back(b.begin(), b.end());
    return true;
  }
  Json get_info() override { return Json{{"device", "teclado"}}; }
  std::string get_status() override { return "connected"; }
  bool reconnect() override { return true; }
  Json list_devices() override { return Json::array({Json{{"port", "/dev/x"}}}); }
  // Accepts only the port that list_devices names; another one is refused.
  bool select_device(const std::string& port) override { return port == "/dev/x"; }
  bool refresh_mirror(const std::string& port) override { return port == "/dev/x"; }

 private:
  CallLog& log_;
};

// The device link when no device is there.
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

class FakeRecorder : public RecorderService {
 public:
  explicit FakeRecorder(CallLog& log) : log_(log) {}
  // Each call to shutdown counts, with no guard here against a second one, so a value of 1 shows
  // that the caller kept to a single shutdown.
  std::atomic<int> shutdowns{0};
  std::atomic<int> finishes{0};
  std::atomic<bool> editor_capture{false};
  std::atomic<int> capture_stops{0};
  std::vector<bool> session_stops;
  // Starts as a text so that "never called" differs from a call whose options were null or empty.
  Json last_capture_opts = "unset";
  void store_app_handle(AppHandle) override { log_.add("recorder.store_app_handle"); }
  void start_hotkey_thread(AppHandle) override { log_.add("recorder.start_hotkey_thread"); }
  void shutdown() override {
    ++shutdowns;
    log_.add("recorder.shutdown");
  }
  void request_session_stop(bool silent) override { session_stops.push_back(silent); }
  bool finish_recording(AppHandle) override {
    ++finishes;
    return true;
  }
  // Reads and clears in one step: after a test sets the flag, the first call answers true and the
  // next one false.
  bool take_editor_capture_flag() override { return editor_capture.exchange(false); }
  void stop_capture() override { ++capture_stops; }
  CommandResult capture_start(AppHandle, const Json& opts) override {
    last_capture_opts = opts;
    return Json(true);
  }

 private:
  CallLog& log_;
};

// `running` follows start and stop and decides what current() answers: a fixed window while
// running, null otherwise.
class FakeForeground : public ForegroundService {
 public:
  explicit FakeForeground(CallLog& log) : log_(log) {}
  int starts = 0, stops = 0;
  bool running = false;
  bool available() override { return true; }
  bool start(AppHandle) override {
    ++starts;
    log_.add("foreground.start");
    running = true;
    return true;
  }
  void stop() override {
    ++stops;
    running = false;
  }
  Json current() override { return running ? Json{{"process", "code"}, {"title", "t"}, {"path", "/usr/bin/code"}} : Json(nullptr); }

 private:
  CallLog& log_;
};

class FakePlugins : public PluginsService {
 public:
  explicit FakePlugins(CallLog& log) : log_(log) {}
  void start(AppHandle) override { log_.add("plugins.start"); }

 private:
  CallLog& log_;
};

// Stands in for the updates and for the gate that holds an exit back while a device is written.
// Set `writing` before the exit is asked for; end_write then releases what waited.
class FakeUpdates : public UpdatesService {
 public:
  explicit FakeUpdates(CallLog& log) : log_(log) {}
  std::atomic<int> checks{0};
  bool fail_tips = false;  // tips_sync throws
  // A device write under way: the exit's gate answers false and keeps what runs at the write's end.
  bool writing = false;
  int writes_closed = 0;
  std::vector<std::function<void()>> after_write;
  // True means no write is under way, and `ended` is then dropped without being called. False
  // means it is kept for end_write. Each request counts, so two requests during one write give
  // writes_closed 2 and two kept functions.
  bool close_device_writes(std::function<void()> ended) override {
    std::lock_guard lock(write_mutex);
    ++writes_closed;
    if (!writing) return true;
    after_write.push_back(std::move(ended));
    return false;
  }
  // The write ends: what waited for it runs, here.
  void end_write() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(write_mutex);
      writing = false;
      // Taken out under the lock and run after it, so each function runs once and may call
      // close_device_writes without blocking. They run on the thread that calls end_write, not on
      // the main loop.
      run.swap(after_write);
    }
    for (auto& f : run) f();
  }
  // Public so that a test can read writes_closed while another thread may be in the gate. Don't
  // call close_device_writes or end_write while holding it: both lock it.
  std::mutex write_mutex;
  void firmware_state_new(AppHandle) override { log_.add("updates.firmware_state_new"); }
  void run_update_schedule(AppHandle) override { log_.add("updates.run_update_schedule"); }
  void run_update_check_task(AppHandle) override { ++checks; }
  void sync_tips_videos(AppHandle) override { log_.add("updates.sync_tips_videos"); }
  CommandResult tips_sync() override {
    if (fail_tips) throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
    return Json{{"descargados", 0}, {"fallos", 0}};
  }

 private:
  CallLog& log_;
};

// Every fake wired together, and a Shell over them.
struct ShellRig {
  // Declared first because the fakes below keep a reference to it: members are built in this order
  // and destroyed in reverse.
  CallLog log;
  FakeSingleInstance single{log};
  FakeEventLoop loop{log};
  FakeWindow window{log};
  FakeTray tray{log};
  FakeNotifier notifier{log};
  FakeDialogs dialogs{log};
  FakeClipboard clipboard{log};
  FakeDesktop desktop;
  FakeTasks tasks;
  FakeUpdater updater{log};
  // The services are shared with the Shell, unlike the facilities, but they still refer to the
  // rig's log, so a copy kept past the rig must not be used.
  std::shared_ptr<FakeSerial> serial = std::make_shared<FakeSerial>(log);
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(log);
  std::shared_ptr<FakeForeground> foreground = std::make_shared<FakeForeground>(log);
  std::shared_ptr<FakePlugins> plugins = std::make_shared<FakePlugins>(log);
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>(log);
  Json config = Json::object();  // what config_load answers at setup

  Facilities facilities();
  Services services();
  // A Shell over the fakes, not set up.
  std::shared_ptr<Shell> make_shell();
  // A Shell after a successful setup (shown unless `hidden`), with the start-up's posted work done.
  std::shared_ptr<Shell> started_shell(bool hidden = false);
};

}  // namespace teko::testing
