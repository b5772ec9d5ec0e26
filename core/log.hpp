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

// Local time as "%Y-%m-%dT%H:%M:%S.mmm".
std::string log_stamp(std::chrono::system_clock::time_point t);

}  // namespace teko
