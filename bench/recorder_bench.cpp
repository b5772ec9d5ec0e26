// The recorder's costs, each beside a floor measured in the same run:
// - capture under a private Xvfb: 10,000 XTest key events until all are in the capture's buffer, against the
//   same flood sent with no capture running (until the server has taken it);
// - conversion of 100,000 recorded events into steps, against a plain copy of the list;
// - the event player's timing error (actual against requested time of each event, median and p99) at speeds
//   1 and 3, against sleeping until the same requested times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pasos_grabados.hpp"
#include "src/platform/x11_capture.hpp"
#include "src/recorder/recorder.hpp"
#include "tests/cpp/support/xvfb_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// XInput's device modes would shadow the pointer modes of the step options.
#undef Absolute
#undef Relative

namespace {

using namespace teko;
using Clock = std::chrono::steady_clock;

// Measures capture, conversion and playback separately. The capture benchmarks share one private X
// server through display(), send it fake key events with flood() and skip themselves when the
// address is empty. Conversion and playback need no server: recorded() makes a synthetic event
// list, and BM_PlayerTiming gives a Recorder a TimingInjector that stores arrival times instead of
// sending input. Both timing benchmarks put their errors through report(), in microseconds, so
// their counters line up.
testing::XvfbServer& server() {
  static testing::XvfbServer s;
  return s;
}

const std::string& display() {
  static const std::string d = [] {
    XInitThreads();
    return server().start().value_or("");
  }();
  return d;
}

constexpr int kFloodEvents = 10000;

void flood(Display* dpy) {
  for (int i = 0; i < kFloodEvents / 2; ++i) {
    XTestFakeKeyEvent(dpy, 38, True, 0);  // the A key
    XTestFakeKeyEvent(dpy, 38, False, 0);
  }
  // Sends what Xlib still buffers and waits until the server has processed it; without this the
  // clock could stop with events still queued in the client.
  XSync(dpy, False);
}

void BM_FloodNoCaptureFloor(benchmark::State& state) {
  if (display().empty()) return state.SkipWithError("Xvfb is not installed");
  Display* dpy = XOpenDisplay(display().c_str());
  for (auto _ : state) flood(dpy);
  XCloseDisplay(dpy);
  state.counters["events"] = kFloodEvents;
}
// Real time, because the server does its share in another process, which this process's CPU time
// leaves out.
BENCHMARK(BM_FloodNoCaptureFloor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloodIntoCapture(benchmark::State& state) {
  if (display().empty()) return state.SkipWithError("Xvfb is not installed");
  Display* dpy = XOpenDisplay(display().c_str());
  InputCapture capture(std::make_shared<X11CaptureSource>(display()));
  for (auto _ : state) {
    state.PauseTiming();
    // Capture has to be on before the flood, since the wait below ends only with all 10,000 events
    // in the buffer. Starting and stopping are kept out of the measured time.
    capture.start_capture();
    state.ResumeTiming();
    flood(dpy);
    for (;;) {
      auto p = capture.peek();
      if (p && p->events.size() >= static_cast<std::size_t>(kFloodEvents)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    capture.stop_capture();
    state.ResumeTiming();
  }
  XCloseDisplay(dpy);
  state.counters["events"] = kFloodEvents;
}
BENCHMARK(BM_FloodIntoCapture)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<Evento> recorded(std::size_t n) {
  std::vector<Evento> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Cycles of five events, 7 ms apart: key down, key up, move, button down, button up. The
    // release uses i - 1 to name the key just pressed: i = 5 presses 0x1E + 5 and i = 6 releases
    // 0x1E + 5.
    std::uint64_t t = i * 7;
    switch (i % 5) {
      case 0: out.push_back(Evento::key(true, 0x1E + static_cast<std::uint32_t>(i % 20), t)); break;
      case 1: out.push_back(Evento::key(false, 0x1E + static_cast<std::uint32_t>((i - 1) % 20), t)); break;
      case 2: out.push_back(Evento::move(static_cast<std::int32_t>(i % 1900), static_cast<std::int32_t>(i % 1000), t)); break;
      case 3: out.push_back(Evento::button(true, 1, 10, 10, t)); break;
      default: out.push_back(Evento::button(false, 1, 10, 10, t)); break;
    }
  }
  return out;
}

void BM_CopyListFloor(benchmark::State& state) {
  auto events = recorded(100000);
  for (auto _ : state) {
    auto copy = events;
    // Letting the pointer escape keeps the compiler from removing the unused copy.
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyListFloor)->Unit(benchmark::kMillisecond);

void BM_Convert100k(benchmark::State& state) {
  auto events = recorded(100000);
  StepOptions options;
  options.delay = DelayMode::Real;
  options.mouse = PointerMode::Relative;
  for (auto _ : state) {
    auto steps = events_to_steps(clean_events(events), options);
    benchmark::DoNotOptimize(steps.size());
  }
}
BENCHMARK(BM_Convert100k)->Unit(benchmark::kMillisecond);

// An injector that notes when each event arrives.
class TimingInjector : public InputInjector {
 public:
  void send(std::span<const InputRecord> batch) override {
    std::lock_guard l(m);
    // One time per record, not per call, so at[i] belongs to the i-th record however they are
    // batched.
    for (std::size_t i = 0; i < batch.size(); ++i) at.push_back(Clock::now());
  }
  void set_cursor_pos(std::int32_t, std::int32_t) override {}
  std::optional<ScreenSize> screen_size() override { return ScreenSize{1920, 1080}; }
  std::mutex m;
  std::vector<Clock::time_point> at;
};

constexpr int kPlayed = 150;

void report(benchmark::State& state, std::vector<double> err_us) {
  std::sort(err_us.begin(), err_us.end());
  state.counters["median_error_us"] = err_us[err_us.size() / 2];
  // For 150 samples this is index 148, the second largest; the median is index 75.
  state.counters["p99_error_us"] = err_us[err_us.size() * 99 / 100];
}

void BM_PlayerTiming(benchmark::State& state) {
  double speed = static_cast<double>(state.range(0));
  std::vector<Evento> events;
  // Presses only, 12 ms apart, so the last is due at 1788 ms at speed 1 and 596 ms at speed 3.
  for (int i = 0; i < kPlayed; ++i) events.push_back(Evento::key(true, 0x1E, static_cast<std::uint64_t>(i) * 12));
  std::vector<double> err_us;
  for (auto _ : state) {
    auto injector = std::make_shared<TimingInjector>();
    SequenceEnv env;
    env.input = injector;
    env.clock = std::make_shared<SteadyPlayerClock>();
    RecorderDeps deps;
    deps.capture = std::make_shared<InputCapture>(nullptr);
    deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Runs the work in place, so anything the recorder starts this way is over before the arrival
    // times are read.
    deps.start_thread = [](std::function<void()> f) -> Result<> {
      f();
      return {};
    };
    auto rec = std::make_shared<Recorder>(std::move(deps));
    rec->set_sequences(std::make_shared<const SequenceEnv>(std::move(env)));
    auto session = std::make_shared<RecorderSession>();
    session->mode = "once";
    auto start = Clock::now();
    rec->play_recording(nullptr, session, events, speed);
    for (int i = 0; i < kPlayed; ++i) {
      // t is in milliseconds: event 10 has t = 120, due 120,000 µs after start at speed 1 and
      // 40,000 at speed 3. A negative error is an early event.
      auto want = start + std::chrono::microseconds(static_cast<long long>(events[i].t * 1000 / speed));
      err_us.push_back(std::chrono::duration<double, std::micro>(injector->at[i] - want).count());
    }
  }
  report(state, std::move(err_us));
}
BENCHMARK(BM_PlayerTiming)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SleepUntilFloor(benchmark::State& state) {
  double speed = static_cast<double>(state.range(0));
  std::vector<double> err_us;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kPlayed; ++i) {
      auto want = start + std::chrono::microseconds(static_cast<long long>(i * 12 * 1000 / speed));
      // Sleeping to an absolute time keeps one late wake-up from shifting the later ones; the
      // targets follow the same schedule as in BM_PlayerTiming.
      std::this_thread::sleep_until(want);
      err_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - want).count());
    }
  }
  report(state, std::move(err_us));
}
BENCHMARK(BM_SleepUntilFloor)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
