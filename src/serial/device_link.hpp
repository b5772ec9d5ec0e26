#pragma once
// The device link: the shared serial state `Serie`, the port search, one worker per open port, the choice
// of the active device, the dispatcher of the machines' actions and the bodies of the serial commands.
// Everything here is driven step by step (search_step, PortWorker::pass) so that tests can run it without
// threads; serial_service.cpp puts the steps on threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/serie.hpp"
#include "src/contracts/app.hpp"
#include "src/contracts/services.hpp"
#include "src/serial/ports.hpp"

namespace teko {

// The monotonic clock of the device link; tests give a fake one.
class SerialClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SerialClock() = default;
  virtual time_point now() = 0;
};
std::shared_ptr<SerialClock> steady_serial_clock();

inline constexpr std::uint16_t kDeviceVendorId = 0xCAFE;
inline constexpr auto kScanPeriod = std::chrono::seconds(3);
inline constexpr auto kSearchWake = std::chrono::milliseconds(200);
inline constexpr auto kFastPollWindow = std::chrono::milliseconds(1500);
inline constexpr int kWriteTimeoutMs = 2000;
// The worker's read waits for the machine's next deadline (a queued command wakes it at once), at most this long.
inline constexpr int kMaxReadWaitMs = 1000;
inline constexpr int kFastReadTimeoutMs = 1;
inline constexpr int kWriteRetryMs = 20;
inline constexpr std::size_t kReadSize = 1024;

// One per open port, shared by its worker, the commands and the activation step.
struct PortLink {
  std::mutex mutex;
  std::deque<std::string> queue;  // byte strings waiting to be written, oldest first
  std::optional<SerialClock::time_point> fast_until;
  std::optional<nlohmann::json> info;  // the information object of the current identification
  bool identified = false;
  bool release = false;  // asks the worker to close the port
  std::function<void()> wake;  // ends the worker's read at once, so queued bytes go out now
};

struct PortEntry {
  std::string name;
  std::string serial;  // USB serial number, or the port name when there is none
  std::shared_ptr<PortLink> link;
};

// The shared serial state. Lock order: `mutex` before any PortLink mutex, and before the configuration lock.
struct Serie {
  std::mutex mutex;
  std::vector<PortEntry> ports;
  std::optional<std::string> active;
  std::optional<std::string> preferred;
  SerialClock::time_point lost_at{};
  bool active_is_fallback = false;
  bool rescan = false;
};

// The ports of vendor 0xCAFE, in listing order, as (name, serial).
std::vector<std::pair<std::string, std::string>> keep_device_ports(const std::vector<ListedPort>& listed);

struct DeviceLinkOptions {
  std::shared_ptr<SerialSystem> system;  // the ports; required
  std::shared_ptr<SerialClock> clock;    // default: the steady clock
  // Whether the main window exists (hidden to the tray it does not). When unset, "GAME:OPEN" always asks the
  // shell to show the window.
  std::function<bool()> main_window_exists;
  // The udev rule that gives the user access to the ports, named to the page when a port is refused for want
  // of permission; empty when there is none to name.
  std::string udev_rule;
  // Every listing of the search's scans, whatever it holds (the firmware updater looks for the wheel's
  // bootloader in it). Called on the search thread.
  std::function<void(const std::vector<ListedPort>&)> on_listing;
};

class PortWorker;

class DeviceLink : public std::enable_shared_from_this<DeviceLink> {
 public:
  explicit DeviceLink(DeviceLinkOptions options);

  // start_serial without the thread: reads the preferred keyboard from the configuration, sets the time of
  // the last loss to now, keeps the application handle and the macro hooks.
  void start(std::shared_ptr<App> app, MacroLineHooks hooks);

  // The search: `search_begin` once, then `search_step` every 200 ms. A step scans when due (or asked to),
  // opens the new device ports and runs the activation step; it answers the workers of the ports it opened,
  // which the caller runs.
  void search_begin();
  std::vector<std::shared_ptr<PortWorker>> search_step();

  // The serial commands.
  bool send(const std::string& cmd);
  bool send_bytes(std::span<const std::uint8_t> bytes);
  // `cmd` to the device on `port` while that port holds the device with USB serial `serial`, identified; false
  // (nothing sent anywhere) when it does not, whichever device is in use.
  bool send_to(const std::string& port, const std::string& serial, const std::string& cmd);
  nlohmann::json get_info();
  std::string get_status();
  bool reconnect();
  nlohmann::json list_devices();
  bool select_device(const std::string& port);
  bool refresh_mirror(const std::string& port);

  // Tells every worker to close its port and end (used when the service is destroyed); wakes their reads.
  void stop();
  bool stopping() const { return stopping_; }

  Serie& serie() { return serie_; }
  SerialClock& clock() { return *clock_; }

 private:
  friend class PortWorker;

  std::shared_ptr<PortLink> active_port_link();
  static bool queue_line(const std::shared_ptr<PortLink>& link, const std::string& cmd);
  // With serie_.mutex held.
  void activation_step_locked();
  bool activate_port_locked(const std::string& name, bool remember);
  nlohmann::json device_list_locked();
  void emit(const std::string& event, const nlohmann::json& payload);

  DeviceLinkOptions options_;
  std::shared_ptr<SerialSystem> system_;
  std::shared_ptr<SerialClock> clock_;
  std::shared_ptr<App> app_;
  MacroLineHooks hooks_;
  Serie serie_;
  SerialClock::time_point next_scan_{};
  // The ports the last scan found but was refused for want of permission (the search thread's own).
  std::vector<std::string> denied_;
  std::atomic<bool> stopping_{false};
};

// The worker of one open port: owns the port, its machine, the framing and the outgoing buffer.
class PortWorker {
 public:
  PortWorker(std::shared_ptr<DeviceLink> link, std::string name, std::string serial, std::shared_ptr<PortLink> port_link,
             std::unique_ptr<SerialPort> port);
  // One pass: clock, release request, queued bytes, write, read. False once the port is closed and the worker
  // must end; then call `finish`.
  bool pass();
  // Removes the port from the port list so that the next scan may open it again.
  void finish();
  // pass() until it answers false, then finish().
  void run();

  const std::string& name() const { return name_; }
  const SerieMachine& machine() const { return machine_; }
  // How long the next read may wait: until the machine's next deadline, at most kMaxReadWaitMs.
  int read_wait_ms() const;

 private:
  void apply(const SerieActions& actions);
  void queue_out(const std::string& item);
  void written_out(std::size_t n);
  void drop_oldest_out();
  void close_port();
  void on_identified(const DeviceInfo& info);
  void on_disconnected();
  void on_line(const std::string& line);
  void on_searching();

  std::shared_ptr<DeviceLink> dl_;
  std::string name_;
  std::string serial_;
  std::shared_ptr<PortLink> link_;
  std::unique_ptr<SerialPort> port_;
  SerieMachine machine_;
  LineFramer framer_;
  std::string outgoing_;
  // Length of each queued item (a command line or a game frame) still in outgoing_, oldest first: a write that
  // times out drops the rest of the oldest item and nothing of the next one.
  std::deque<std::size_t> outgoing_items_;
  ElapsedMeter meter_;
};

}  // namespace teko
