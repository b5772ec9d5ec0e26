#pragma once
// Fakes for the device link: a settable clock, serial ports whose far end is a scripted device, and an
// application handle that records the events it is given.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/contracts/app.hpp"
#include "src/serial/ports.hpp"
#include "src/serial/device_link.hpp"

namespace teko::testing {

class FakeClock final : public SerialClock {
 public:
  time_point now() override {
    std::lock_guard l(m_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    now_ += d;
  }
  // Milliseconds since the clock was made.
  std::int64_t ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - time_point{} - kStart).count();
  }

 private:
  static constexpr auto kStart = std::chrono::hours(1);
  std::mutex m_;
  time_point now_ = time_point{} + kStart;
};

// The far end of a fake port: what the device will send, what the host wrote, and how the port misbehaves.
struct FakeDevice {
  std::mutex m;
  std::string to_host;          // bytes waiting to be read by the host
  std::string from_host;        // every byte the host wrote
  std::optional<std::string> ident;  // answers each "ACK" line with this identification line
  bool answers_ack = true;
  std::string read_error;       // non-empty: reads fail with it
  std::string write_error;      // non-empty: writes fail with it
  bool stalled = false;         // writes time out
  std::size_t write_chunk = 0;  // when non-zero, at most this many bytes per write
  bool zero_writes = false;     // writes take nothing (0 bytes) without error
  std::optional<std::size_t> stall_after;  // the port takes this many more bytes, then its writes time out
  bool closed = false;
  std::vector<std::string> modem;  // "dtr", "rts" in the order they were raised
  std::vector<int> read_timeouts;  // the time-out of every read
  std::string dtr_error, rts_error;

  void send(const std::string& bytes) {
    std::lock_guard l(m);
    to_host += bytes;
  }
  void send_line(const std::string& line) { send(line + "\n"); }
  std::string written() {
    std::lock_guard l(m);
    return from_host;
  }
  // The complete lines the host wrote, in order.
  std::vector<std::string> written_lines() {
    std::vector<std::string> out;
    std::string s = written();
    std::size_t start = 0;
    for (std::size_t p; (p = s.find('\n', start)) != std::string::npos; start = p + 1)
      out.push_back(s.substr(start, p - start));
    return out;
  }
  std::size_t count_written(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : written_lines()) n += l == line;
    return n;
  }
  void clear_written() {
    std::lock_guard l(m);
    from_host.clear();
    pending_.clear();
  }
  void on_written(std::string_view bytes) {
    // with m held
    from_host += bytes;
    pending_ += bytes;
    for (std::size_t p; (p = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, p);
      pending_.erase(0, p + 1);
      if (line == "ACK" && ident && answers_ack) to_host += *ident + "\n";
    }
  }

 private:
  std::string pending_;
};

class FakePort final : public SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
  ~FakePort() override { close(); }
  IoResult read(char* buf, std::size_t cap, int timeout_ms) override {
    std::lock_guard l(d_->m);
    d_->read_timeouts.push_back(timeout_ms);
    if (!d_->read_error.empty()) return {IoKind::Error, 0, d_->read_error};
    if (d_->to_host.empty()) return {IoKind::Timeout, 0, "Operation timed out"};
    std::size_t n = std::min(cap, d_->to_host.size());
    std::copy_n(d_->to_host.data(), n, buf);
    d_->to_host.erase(0, n);
    return {IoKind::Ok, n, {}};
  }
  IoResult write(std::string_view bytes, int) override {
    std::lock_guard l(d_->m);
    if (!d_->write_error.empty()) return {IoKind::Error, 0, d_->write_error};
    if (d_->stalled) return {IoKind::Timeout, 0, "Operation timed out"};
    if (d_->zero_writes) return {IoKind::Ok, 0, {}};
    std::size_t n = d_->write_chunk ? std::min(d_->write_chunk, bytes.size()) : bytes.size();
    if (d_->stall_after) {
      if (*d_->stall_after == 0) return {IoKind::Timeout, 0, "Operation timed out"};
      n = std::min(n, *d_->stall_after);
      *d_->stall_after -= n;
    }
    d_->on_written(bytes.substr(0, n));
    return {IoKind::Ok, n, {}};
  }
  void flush_input() override {
    std::lock_guard l(d_->m);
    d_->to_host.clear();
  }
  Result<> set_dtr(bool) override {
    std::lock_guard l(d_->m);
    d_->modem.push_back("dtr");
    if (!d_->dtr_error.empty()) return Failure{d_->dtr_error};
    return {};
  }
  Result<> set_rts(bool) override {
    std::lock_guard l(d_->m);
    d_->modem.push_back("rts");
    if (!d_->rts_error.empty()) return Failure{d_->rts_error};
    return {};
  }
  void close() override {
    std::lock_guard l(d_->m);
    d_->closed = true;
  }

 private:
  std::shared_ptr<FakeDevice> d_;
};

class FakeSerialSystem final : public SerialSystem {
 public:
  Result<std::vector<ListedPort>> list_ports() override {
    std::lock_guard l(m_);
    ++lists;
    if (listing_fails) return Failure{"sin lista"};
    return Result<std::vector<ListedPort>>{ports};
  }
  Result<std::unique_ptr<SerialPort>> open(const std::string& name, bool& refused) override {
    std::lock_guard l(m_);
    ++opens[name];
    refused = false;
    if (auto it = open_errors.find(name); it != open_errors.end()) {
      refused = denied.contains(name);
      return Failure{it->second};
    }
    auto& dev = devices[name];
    if (!dev) dev = std::make_shared<FakeDevice>();
    return Result<std::unique_ptr<SerialPort>>{std::make_unique<FakePort>(dev)};
  }

  // Plugs a device of vendor 0xCAFE; answers "ACK" with `ident` when given. A fresh far end each time.
  std::shared_ptr<FakeDevice> plug(const std::string& name, std::optional<std::string> serial,
                                   std::optional<std::string> ident = std::nullopt, std::uint16_t vid = 0xCAFE) {
    std::lock_guard l(m_);
    ports.push_back(ListedPort{name, true, vid, 0x4004, serial});
    auto dev = std::make_shared<FakeDevice>();
    dev->ident = std::move(ident);
    devices[name] = dev;
    return dev;
  }
  void unplug(const std::string& name) {
    std::lock_guard l(m_);
    std::erase_if(ports, [&](const ListedPort& p) { return p.name == name; });
    if (auto it = devices.find(name); it != devices.end()) {
      std::lock_guard dl(it->second->m);
      it->second->read_error = "Input/output error";
    }
  }
  std::shared_ptr<FakeDevice> device(const std::string& name) {
    std::lock_guard l(m_);
    return devices[name];
  }
  int open_count(const std::string& name) {
    std::lock_guard l(m_);
    return opens[name];
  }

  std::vector<ListedPort> ports;
  std::map<std::string, std::shared_ptr<FakeDevice>> devices;
  std::map<std::string, std::string> open_errors;
  std::set<std::string> denied;  // ports among open_errors refused for want of permission
  std::map<std::string, int> opens;
  bool listing_fails = false;
  int lists = 0;

 private:
  std::mutex m_;
};

class RecordingApp final : public App {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard l(m_);
    events_.push_back({event, payload});
  }
  void show_main_window() override {
    std::lock_guard l(m_);
    ++shows_;
  }
  std::vector<Event> events() {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }
  int shows() {
    std::lock_guard l(m_);
    return shows_;
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
  int shows_ = 0;
};

}  // namespace teko::testing
