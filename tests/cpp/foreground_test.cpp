// The foreground watcher: its passes against a scripted desktop, the thread's start and stop, and the
// X11 source under Xvfb with a window manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "src/foreground/foreground.hpp"
#include "src/main.hpp"
#include "src/platform/x11_foreground.hpp"
#include "support/fake_facilities.hpp"
#include "support/xvfb_server.hpp"

namespace teko {
namespace {

using namespace std::chrono_literals;

// Events the watcher emits, with a wait for a condition on them.
class WaitingApp final : public App {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    if (event == "foreground:change") changes_.push_back(payload);
    cv_.notify_all();
  }
  void show_main_window() override {}
  // Waits (up to 10 s) until at least n changes came; answers them.
  std::vector<Json> wait_changes(std::size_t n) {
    std::unique_lock l(m_);
    cv_.wait_for(l, 10s, [&] { return changes_.size() >= n; });
    return changes_;
  }
  // Waits (up to 10 s) for a change satisfying `pred`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred) {
    std::unique_lock l(m_);
    std::optional<Json> found;
    cv_.wait_for(l, 10s, [&] {
      for (const auto& c : changes_)
        if (pred(c)) found = c;
      return found.has_value();
    });
    return found;
  }
  std::vector<Json> changes() {
    std::lock_guard l(m_);
    return changes_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> changes_;
};

// One pass after the other from a script; executables by pid.
class ScriptedSession final : public ForegroundSession {
 public:
  std::deque<std::optional<SeenWindow>> passes;
  std::map<pid_t, std::string> exes;
  std::optional<SeenWindow> active() override {
    auto w = passes.front();
    passes.pop_front();
    return w;
  }
  std::optional<std::string> executable(pid_t pid) override {
    ++reads;
    auto it = exes.find(pid);
    if (it == exes.end()) return std::nullopt;
    return it->second;
  }
  void wait(std::chrono::milliseconds) override {}
  int reads = 0;
};

SeenWindow win(std::uint64_t h, std::string title, pid_t pid = 10) { return SeenWindow{h, std::move(title), pid, false}; }

std::vector<ForegroundInfo> run_passes(ScriptedSession& s, pid_t own = 99) {
  WatcherPass pass(own);
  std::vector<ForegroundInfo> out;
  while (!s.passes.empty())
    if (auto info = pass.run(s)) out.push_back(*info);
  return out;
}

TEST(ForegroundPass, AnnouncesNewWindowsAndTitlesOnly) {
  ScriptedSession s;
  s.exes[10] = "/opt/Foo/Foo App";
  s.exes[20] = "/usr/bin/code";
  s.passes = {win(1, "A"), win(1, "A"), std::nullopt, win(1, "A"), win(1, "B"), win(2, "B", 20)};
  auto got = run_passes(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ForegroundInfo{"Foo App", "A", "/opt/Foo/Foo App"}));
  // A title change of the same window keeps the first record's process and path.
  EXPECT_EQ(got[1], (ForegroundInfo{"Foo App", "B", "/opt/Foo/Foo App"}));
  EXPECT_EQ(got[2], (ForegroundInfo{"code", "B", "/usr/bin/code"}));
  // The process is read only on a change.
  EXPECT_EQ(s.reads, 3);
}

TEST(ForegroundPass, TitlesAreCleanedAndCut) {
  const std::string surrogate = "a\xED\xA0\x80z";  // an unpaired surrogate in UTF-8 form
  const std::string long_title(600, 'x');
  std::string emoji_at_cut(510, 'y');
  emoji_at_cut += "\xF0\x9F\x98\x80";  // U+1F600 takes units 511 and 512
  ScriptedSession s;
  s.passes = {win(1, surrogate), win(2, long_title), win(3, emoji_at_cut), win(4, "")};
  auto got = run_passes(s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].title, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(got[1].title, std::string(511, 'x'));
  EXPECT_EQ(got[2].title, std::string(510, 'y') + "\xEF\xBF\xBD");
  EXPECT_EQ(got[3].title, "");
}

TEST(ForegroundPass, ProcessThatCannotBeReadGivesEmptyFields) {
  ScriptedSession s;
  s.exes[30] = "/usr/lib/thing/worker (deleted)";
  s.exes[40] = "/" + std::string(1100, 'p');
  SeenWindow remote = win(5, "remote", 10);
  remote.remote = true;
  s.exes[10] = "/usr/bin/local";
  s.passes = {win(1, "no pid", 0), win(2, "locked", 77), win(3, "gone", 30), win(4, "long", 40), remote};
  auto got = run_passes(s);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (ForegroundInfo{"", "no pid", ""}));
  EXPECT_EQ(got[1], (ForegroundInfo{"", "locked", ""}));
  EXPECT_EQ(got[2], (ForegroundInfo{"worker", "gone", "/usr/lib/thing/worker"}));
  EXPECT_EQ(got[3], (ForegroundInfo{"", "long", ""}));
  EXPECT_EQ(got[4], (ForegroundInfo{"", "remote", ""}));
}

TEST(ForegroundPass, OwnWindowsArePassedOver) {
  ScriptedSession s;
  s.exes[10] = "/usr/bin/gimp";
  s.passes = {win(1, "GIMP"), win(7, "Teko", 99), win(7, "Teko 2", 99), win(1, "GIMP"), win(7, "Teko", 99),
              win(2, "Otra")};
  auto got = run_passes(s, 99);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "GIMP");
  EXPECT_EQ(got[1].title, "Otra");
}

// A desktop whose window in front the test changes; each session counts as one watcher thread.
class SettableSource final : public ForegroundSource {
 public:
  struct Desk {
    std::mutex m;
    std::condition_variable cv;
    std::optional<SeenWindow> front;
    int generation = 0;
    int open_sessions = 0;
    int sessions = 0;
  };
  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  bool avail = true;
  std::chrono::milliseconds open_delay{0};  // a desktop slow to answer

  class Session final : public ForegroundSession {
   public:
    explicit Session(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
    ~Session() override {
      std::lock_guard l(d_->m);
      --d_->open_sessions;
      d_->cv.notify_all();
    }
    std::optional<SeenWindow> active() override {
      std::lock_guard l(d_->m);
      seen_ = d_->generation;
      return d_->front;
    }
    std::optional<std::string> executable(pid_t) override { return "/usr/bin/prog"; }
    void wait(std::chrono::milliseconds at_most) override {
      std::unique_lock l(d_->m);
      d_->cv.wait_for(l, at_most, [&] { return d_->generation != seen_; });
    }

   private:
    std::shared_ptr<Desk> d_;
    int seen_ = 0;
  };

  bool available() override { return avail; }
  std::unique_ptr<ForegroundSession> open() override {
    std::this_thread::sleep_for(open_delay);
    std::lock_guard l(desk->m);
    ++desk->open_sessions;
    ++desk->sessions;
    return std::make_unique<Session>(desk);
  }
  void show(SeenWindow w) {
    std::lock_guard l(desk->m);
    desk->front = std::move(w);
    ++desk->generation;
    desk->cv.notify_all();
  }
  // Waits (up to 10 s) until exactly n sessions are open.
  bool wait_open(int n) {
    std::unique_lock l(desk->m);
    return desk->cv.wait_for(l, 10s, [&] { return desk->open_sessions == n; });
  }
  int sessions() {
    std::lock_guard l(desk->m);
    return desk->sessions;
  }
};

// Watcher threads keep their session until they end; the test waits for that through the source.
TEST(ForegroundWatcher, StartStopAndCurrent) {
  auto source = std::make_shared<SettableSource>();
  ForegroundWatcher watcher({.source = source, .own_pid = 99, .period = 20ms});
  auto app = std::make_shared<WaitingApp>();
  EXPECT_EQ(watcher.current(), Json(nullptr));
  watcher.stop();  // without a watcher: nothing happens
  source->show(win(1, "uno"));
  EXPECT_TRUE(watcher.start(app));
  EXPECT_TRUE(watcher.start(app));
  auto first = app->wait_changes(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (Json{{"process", "prog"}, {"title", "uno"}, {"path", "/usr/bin/prog"}}));
  EXPECT_EQ(source->sessions(), 1);
  source->show(win(1, "dos"));
  ASSERT_EQ(app->wait_changes(2).size(), 2u);
  watcher.stop();
  ASSERT_TRUE(source->wait_open(0));
  // The last record stays after the stop; nothing more is announced.
  EXPECT_EQ(watcher.current()["title"], "dos");
  source->show(win(2, "tres"));
  EXPECT_EQ(watcher.current()["title"], "dos");
  // A new start announces the window in front at once.
  EXPECT_TRUE(watcher.start(app));
  ASSERT_EQ(app->wait_changes(3).size(), 3u);
  EXPECT_EQ(app->changes()[2]["title"], "tres");
  watcher.stop();
  ASSERT_TRUE(source->wait_open(0));
  EXPECT_EQ(app->changes().size(), 3u);
}

TEST(ForegroundWatcher, StartAnswersOnceTheNewThreadHasSeenTheWindowInFront) {
  auto source = std::make_shared<SettableSource>();
  ForegroundWatcher watcher({.source = source, .own_pid = 99, .period = 20ms});
  auto app = std::make_shared<WaitingApp>();
  source->show(win(1, "antes"));
  ASSERT_TRUE(watcher.start(app));
  ASSERT_EQ(app->wait_changes(1).size(), 1u);
  watcher.stop();
  ASSERT_TRUE(source->wait_open(0));
  // Another window came to the front while stopped, and the desktop is slow to answer the new thread.
  source->show(win(2, "ahora"));
  source->open_delay = 150ms;
  ASSERT_TRUE(watcher.start(app));
  EXPECT_EQ(watcher.current()["title"], "ahora");
  watcher.stop();
  ASSERT_TRUE(source->wait_open(0));
}

// A burst of switches: each wake-up of the watcher finds the next window in front, and ten more switches
// happen during each quiet period after an announcement.
class BurstSession final : public ForegroundSession {
 public:
  struct Desk {
    std::mutex m;
    int front = 0;
    int last = 40;                // the burst ends on this window
    std::vector<int> quiet_from;  // the window in front when each quiet period began
  };
  explicit BurstSession(std::shared_ptr<Desk> d) : d_(std::move(d)) {}
  std::optional<SeenWindow> active() override {
    std::lock_guard l(d_->m);
    return win(static_cast<std::uint64_t>(d_->front) + 1, "w" + std::to_string(d_->front));
  }
  std::optional<std::string> executable(pid_t) override { return "/usr/bin/prog"; }
  void wait(std::chrono::milliseconds) override {
    {
      std::lock_guard l(d_->m);
      if (d_->front < d_->last) {
        ++d_->front;
        return;
      }
    }
    std::this_thread::sleep_for(1ms);
  }

 private:
  std::shared_ptr<Desk> d_;
};

class BurstSource final : public ForegroundSource {
 public:
  std::shared_ptr<BurstSession::Desk> desk = std::make_shared<BurstSession::Desk>();
  bool available() override { return true; }
  std::unique_ptr<ForegroundSession> open() override { return std::make_unique<BurstSession>(desk); }
};

TEST(ForegroundWatcher, ChangesInsideTheQuietPeriodAreMergedIntoTheLastWindow) {
  auto source = std::make_shared<BurstSource>();
  auto desk = source->desk;
  ForegroundWatcher watcher({.source = source,
                             .own_pid = 99,
                             .period = 400ms,
                             .sleep = [desk](std::chrono::milliseconds d) {
                               std::lock_guard l(desk->m);
                               desk->quiet_from.push_back(desk->front);
                               desk->front = std::min(desk->front + 10, desk->last);
                               EXPECT_EQ(d, 400ms);
                             }});
  auto app = std::make_shared<WaitingApp>();
  ASSERT_TRUE(watcher.start(app));
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& c : app->changes()) out.push_back(c["title"]);
    return out;
  };
  ASSERT_EQ(app->wait_changes(5).size(), 5u);
  EXPECT_EQ(titles(), (std::vector<std::string>{"w0", "w10", "w20", "w30", "w40"}));
  // After the burst, quiet: one more switch is announced at once, with no quiet period before it.
  {
    std::lock_guard l(desk->m);
    desk->last = 41;
  }
  ASSERT_EQ(app->wait_changes(6).size(), 6u);
  EXPECT_EQ(titles().back(), "w41");
  auto quiet_from = [&] {
    std::lock_guard l(desk->m);
    return desk->quiet_from;
  };
  for (int i = 0; i < 200 && quiet_from().size() < 6; ++i) std::this_thread::sleep_for(5ms);
  watcher.stop();
  EXPECT_EQ(quiet_from(), (std::vector<int>{0, 10, 20, 30, 40, 41}));
}

// The shell at start-up with switching on and no window manager yet: availability is asked again until one
// is there, and the watcher starts then, if switching is still on.
class LateWindowManager final : public testing::FakeForeground {
 public:
  using FakeForeground::FakeForeground;
  bool wm = false;
  int refused = 0;
  bool available() override { return wm; }
  bool start(AppHandle app) override {
    if (!wm) {
      ++refused;
      return false;
    }
    return FakeForeground::start(app);
  }
};

TEST(ForegroundAtStartUp, AWindowManagerThatComesLaterStartsTheWatcher) {
  struct Case {
    const char* what;
    bool still_on;  // switching still on in the configuration when the window manager comes
    int starts;
  } cases[] = {{"still on", true, 1}, {"turned off meanwhile", false, 0}};
  for (const auto& c : cases) {
    testing::ShellRig rig;
    auto late = std::make_shared<LateWindowManager>(rig.log);
    rig.foreground = late;
    rig.config = {{"autoProfile", {{"enabled", true}}}};
    ASSERT_NE(rig.started_shell(), nullptr);
    EXPECT_EQ(late->refused, 1) << c.what;
    rig.loop.fire_timers();
    rig.loop.fire_timers();
    EXPECT_EQ(late->starts, 0) << c.what;
    late->wm = true;
    if (!c.still_on) rig.config = {{"autoProfile", {{"enabled", false}}}};
    rig.loop.fire_timers();
    EXPECT_EQ(late->starts, c.starts) << c.what;
    // Decided: no more looking.
    rig.loop.fire_timers();
    EXPECT_EQ(late->starts, c.starts) << c.what;
    EXPECT_EQ(late->refused, 1) << c.what;
  }
}

TEST(ForegroundWatcher, UnavailableOrRefusedThreadStartsNothing) {
  auto source = std::make_shared<SettableSource>();
  source->avail = false;
  ForegroundWatcher watcher({.source = source});
  EXPECT_FALSE(watcher.available());
  EXPECT_FALSE(watcher.start(nullptr));
  EXPECT_EQ(source->sessions(), 0);

  auto ok_source = std::make_shared<SettableSource>();
  int tries = 0;
  ForegroundWatcher refused({.source = ok_source, .start_thread = [&](std::function<void()>) {
                               ++tries;
                               return false;
                             }});
  EXPECT_FALSE(refused.start(nullptr));
  EXPECT_FALSE(refused.start(nullptr));  // the slot was given back: it tries again
  EXPECT_EQ(tries, 2);
}

// ------------------------------------------------------------------------------------- X11 with openbox

// A child process killed at the end of the test.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// The environment of this process with DISPLAY set to `display` and no WAYLAND_DISPLAY.
std::vector<std::string> child_environment(const std::string& display) {
  std::vector<std::string> env{"DISPLAY=" + display};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=") && !std::string_view(*e).starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(*e);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child of a threaded process may only make async-signal-safe calls: everything it needs is built first.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display, int stdin_fd = -1, int stdout_fd = -1) {
  std::vector<std::string> arg_texts = argv, env_texts = child_environment(display);
  auto args = pointers(arg_texts);
  auto env = pointers(env_texts);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

std::string run_out(const std::vector<std::string>& argv, const std::string& display) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = spawn(argv, display, -1, fds[1]);
  ::close(fds[1]);
  return testing::drain_child(fds[0], pid);
}

// Retries `probe` until it answers true, for up to 10 s (a new display and window manager need a moment).
bool eventually(const std::function<bool()>& probe) {
  for (int i = 0; i < 200; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The window program: two GTK windows whose titles come from its stdin ("<n> <title>" renames window n).
constexpr const char* kWindowsScript = R"(
import sys, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
wins = []
for t in sys.argv[1:]:
    w = Gtk.Window(title=t); w.set_default_size(200, 120); w.show_all(); wins.append(w)
def line(src, cond):
    l = sys.stdin.readline()
    if not l: Gtk.main_quit(); return False
    n, title = l.rstrip('\n').split(' ', 1)
    wins[int(n)].set_title(title)
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN, line)
print('ready', flush=True)
Gtk.main()
)";

TEST(X11Foreground, FollowsActivatedWindowsUnderOpenbox) {
  if (!testing::program_in_path("openbox") || !testing::program_in_path("xdotool") ||
      !testing::program_in_path("python3"))
    GTEST_SKIP() << "openbox, xdotool or python3 missing";
  testing::XvfbServer x;
  auto display = x.start();
  if (!display) GTEST_SKIP() << "Xvfb missing";
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");

  // Without a window manager nobody keeps _NET_ACTIVE_WINDOW.
  EXPECT_FALSE(X11ForegroundSource(*display).available());
  Child wm;
  wm.pid = spawn({"openbox", "--sm-disable"}, *display);
  ASSERT_TRUE(eventually([&] { return X11ForegroundSource(*display).available(); }));
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(X11ForegroundSource(*display).available());
  ::unsetenv("WAYLAND_DISPLAY");

  // The window program under a distinctive name: a copy of the interpreter.
  auto dir = std::filesystem::temp_directory_path() / ("teko-fg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto prog = dir / "ventana-rara";
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), prog,
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(dir / "ventanas.py") << kWindowsScript;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  Child windows;
  windows.pid = spawn({prog.string(), (dir / "ventanas.py").string(), "Primera ventana", "Segunda ventana"}, *display,
                      in[0]);
  ::close(in[0]);

  // Each window by its title, once it is mapped.
  auto window_id = [&](const std::string& title) {
    std::string id = run_out({"xdotool", "search", "--name", "^" + title + "$"}, *display);
    return id.substr(0, id.find('\n'));
  };
  std::string first_id, second_id;
  ASSERT_TRUE(eventually([&] {
    first_id = window_id("Primera ventana");
    second_id = window_id("Segunda ventana");
    return !first_id.empty() && !second_id.empty();
  }));

  ForegroundWatcher watcher({.source = std::make_shared<X11ForegroundSource>(*display)});
  auto app = std::make_shared<WaitingApp>();
  ASSERT_TRUE(watcher.start(app));
  const std::string path = std::filesystem::canonical(prog).string();
  auto is = [&](const std::string& title) {
    return [&, title](const Json& c) {
      return c["title"] == title && c["process"] == "ventana-rara" && c["path"] == path;
    };
  };
  auto reference_active = [&] { return run_out({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, *display); };

  run_out({"xdotool", "windowactivate", "--sync", first_id}, *display);
  EXPECT_TRUE(app->wait_for(is("Primera ventana")).has_value()) << reference_active();
  run_out({"xdotool", "windowactivate", "--sync", second_id}, *display);
  EXPECT_TRUE(app->wait_for(is("Segunda ventana")).has_value()) << reference_active();
  // The reference reader agrees on the window in front.
  std::ostringstream hex;
  hex << "0x" << std::hex << std::stoul(second_id);
  EXPECT_NE(reference_active().find(hex.str()), std::string::npos);
  // A title change of the window in front is a change.
  const std::string rename = "1 Segunda ventana — cambiada\n";
  ASSERT_EQ(::write(in[1], rename.data(), rename.size()), static_cast<ssize_t>(rename.size()));
  EXPECT_TRUE(app->wait_for(is("Segunda ventana — cambiada")).has_value());
  EXPECT_EQ(watcher.current()["title"], "Segunda ventana — cambiada");
  watcher.stop();
  ::close(in[1]);
  windows.stop();
  wm.stop();
  std::filesystem::remove_all(dir);
}

// Closing the window in front (Alt+F4, openbox's own binding) while the watcher is waiting: openbox moves
// straight to the window focused before, and that is the next announcement, with no nameless record of the
// closed window in between.
TEST(X11Foreground, ClosingTheWindowInFrontAnnouncesTheNextWindowOnly) {
  if (!testing::program_in_path("openbox") || !testing::program_in_path("xdotool") ||
      !testing::program_in_path("python3"))
    GTEST_SKIP() << "openbox, xdotool or python3 missing";
  testing::XvfbServer x;
  auto display = x.start();
  if (!display) GTEST_SKIP() << "Xvfb missing";
  // Alt+F4 is typed below: the keyboard takes its final map before openbox takes its grabs.
  ASSERT_TRUE(x.settle_keyboard());
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  Child wm;
  wm.pid = spawn({"openbox", "--sm-disable"}, *display);
  ASSERT_TRUE(eventually([&] { return X11ForegroundSource(*display).available(); }));

  auto dir = std::filesystem::temp_directory_path() / ("teko-fg-close-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ventanas.py") << kWindowsScript;
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const std::vector<std::string> closed = {"Cierra uno", "Cierra dos", "Cierra tres"};
  std::vector<std::string> argv = {"/usr/bin/python3", (dir / "ventanas.py").string(), "Se queda"};
  argv.insert(argv.end(), closed.begin(), closed.end());
  Child windows;
  windows.pid = spawn(argv, *display, in[0]);
  ::close(in[0]);
  auto window_id = [&](const std::string& title) {
    std::string id = run_out({"xdotool", "search", "--name", "^" + title + "$"}, *display);
    return id.substr(0, id.find('\n'));
  };
  std::map<std::string, std::string> ids;
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : std::vector<std::string>{"Se queda", "Cierra uno", "Cierra dos", "Cierra tres"})
      if ((ids[t] = window_id(t)).empty()) return false;
    return true;
  }));

  // Each quiet period after an announcement is counted as it ends: the watcher then waits for the desktop.
  auto quiet_ended = std::make_shared<std::atomic<std::size_t>>(0);
  ForegroundWatcher watcher({.source = std::make_shared<X11ForegroundSource>(*display),
                             .sleep = [quiet_ended](std::chrono::milliseconds d) {
                               std::this_thread::sleep_for(d);
                               quiet_ended->fetch_add(1);
                             }});
  auto app = std::make_shared<WaitingApp>();
  ASSERT_TRUE(watcher.start(app));
  // Whether `title` was announced at or after change number `from`.
  auto announced = [&](std::size_t from, const std::string& title) {
    return eventually([&] {
      auto all = app->changes();
      for (std::size_t i = from; i < all.size(); ++i)
        if (all[i]["title"] == title) return true;
      return false;
    });
  };
  run_out({"xdotool", "windowactivate", "--sync", ids["Se queda"]}, *display);
  ASSERT_TRUE(announced(0, "Se queda"));
  for (const auto& title : closed) {
    SCOPED_TRACE(title);
    const std::size_t before = app->changes().size();
    run_out({"xdotool", "windowactivate", "--sync", ids[title]}, *display);
    ASSERT_TRUE(announced(before, title));
    const std::size_t mark = app->changes().size();
    ASSERT_TRUE(eventually([&] { return quiet_ended->load() >= mark; }));
    run_out({"xdotool", "key", "alt+F4"}, *display);
    auto after = app->wait_changes(mark + 1);
    ASSERT_GT(after.size(), mark);
    EXPECT_EQ(after[mark]["title"], "Se queda") << Json(after).dump();
  }
  watcher.stop();
  ::close(in[1]);
  windows.stop();
  wm.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace teko
