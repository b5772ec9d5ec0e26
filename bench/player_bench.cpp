// The sequence player against a real X server (a private Xvfb) with the XTest injector:
// - delay accuracy: 1000 delays of 1 to 50 ms, requested against measured (median and p99 of the excess);
// - typing rate of a 1,000-character text, typed as Unicode characters (each arriving at a window that
//   counts them) and pasted through the clipboard.
#include <benchmark/benchmark.h>

#include "core/utf8.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <X11/Xlib.h>

#include "src/platform/x11_input.hpp"
#include "src/sequences/player.hpp"
#include "src/platform/x11_clipboard.hpp"
#include "tests/cpp/support/xvfb_server.hpp"

namespace {

using namespace teko;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Times run_actions, the sequence player, on one private X server that display() starts on first
// use; an empty address makes each benchmark skip. xtest_env joins an XTest injector, a clock and
// a clipboard, and each benchmark feeds it a macro holding a single action. The clipboard picks
// the route for text: NoClipboard fails every call, so characters are typed and KeyCounter counts
// them on its own connection and thread, while X11ClipboardText allows a paste. KeyCounter must
// have the focus before typing starts, and its count is reset before each run.
testing::XvfbServer& server() {
  static testing::XvfbServer s;
  return s;
}

// The lambda runs once, so a failed start is remembered as an empty string and not retried.
// XInitThreads has to precede other Xlib calls in a program that shares Xlib between threads.
const std::string& display() {
  static const std::string d = [] {
    XInitThreads();
    return server().start().value_or("");
  }();
  return d;
}

class NoClipboard : public ClipboardText {
 public:
  teko::Result<std::string> read_text() override { return teko::Failure{"sin texto"}; }
  teko::Result<> write_text(const std::string&) override { return teko::Failure{"sin portapapeles"}; }
};

SequenceEnv xtest_env(std::shared_ptr<ClipboardText> clipboard) {
  SequenceEnv env;
  env.input = std::make_shared<X11InputInjector>(display());
  env.clipboard = std::move(clipboard);
  env.clock = std::make_shared<SteadyPlayerClock>();
  env.diag = stderr_line;
  return env;
}

// A focused window counting the key presses it receives.
class KeyCounter {
 public:
  // The window must be viewable before XSetInputFocus, which otherwise fails with BadMatch, so the
  // constructor waits for MapNotify; StructureNotifyMask is what makes that event arrive. The
  // thread starts last and is then the only user of dpy_ until the destructor has joined it.
  KeyCounter() {
    dpy_ = XOpenDisplay(display().c_str());
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | StructureNotifyMask;
    a.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWEventMask | CWOverrideRedirect, &a);
    XMapRaised(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] {
      while (!quit_) {
        // Drain Xlib's own queue before polling: events already read from the socket would not
        // wake poll. The 5 ms limit also lets quit_ be noticed when nothing arrives.
        while (XPending(dpy_) > 0) {
          XEvent e;
          XNextEvent(dpy_, &e);
          if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
          if (e.type == KeyPress) ++presses_;
        }
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 5);
      }
    });
  }
  ~KeyCounter() {
    quit_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  void reset() { presses_ = 0; }
  bool wait_for(long n) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (presses_ < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return presses_ >= n;
  }

 private:
  Display* dpy_;
  Window win_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<long> presses_{0};
};

std::string text_of(std::size_t chars) {
  static const std::u32string base = U"Añadir canción: él pidió más café, ¿sí? ¡Ñandú! ";
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) {
    // One index is one character because base is UTF-32. It has 48 of them, so 1000 gives 20 full
    // copies (960) and the first 40 of another.
    teko::append_utf8(out, base[i % base.size()]);
  }
  return out;
}

void BM_DelayAccuracy(benchmark::State& state) {
  if (display().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  auto env = xtest_env(std::make_shared<NoClipboard>());
  auto app = std::shared_ptr<App>();
  std::vector<double> excess_us;
  for (auto _ : state) {
    excess_us.clear();
    for (int i = 0; i < 1000; ++i) {
      // 37 shares no factor with 50, so 50 consecutive values of i hit each remainder once: i = 0,
      // 1, 2 give 1, 38 and 25 ms.
      const int ms = 1 + (i * 37) % 50;  // every value from 1 to 50, twenty times, mixed
      const Json macro = {{"actions", {{{"type", "delay"}, {"ms", ms}}}}};
      const auto t0 = Clock::now();
      run_actions(env, app, macro, Json::array(), nullptr);
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      // The player's own overhead counts as excess: a 5 ms delay measured at 5080 µs adds 80. A
      // negative value would mean an early return, which min_excess_us shows.
      excess_us.push_back(took - ms * 1000.0);
    }
  }
  std::sort(excess_us.begin(), excess_us.end());
  state.counters["median_excess_us"] = excess_us[excess_us.size() / 2];
  state.counters["p99_excess_us"] = excess_us[excess_us.size() * 99 / 100];
  state.counters["max_excess_us"] = excess_us.back();
  state.counters["min_excess_us"] = excess_us.front();
}
BENCHMARK(BM_DelayAccuracy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Typed as Unicode characters: the clipboard refuses, so every character is a key press (4 ms apart).
void BM_TypeUnicode1000(benchmark::State& state) {
  if (display().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  KeyCounter counter;
  auto env = xtest_env(std::make_shared<NoClipboard>());
  const std::string text = text_of(1000);
  for (auto _ : state) {
    counter.reset();
    run_actions(env, nullptr, Json{{"actions", {{{"type", "text"}, {"text", text}}}}}, Json::array(), nullptr);
    if (!counter.wait_for(1000)) state.SkipWithError("not every character arrived");
  }
  // kIsRate divides by the elapsed real time: two iterations of 4 s each give 2000 / 8 = 250
  // characters a second.
  state.counters["chars_per_s"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TypeUnicode1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pasted through the X clipboard (save, write, Ctrl+V, restore).
void BM_PasteText1000(benchmark::State& state) {
  if (display().empty()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  auto env = xtest_env(std::make_shared<X11ClipboardText>(display()));
  const std::string text = text_of(1000);
  // No KeyCounter here: the time runs until run_actions returns.
  for (auto _ : state)
    run_actions(env, nullptr, Json{{"actions", {{{"type", "text"}, {"text", text}}}}}, Json::array(), nullptr);
  state.counters["chars_per_s"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PasteText1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
