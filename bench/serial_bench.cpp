// The device link over pseudo-terminals: how long a device line takes to reach App::emit, and how many
// command → reply → event round trips go through per second, each beside a bare pseudo-terminal doing the
// same with no link in between (the floor).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/platform/serial_port.hpp"
#include "src/serial/serial_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n > 0) off += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

void make_raw(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

// A pseudo-terminal pair, both sides raw; false when none could be opened.
bool open_raw_pty(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  make_raw(master);
  make_raw(slave);
  return true;
}

// Reads lines from `fd` and hands each to `on_line` until stopped.
class LineReader {
 public:
  LineReader(int fd, std::function<void(const std::string&)> on_line)
      : fd_(fd), on_line_(std::move(on_line)), thread_([this] { loop(); }) {}
  ~LineReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  void loop() {
    std::string pending;
    char buf[1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        on_line_(pending.substr(0, at));
        pending.erase(0, at + 1);
      }
    }
  }
  int fd_;
  std::function<void(const std::string&)> on_line_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits for numbered lines ("<tag>:<n>") handed over by another thread.
class Arrivals {
 public:
  void put(const std::string& line) {
    auto colon = line.rfind(':');
    if (colon == std::string::npos) return;
    long n = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    {
      std::lock_guard l(m_);
      last_ = n;
    }
    cv_.notify_all();
  }
  bool wait(long n, std::chrono::milliseconds timeout = 2000ms) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return last_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long last_ = -1;
};

class BenchApp final : public teko::App {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (event == "serial:connected") connected = true;
    if (event == "serial:data") arrivals.put(payload.get<std::string>());
  }
  void show_main_window() override {}
  std::atomic<bool> connected{false};
  Arrivals arrivals;
};

// The program's side: the device link with a keyboard on a pseudo-terminal that answers "ACK" with its
// identification and every "PING:<n>" with "PONG:<n>".
struct Link {
  int master = -1, slave = -1;
  std::string path;
  std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
  std::unique_ptr<teko::SerialService> service;
  std::unique_ptr<LineReader> device;
  std::filesystem::path appdata;

  Link() {
    char name[256];
    ::openpty(&master, &slave, name, nullptr, nullptr);
    make_raw(master);
    path = name;
    char tmpl[] = "/tmp/teko-bench-XXXXXX";
    appdata = ::mkdtemp(tmpl);
    std::filesystem::create_directories(appdata / "DaluGUI");
    std::ofstream(appdata / "DaluGUI" / "dalu-config.json") << R"({"tecladoDeLasMacros": "KB1"})";
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("TEKO_SERIAL_PORTS", (path + "=cafe:4004:KB1").c_str(), 1);
    device = std::make_unique<LineReader>(master, [this](const std::string& line) {
      if (line == "ACK") write_all(master, "DALU_V4:fw=4.36\n");
      if (line.starts_with("PING:")) write_all(master, "PONG:" + line.substr(5) + "\n");
    });
    teko::DeviceLinkOptions options;
    options.system = teko::make_linux_serial_system();
    service = teko::make_serial_service(std::move(options));
    service->start(app, {});
    for (int i = 0; i < 500 && !app->connected; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Link() {
    service.reset();
    device.reset();
    ::close(master);
    ::close(slave);
    std::filesystem::remove_all(appdata);
  }
};

Link& link() {
  static Link l;
  return l;
}

// The floor: a bare pseudo-terminal, the bench reading and writing the slave side itself.
struct Bare {
  int master = -1, slave = -1;
  std::unique_ptr<LineReader> echo;
  Arrivals arrivals;
  std::unique_ptr<LineReader> host;
  Bare() {
    open_raw_pty(master, slave);
    echo = std::make_unique<LineReader>(master, [this](const std::string& line) {
      write_all(master, "PONG:" + line.substr(5) + "\n");
    });
    host = std::make_unique<LineReader>(slave, [this](const std::string& line) { arrivals.put(line); });
  }
  ~Bare() {
    host.reset();
    echo.reset();
    ::close(master);
    ::close(slave);
  }
};

Bare& bare() {
  static Bare b;
  return b;
}

void report_latency(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

std::atomic<long> g_seq{0};
double g_floor_latency_us = 0;
double g_floor_rate = 0;

// Round trips per second over the benchmark's loop; with a floor measured, also how many times slower.
class RateMeter {
 public:
  RateMeter(benchmark::State& state, double* store) : state_(state), store_(store), t0_(Clock::now()) {}
  ~RateMeter() {
    double secs = std::chrono::duration<double>(Clock::now() - t0_).count();
    if (secs <= 0 || state_.iterations() == 0) return;
    double rate = static_cast<double>(state_.iterations()) / secs;
    state_.counters["trips_per_s"] = rate;
    if (store_) *store_ = rate;
    else if (g_floor_rate > 0) state_.counters["x_floor"] = g_floor_rate / rate;
  }

 private:
  benchmark::State& state_;
  double* store_;
  Clock::time_point t0_;
};

// Device line written on the master side → the line handed to App::emit as "serial:data". Its floor is the line
// crossing a bare pseudo-terminal alone: read on the slave side by the benchmark's own thread, in a blocking read
// (the link's line also wakes its worker and then the thread it is handed to).
void BM_LineToEmitFloor(benchmark::State& state) {
  int master = -1, slave = -1;
  if (!open_raw_pty(master, slave)) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const std::string line = "EV:" + std::to_string(++g_seq) + "\n";
    auto t0 = Clock::now();
    write_all(master, line);
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(slave, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EINTR) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (got != line) state.SkipWithError("line lost");
  }
  ::close(master);
  ::close(slave);
  report_latency(state, us);
  if (!us.empty()) g_floor_latency_us = us[us.size() / 2];
}
BENCHMARK(BM_LineToEmitFloor)->Iterations(2000)->UseRealTime();

void BM_LineToEmit(benchmark::State& state) {
  auto& l = link();
  if (!l.app->connected) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    long n = ++g_seq;
    auto t0 = Clock::now();
    write_all(l.master, "KEY_EV:1:1:" + std::to_string(n) + "\n");
    if (!l.app->arrivals.wait(n)) state.SkipWithError("line lost");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us);
  if (!us.empty() && g_floor_latency_us > 0) state.counters["x_floor"] = us[us.size() / 2] / g_floor_latency_us;
}
BENCHMARK(BM_LineToEmit)->Iterations(2000)->UseRealTime();

// Command → device reply → event, one at a time.
void BM_RoundTripFloor(benchmark::State& state) {
  auto& b = bare();
  RateMeter rate(state, &g_floor_rate);
  for (auto _ : state) {
    long n = ++g_seq;
    write_all(b.slave, "PING:" + std::to_string(n) + "\n");
    if (!b.arrivals.wait(n)) state.SkipWithError("reply lost");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripFloor)->Iterations(5000)->UseRealTime();

// serial_send: a queued command wakes the worker's read wait and goes out at once.
void BM_RoundTripSend(benchmark::State& state) {
  auto& l = link();
  if (!l.app->connected) {
    state.SkipWithError("no connection");
    return;
  }
  RateMeter rate(state, nullptr);
  for (auto _ : state) {
    long n = ++g_seq;
    l.service->send("PING:" + std::to_string(n));
    if (!l.app->arrivals.wait(n)) state.SkipWithError("reply lost");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripSend)->Iterations(2000)->UseRealTime();

// serial_send_bytes: each call keeps the worker polling every 1 ms, as game frames do.
void BM_RoundTripFastPoll(benchmark::State& state) {
  auto& l = link();
  if (!l.app->connected) {
    state.SkipWithError("no connection");
    return;
  }
  RateMeter rate(state, nullptr);
  for (auto _ : state) {
    long n = ++g_seq;
    std::string s = "PING:" + std::to_string(n) + "\n";
    l.service->send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    if (!l.app->arrivals.wait(n)) state.SkipWithError("reply lost");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripFastPoll)->Iterations(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
