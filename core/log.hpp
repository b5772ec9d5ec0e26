#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace teko {

inline constexpr std::uintmax_t kLogRotateBytes = 262144;

// Prints the message on standard error and appends "<local time> <message>\n" to dalu.log in the data
// folder, first moving a log of kLogRotateBytes or more to "dalu.log.1". Never fails.
void append_log(std::string_view message);

// Text from outside (a device's firmware version or serial number) as it may appear inside a log message:
// control characters become '?', so it can neither end the line nor forge another.
std::string log_safe(std::string_view text);

// Local time as "%Y-%m-%dT%H:%M:%S.mmm".
std::string log_stamp(std::chrono::system_clock::time_point t);

}  // namespace teko
