#pragma once
// The per-port protocol machine of the device link and the pure helpers around it: line framing, the
// identification line, event and macro lines. Nothing here knows ports, threads or windows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

// A device's parsed identification line.
struct DeviceInfo {
  std::string model;                          // text before the first ":"
  std::string raw;                            // the whole trimmed line
  std::map<std::string, std::string> fields;  // lower-cased keys, byte order
  bool operator==(const DeviceInfo&) const = default;
};

namespace serie_notice {
struct Identified {
  DeviceInfo info;
  bool operator==(const Identified&) const = default;
};
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Line {
  std::string text;
  bool operator==(const Line&) const = default;
};
struct Searching {
  bool operator==(const Searching&) const = default;
};
}  // namespace serie_notice

using SerieNotice =
    std::variant<serie_notice::Identified, serie_notice::Disconnected, serie_notice::Line, serie_notice::Searching>;

namespace serie_action {
struct Write {
  std::string bytes;
  bool operator==(const Write&) const = default;
};
struct Notify {
  SerieNotice notice;
  bool operator==(const Notify&) const = default;
};
struct Release {
  bool operator==(const Release&) const = default;
};
}  // namespace serie_action

using SerieAction = std::variant<serie_action::Write, serie_action::Notify, serie_action::Release>;
using SerieActions = std::vector<SerieAction>;

// The machine's timings, in milliseconds of its own clock.
inline constexpr std::uint64_t kFirstProbeMs = 400;
inline constexpr std::uint64_t kProbeRetryMs = 1200;
inline constexpr std::uint8_t kProbesPerPhase = 2;
inline constexpr std::uint64_t kTelemetryStepMs = 600;
inline constexpr std::uint8_t kTelemetryProbes = 4;
inline constexpr std::uint64_t kSilenceBeforePingMs = 12000;
inline constexpr std::uint64_t kPingAnswerMs = 4000;
inline constexpr std::uint64_t kHostHeartbeatMs = 8000;

inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStateProbing = 1;
inline constexpr std::uint8_t kStateIdentified = 2;

// One per open port, owned and fed by that port's worker only. The clock starts at 0 and moves only
// through serie_tick.
struct SerieMachine {
  std::optional<std::uint64_t> ping_at;
  std::optional<std::uint64_t> next_probe;
  std::optional<std::uint64_t> next_telemetry;
  std::optional<DeviceInfo> info;
  std::uint64_t now_ms = 0;
  std::uint64_t last_line_at = 0;
  std::uint64_t last_hostapp_at = 0;
  bool hostapp = false;
  bool telemetry_started = false;
  std::uint8_t state = kStateIdle;
  std::uint8_t probe_count = 0;
  std::uint8_t telemetry_count = 0;
};

// The identity of a keyboard recognised only by its key and knob events.
DeviceInfo telemetry_identity();

SerieActions serie_start_probe(SerieMachine& m);
SerieActions serie_on_line(SerieMachine& m, std::string_view line);
SerieActions serie_tick(SerieMachine& m, std::uint64_t elapsed_ms);
SerieActions serie_reset(SerieMachine& m);
// How many milliseconds of the machine's clock until serie_tick next has something to do (a probe, a
// telemetry step, the silence ping, its answer's limit, the host heartbeat); nullopt when nothing is due
// without a line. 0 when something is due now.
std::optional<std::uint64_t> serie_next_deadline(const SerieMachine& m);

// Cuts received bytes into cleaned lines: split at "\n", decode UTF-8 (invalid bytes become U+FFFD), trim
// Unicode white space, drop empty lines. Returns the lines and the unfinished rest as raw bytes.
std::pair<std::vector<std::string>, std::string> split_lines(std::string_view tail, std::string_view chunk);

// The decoded, trimmed form of one received line (what split_lines makes of each piece).
std::string clean_line(std::string_view raw);

// split_lines with a bounded pending tail. When an unfinished line grows past `max_tail` bytes, the pending
// bytes are dropped and so is everything up to the next "\n" (the rest of that overlong line).
class LineFramer {
 public:
  static constexpr std::size_t kDefaultMaxTail = 32 * 1024;
  explicit LineFramer(std::size_t max_tail = kDefaultMaxTail) : max_tail_(max_tail) {}

  std::vector<std::string> feed(std::string_view chunk);
  // Bytes dropped since the last call (and resets the count).
  std::size_t take_dropped() { return std::exchange(dropped_, 0); }
  void clear() {
    tail_.clear();
    discarding_ = false;
  }
  const std::string& tail() const { return tail_; }
  bool discarding() const { return discarding_; }

 private:
  std::string tail_;
  std::size_t max_tail_;
  std::size_t dropped_ = 0;
  bool discarding_ = false;
};

std::optional<DeviceInfo> parse_info_line(std::string_view line);
bool is_event_line(std::string_view line);
std::optional<std::uint32_t> parse_macro_line(std::string_view line);

// The information object the interface receives: the fields, then "device", "raw" and "port" (null for an
// empty port name) over any field of the same name.
nlohmann::json info_object(const DeviceInfo& info, const std::string& port);

// Which identified device to make active: the first one with the preferred serial, else the first one
// once 3000 ms have passed since the active device was lost.
inline constexpr std::uint64_t kFallbackAfterMs = 3000;
std::optional<std::size_t> choose_port(const std::vector<std::string>& serials,
                                       const std::optional<std::string>& preferred, std::uint64_t ms_since_lost);

// Turns a monotonic clock into the whole milliseconds the machine is fed. The fractions of a millisecond are
// carried to the next pass instead of dropped, so the machine's clock keeps pace with real time even when
// passes are shorter than a millisecond.
class ElapsedMeter {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit ElapsedMeter(time_point start) : accounted_(start) {}
  std::uint64_t advance(time_point now) {
    if (now <= accounted_) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - accounted_);
    accounted_ += ms;
    return static_cast<std::uint64_t>(ms.count());
  }

 private:
  time_point accounted_;
};

}  // namespace teko
