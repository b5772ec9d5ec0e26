#pragma once
// The serial ports on Linux: libserialport lists them (plus the ports of TEKO_SERIAL_PORTS), termios opens
// them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/serial/ports.hpp"

namespace teko {

// The extra ports named by TEKO_SERIAL_PORTS: "path=vid:pid:serial" entries (ids in hexadecimal) separated
// by ";", each listed as a USB port. Malformed entries are skipped with a line on the standard error stream.
std::vector<ListedPort> parse_extra_ports(std::string_view value);

// Opens a terminal device (a USB serial port or a pseudo-terminal) with termios, exclusively (TIOCEXCL),
// at `baud` (115200, 57600, 9600 or 1200). `denied`, when given, tells a refusal for want of permission.
Result<std::unique_ptr<SerialPort>> open_termios_port(const std::string& path, int baud = 115200, bool* denied = nullptr);

// The udev rule that lets the user at the desktop open the devices' ports: the installed copy beside the
// executable (<prefix>/share/teko/60-dalu.rules for <prefix>/bin/teko), else the source tree's; empty when
// neither is there.
std::string udev_rule_path();

// libserialport listing plus the ports of TEKO_SERIAL_PORTS; termios ports.
std::shared_ptr<SerialSystem> make_linux_serial_system();

}  // namespace teko
