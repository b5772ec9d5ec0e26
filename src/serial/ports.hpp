#pragma once
// The serial ports as the device link sees them: a lister that names the ports with their USB identity,
// and an open port with time-outs on read and write. The Linux implementation (src/platform/serial_port)
// lists through libserialport and opens with termios; tests put fakes behind the same two interfaces.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/contracts/result.hpp"

namespace teko {

struct ListedPort {
  std::string name;  // the system path, e.g. /dev/ttyACM0
  bool usb = false;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::string> serial;  // the USB serial number, when the device reports one
  bool operator==(const ListedPort&) const = default;
};

enum class IoKind { Ok, Timeout, Error };

struct IoResult {
  IoKind kind = IoKind::Ok;
  std::size_t n = 0;   // bytes moved when Ok
  std::string error;   // the error text when Timeout or Error
};

// An open port: 115200 baud, 8 data bits, no parity, one stop bit, no flow control.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Waits up to `timeout_ms` for bytes; Ok with n > 0, Timeout when nothing came, Error when the device is
  // gone (hang-up, I/O error).
  virtual IoResult read(char* buf, std::size_t cap, int timeout_ms) = 0;
  // Waits up to `timeout_ms` until the port takes bytes; Ok with the count written (possibly 0), Timeout
  // when it took nothing in time, Error otherwise.
  virtual IoResult write(std::string_view bytes, int timeout_ms) = 0;
  // Drops what the port has received and nobody has read yet; bytes still on their way are not waited for.
  virtual void flush_input() = 0;
  // A call that makes a read waiting on this port return at once (as a Timeout), so that bytes queued
  // meanwhile go out without waiting for the read's time-out. Callable from any thread, also after the port
  // closed; empty when the port cannot be woken.
  virtual std::function<void()> waker() { return {}; }
  virtual Result<> set_dtr(bool on) = 0;
  virtual Result<> set_rts(bool on) = 0;
  virtual void close() = 0;
};

class SerialSystem {
 public:
  virtual ~SerialSystem() = default;
  // The serial ports present.
  virtual Result<std::vector<ListedPort>> list_ports() = 0;
  // Opens a port with the settings above. On a failure `denied` tells whether the system refused the port for
  // want of permission (the one failure the user can mend: a udev rule, a group).
  virtual Result<std::unique_ptr<SerialPort>> open(const std::string& name, bool& denied) = 0;
};

}  // namespace teko
