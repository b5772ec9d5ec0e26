// The foreground watcher and the installed-programs scan, each beside a floor measured in the same run:
// - activation latency: from starting `xdotool windowactivate` to the watcher's "foreground:change", beside
//   a bare X client that waits for the same _NET_ACTIVE_WINDOW change on the root window (median, p99); each
//   activation comes after the watcher's quiet period;
// - idle cost: the process's CPU time while the watcher runs with nothing changing, beside a thread that
//   only wakes every 400 ms (TEKO_BENCH_IDLE_S seconds each, 60 by default);
// - the scan of 2,000 application entries through GIO, beside a plain walk that reads the same files.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/apps/installed_apps.hpp"
#include "src/foreground/foreground.hpp"
#include "src/platform/x11_foreground.hpp"
#include "src/platform/xcb_util.hpp"
#include "tests/cpp/support/xvfb_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Desktop {
  teko::testing::XvfbServer x;
  std::string display;
  pid_t wm = -1;
  pid_t helper = -1;
  std::vector<xcb_window_t> windows;
  bool ok = false;

  Desktop() {
    if (!teko::testing::program_in_path("openbox") || !teko::testing::program_in_path("xdotool")) return;
    auto d = x.start();
    if (!d) return;
    display = *d;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    wm = ::fork();
    if (wm == 0) {
      // The window manager finds its theme in the usual data folders, not in the programs' fixture.
      ::unsetenv("XDG_DATA_DIRS");
      ::unsetenv("XDG_DATA_HOME");
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !teko::X11ForegroundSource(display).available(); ++i) std::this_thread::sleep_for(50ms);
    // Two GTK windows of a helper program, which the window manager manages like any other.
    helper = ::fork();
    if (helper == 0) {
      ::unsetenv("XDG_DATA_DIRS");
      ::unsetenv("XDG_DATA_HOME");
      ::execl("/usr/bin/python3", "python3", "-c",
               "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
               "for t in ('ventana 0', 'ventana 1'):\n"
               "    w = Gtk.Window(title=t); w.set_default_size(250, 150); w.show_all()\nGtk.main()\n",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && windows.size() < 2; ++i) {
      windows.clear();
      for (const char* t : {"^ventana 0$", "^ventana 1$"}) {
        const std::string id = search(t);
        if (!id.empty()) windows.push_back(static_cast<xcb_window_t>(std::stoul(id)));
      }
      if (windows.size() < 2) std::this_thread::sleep_for(50ms);
    }
    ok = windows.size() == 2;
    if (!ok) std::fprintf(stderr, "[bench] display %s: %zu windows found\n", display.c_str(), windows.size());
  }
  // The first window whose name matches, through xdotool.
  std::string search(const char* pattern) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("xdotool", "xdotool", "search", "--name", pattern, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out = teko::testing::drain_child(fds[0], pid);
    return out.substr(0, out.find('\n'));
  }
  ~Desktop() {
    if (helper > 0) {
      ::kill(helper, SIGTERM);
      ::waitpid(helper, nullptr, 0);
    }
    if (wm > 0) {
      ::kill(wm, SIGTERM);
      ::waitpid(wm, nullptr, 0);
    }
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

// Starts `xdotool windowactivate <w>` without waiting for it to end.
pid_t activate(xcb_window_t w) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string id = std::to_string(w);
    ::execlp("xdotool", "xdotool", "windowactivate", id.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

class TimedApp final : public teko::App {
 public:
  void emit(const std::string&, const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    last_ = payload.value("title", "");
    at_ = Clock::now();
    ++count_;
    cv_.notify_all();
  }
  void show_main_window() override {}
  // Waits for an announcement of `title` after `seen` earlier ones; answers its time.
  std::optional<Clock::time_point> wait(const std::string& title, int seen) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, 5s, [&] { return count_ > seen && last_ == title; })) return std::nullopt;
    return at_;
  }
  int count() {
    std::lock_guard l(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string last_;
  Clock::time_point at_;
  int count_ = 0;
};

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ActivationToChange(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ok) {
    state.SkipWithError("no Xvfb with openbox managing the test windows");
    return;
  }
  auto app = std::make_shared<TimedApp>();
  teko::ForegroundWatcher watcher({.source = std::make_shared<teko::X11ForegroundSource>(d.display)});
  watcher.start(app);
  std::vector<double> us;
  int i = 0;
  // After an announcement the watcher stays quiet for one period and merges what comes meanwhile; each
  // activation here comes after that, so what is measured is the reaction to a first change.
  const auto quiet = teko::ForegroundOptions{}.period + 20ms;
  for (auto _ : state) {
    const int which = (i++) % 2;
    const int seen = app->count();
    std::this_thread::sleep_for(quiet);
    auto t0 = Clock::now();
    pid_t p = activate(d.windows[which]);
    auto t1 = app->wait("ventana " + std::to_string(which), seen);
    ::waitpid(p, nullptr, 0);
    if (!t1) {
      state.SkipWithError("an activation was not announced");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
  }
  watcher.stop();
  report(state, us);
}
BENCHMARK(BM_ActivationToChange)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a bare client that listens to the root window and reads the active window back.
void BM_BareClientActiveWindowRoundTrip(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ok) {
    state.SkipWithError("no Xvfb with openbox managing the test windows");
    return;
  }
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(d.display.c_str(), &screen_no);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t active = teko::xcb_atom(c, "_NET_ACTIVE_WINDOW");
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const int which = (i++) % 2;
    auto t0 = Clock::now();
    pid_t p = activate(d.windows[which]);
    std::optional<Clock::time_point> t1;
    while (!t1) {
      pollfd pf{xcb_get_file_descriptor(c), POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) break;
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == active) {
          auto cookie = xcb_get_property(c, 0, root, active, XCB_ATOM_WINDOW, 0, 1);
          teko::XcbReply<xcb_get_property_reply_t> r{xcb_get_property_reply(c, cookie, nullptr)};
          if (r && xcb_get_property_value_length(r.r) == 4 &&
              *static_cast<std::uint32_t*>(xcb_get_property_value(r.r)) == d.windows[which])
            t1 = Clock::now();
        }
        std::free(e);
      }
    }
    ::waitpid(p, nullptr, 0);
    if (!t1) {
      state.SkipWithError("an activation was not seen");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(*t1 - t0).count());
  }
  xcb_disconnect(c);
  report(state, us);
}
BENCHMARK(BM_BareClientActiveWindowRoundTrip)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

std::chrono::seconds idle_span() {
  const char* s = std::getenv("TEKO_BENCH_IDLE_S");
  return std::chrono::seconds(s ? std::max(1, std::atoi(s)) : 60);
}

void BM_WatcherIdleCpu(benchmark::State& state) {
  auto& d = desktop();
  if (!d.ok) {
    state.SkipWithError("no Xvfb with openbox managing the test windows");
    return;
  }
  for (auto _ : state) {
    teko::ForegroundWatcher watcher({.source = std::make_shared<teko::X11ForegroundSource>(d.display)});
    watcher.start(std::make_shared<TimedApp>());
    std::this_thread::sleep_for(1s);  // past the first announcement
    const double before = cpu_ms();
    std::this_thread::sleep_for(idle_span());
    state.counters["cpu_ms"] = cpu_ms() - before;
    watcher.stop();
  }
}
BENCHMARK(BM_WatcherIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor: a thread that only wakes every 400 ms.
void BM_IdleThreadCpu(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> run{true};
    std::thread t([&] {
      while (run) ::poll(nullptr, 0, 400);
    });
    const double before = cpu_ms();
    std::this_thread::sleep_for(idle_span());
    state.counters["cpu_ms"] = cpu_ms() - before;
    run = false;
    t.join();
  }
}
BENCHMARK(BM_IdleThreadCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

fs::path fixture_root() {
  static fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("teko-apps-bench-" + std::to_string(::getpid()));
    fs::create_directories(r / "home" / "applications");
    fs::create_directories(r / "sys" / "applications");
    for (int i = 0; i < 2000; ++i) {
      const auto dir = r / (i % 4 == 0 ? "home" : "sys") / "applications";
      std::ofstream(dir / ("prog" + std::to_string(i) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Programa " << i << "\nName[es]=Programa número " << i
          << "\nExec=true %U\nIcon=prog" << i << "\nCategories=Utility;\n" << (i % 50 == 0 ? "NoDisplay=true\n" : "");
    }
    return r;
  }();
  return root;
}

void BM_ScanInstalledApps(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) n = teko::scan_installed_apps().size();
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanInstalledApps)->Unit(benchmark::kMillisecond);

// The floor: walking the same folders and reading every file.
void BM_PlainWalkOfEntries(benchmark::State& state) {
  const auto root = fixture_root();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const char* part : {"home", "sys"}) {
      for (const auto& e : fs::recursive_directory_iterator(root / part / "applications")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainWalkOfEntries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // GIO reads the XDG folders once per process: point them at the fixture before anything else.
  const auto root = fixture_root();
  ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "sys").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
