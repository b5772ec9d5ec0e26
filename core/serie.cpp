/*
 * Runs the serial conversation with a device as a state machine that does no I/O itself. Bytes
 * become lines in LineFramer or split_lines, lines go to serie_on_line and elapsed time to
 * serie_tick, and both answer with Write, Notify and Release actions for the caller to carry out.
 * SerieMachine holds the state between calls; its clock, now_ms, advances in serie_tick, so a line
 * is stamped with the time of the last tick. serie_next_deadline tells how long the caller may
 * wait for the next one. The parsers and choose_port keep no state.
 */
#include "core/serie.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace teko {

namespace {

using namespace serie_action;
using namespace serie_notice;

constexpr std::string_view kAckLine = "ACK\n";
constexpr std::string_view kHostAppLine = "HOST_APP:1\n";

// Differences of clock values never go below zero.
std::uint64_t since(std::uint64_t now, std::uint64_t earlier) { return now > earlier ? now - earlier : 0; }

// Leaves now_ms, last_line_at and last_hostapp_at alone: the clock runs on, and the two stamps are
// rewritten before they matter again.
void full_reset(SerieMachine& m) {
  m.state = kStateIdle;
  m.info.reset();
  m.ping_at.reset();
  m.next_probe.reset();
  m.next_telemetry.reset();
  m.probe_count = 0;
  m.telemetry_count = 0;
  m.hostapp = false;
  m.telemetry_started = false;
}

// ---- UTF-8 -----------------------------------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes with every invalid sequence replaced by U+FFFD, one replacement per maximal invalid subpart
// (the usual "lossy" decoding).
std::string decode_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The narrowed limits below keep out overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Zero width means a byte that cannot start a sequence: 80 to C1, or F5 to FF.
    if (width == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) {
      good = 2;
      while (good < width && i + good < n && is_cont(s[i + good])) ++good;
    }
    if (good == width) {
      out.append(in.substr(i, width));
    } else {
      // For E2 82 41 the width is 3 but good stops at 2: one replacement is written, i moves by 2
      // and 41 is read next as "A".
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

// Decodes the code point of valid UTF-8 at `i`; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte; the mask is 1F, 0F or 07 for lengths 2, 3 and 4. C2
  // A0 gives 2, then 2 * 64 + 32 = 160, the no-break space.
  cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_white(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t len = decode_at(s, begin, cp);
    if (!is_white(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Goes back over continuation bytes to the lead byte, so that a multi-byte space such as
    // U+3000 is decoded whole.
    std::size_t start = end - 1;
    while (start > begin && is_cont(static_cast<unsigned char>(s[start]))) --start;
    char32_t cp;
    decode_at(s, start, cp);
    if (!is_white(cp)) break;
    end = start;
  }
  // The view points into the argument, so it must be copied before that text goes away, as
  // clean_line does.
  return s.substr(begin, end - begin);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Fields are looked up in lower case, as serie_on_line does with "hostapp". The root locale makes
// the result independent of the system's language.
std::string lower_key(std::string_view key) {
  if (is_ascii(key)) {
    std::string out(key);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Used by serie_tick for a device that has sent events but no info line by the end of the
// telemetry probes.
DeviceInfo telemetry_identity() {
  return DeviceInfo{"DALU_V4", "DALU_V4 (detectado por telemetría)", {{"keys", "12"}, {"oleds", "10"}}};
}

// ---- machine ---------------------------------------------------------------------------------------

SerieActions serie_start_probe(SerieMachine& m) {
  // Nothing is written yet; serie_tick sends the first ACK once kFirstProbeMs have passed on the
  // machine's clock.
  m.state = kStateProbing;
  m.info.reset();
  m.telemetry_started = false;
  m.probe_count = 0;
  m.next_probe = m.now_ms + kFirstProbeMs;
  m.last_line_at = m.now_ms;
  m.ping_at.reset();
  return {};
}

// An info line identifies the device in whatever state the machine is and is not forwarded as a
// Line; the others are.
SerieActions serie_on_line(SerieMachine& m, std::string_view line) {
  SerieActions out;
  m.last_line_at = m.now_ms;
  if (auto id = parse_info_line(line)) {
    // Has to be worked out before m.info is replaced. An identical info line then refreshes the
    // state without a second Identified notice.
    const bool same = m.state == kStateIdentified && m.info && m.info->raw == id->raw;
    auto it = id->fields.find("hostapp");
    const bool hostapp = it != id->fields.end() && it->second == "1";
    m.info = *id;
    m.telemetry_started = false;
    m.state = kStateIdentified;
    m.next_telemetry.reset();
    m.next_probe.reset();
    m.ping_at.reset();
    m.hostapp = hostapp;
    if (hostapp) {
      // The first HOST_APP goes out at once, and the stamp makes the next heartbeat count from
      // here.
      m.last_hostapp_at = m.now_ms;
      out.push_back(Write{std::string(kHostAppLine)});
    }
    if (!same) out.push_back(Notify{Identified{*id}});
    return out;
  }
  // Key or encoder events show that a device is talking although it has not identified itself. The
  // run starts with one ACK, and telemetry_started suspends the normal probing in serie_tick.
  if (m.state != kStateIdentified && !m.telemetry_started && (line.starts_with("KEY_EV:") || line.starts_with("ENC:"))) {
    m.telemetry_started = true;
    m.telemetry_count = 1;
    m.next_telemetry = m.now_ms + kTelemetryStepMs;
    out.push_back(Write{std::string(kAckLine)});
  }
  out.push_back(Notify{Line{std::string(line)}});
  return out;
}

SerieActions serie_tick(SerieMachine& m, std::uint64_t elapsed_ms) {
  SerieActions out;
  m.now_ms += elapsed_ms;
  const std::uint64_t now = m.now_ms;

  if (m.state == kStateProbing) {
    if (!m.telemetry_started && m.next_probe && now >= *m.next_probe) {
      // With a limit of N, N ACKs go out, and the machine gives up one further kProbeRetryMs after
      // the last.
      if (m.probe_count < kProbesPerPhase) {
        ++m.probe_count;
        m.next_probe = now + kProbeRetryMs;
        out.push_back(Write{std::string(kAckLine)});
      } else {
        full_reset(m);
        out.push_back(Release{});
        out.push_back(Notify{Searching{}});
      }
    }
  } else if (m.state == kStateIdentified) {
    bool released = false;
    if (m.ping_at) {
      // The answer may be any line, provided its stamp is later than the ping's.
      if (m.last_line_at > *m.ping_at) {
        m.ping_at.reset();
      } else if (since(now, *m.ping_at) > kPingAnswerMs) {
        full_reset(m);
        out.push_back(Release{});
        out.push_back(Notify{Disconnected{}});
        out.push_back(Notify{Searching{}});
        released = true;
      }
    } else if (since(now, m.last_line_at) > kSilenceBeforePingMs) {
      // One ping at a time: while ping_at is set this branch is not reached.
      m.ping_at = now;
      out.push_back(Write{std::string(kAckLine)});
    }
    // No heartbeat may follow a Release in the same tick.
    if (!released && m.hostapp && since(now, m.last_hostapp_at) >= kHostHeartbeatMs) {
      m.last_hostapp_at = now;
      out.push_back(Write{std::string(kHostAppLine)});
    }
  }

  // Stands outside the state branches because telemetry can run in idle as well as while probing.
  if (m.telemetry_started && m.next_telemetry && now >= *m.next_telemetry) {
    // serie_on_line sent the first ACK with the count at 1, so kTelemetryProbes is the total; one
    // step after the last, the fixed identity is assumed. An info line arriving earlier clears
    // telemetry_started and ends the run.
    if (m.telemetry_count < kTelemetryProbes) {
      ++m.telemetry_count;
      m.next_telemetry = now + kTelemetryStepMs;
      out.push_back(Write{std::string(kAckLine)});
    } else {
      m.telemetry_started = false;
      m.state = kStateIdentified;
      m.next_telemetry.reset();
      m.next_probe.reset();
      m.info = telemetry_identity();
      out.push_back(Notify{Identified{*m.info}});
    }
  }
  return out;
}

// Mirrors the conditions and limits of serie_tick and must change with them: an early deadline
// would wake the caller for nothing, a late one would delay the action. An idle machine without
// telemetry has none.
std::optional<std::uint64_t> serie_next_deadline(const SerieMachine& m) {
  std::optional<std::uint64_t> at;
  const auto consider = [&](std::uint64_t when) { at = at ? std::min(*at, when) : when; };
  if (m.state == kStateProbing && !m.telemetry_started && m.next_probe) consider(*m.next_probe);
  if (m.state == kStateIdentified) {
    // The ping's limit and the silence are both "more than": due one millisecond after.
    if (m.ping_at)
      consider(*m.ping_at + kPingAnswerMs + 1);
    else
      consider(m.last_line_at + kSilenceBeforePingMs + 1);
    // The heartbeat's limit is "at least", so it gets no extra millisecond.
    if (m.hostapp) consider(m.last_hostapp_at + kHostHeartbeatMs);
  }
  if (m.telemetry_started && m.next_telemetry) consider(*m.next_telemetry);
  if (!at) return std::nullopt;
  // The result is a time left to wait, not a clock value; an overdue deadline gives 0.
  return since(*at, m.now_ms);
}

SerieActions serie_reset(SerieMachine& m) {
  // Read before full_reset overwrites it: Disconnected is sent only if the device had been
  // identified. Unlike the resets in serie_tick, this one returns no Release.
  const auto old = m.state;
  full_reset(m);
  SerieActions out;
  if (old == kStateIdentified) out.push_back(Notify{Disconnected{}});
  out.push_back(Notify{Searching{}});
  return out;
}

// ---- framing ---------------------------------------------------------------------------------------

std::string clean_line(std::string_view raw) {
  // ASCII needs no decoding. Trimming also removes the "\r" of a CRLF ending.
  if (is_ascii(raw)) return std::string(trim_white(raw));
  std::string decoded = decode_lossy(raw);
  return std::string(trim_white(decoded));
}

// Keeps no state: the caller passes the returned remainder back as the next tail. Tail "AC" with
// chunk "K\r\nEV" gives the line "ACK" and the remainder "EV". The remainder stays raw, so a
// character cut between chunks is joined before decoding.
std::pair<std::vector<std::string>, std::string> split_lines(std::string_view tail, std::string_view chunk) {
  std::string buffer;
  buffer.reserve(tail.size() + chunk.size());
  buffer.append(tail);
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t pos; (pos = buffer.find('\n', start)) != std::string::npos; start = pos + 1) {
    std::string line = clean_line(std::string_view(buffer).substr(start, pos - start));
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return {std::move(lines), buffer.substr(start)};
}

// Frames lines like split_lines, but holds the remainder in tail_ and bounds it. With max_tail_ 4,
// "abcdef" is dropped and counted as 6; then "gh\nok\n" adds 3 for "gh" and its newline, and "ok"
// comes out as a line.
std::vector<std::string> LineFramer::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t pos; (pos = chunk.find('\n', start)) != std::string_view::npos; start = pos + 1) {
    std::string_view piece = chunk.substr(start, pos - start);
    if (discarding_) {
      // The end of the overlong line: its last piece goes too.
      dropped_ += piece.size() + 1;
      discarding_ = false;
      continue;
    }
    std::string line;
    if (tail_.empty()) {
      line = clean_line(piece);
    } else {
      tail_.append(piece);
      line = clean_line(tail_);
      tail_.clear();
    }
    if (!line.empty()) lines.push_back(std::move(line));
  }
  std::string_view rest = chunk.substr(start);
  if (discarding_) {
    dropped_ += rest.size();
  } else {
    tail_.append(rest);
    // The limit applies to the unfinished rest after the last newline. Passing it drops the whole
    // tail, and discarding_ makes later calls skip up to the next newline.
    if (tail_.size() > max_tail_) {
      dropped_ += tail_.size();
      tail_.clear();
      // clear may keep the capacity; this asks for the memory back.
      tail_.shrink_to_fit();
      discarding_ = true;
    }
  }
  return lines;
}

// ---- parsers ---------------------------------------------------------------------------------------

std::optional<DeviceInfo> parse_info_line(std::string_view line) {
  const std::string s = clean_line(line);
  if (!s.starts_with("DALU")) return std::nullopt;
  DeviceInfo info;
  info.raw = s;
  // "DALU_V4:FW=1.2:HOSTAPP=1" gives the model "DALU_V4" and the fields fw = 1.2 and hostapp = 1.
  // Without a colon the whole line is the model.
  info.model = s.substr(0, s.find(':'));
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(':', start);
    if (end == std::string::npos) end = s.size();
    std::string_view piece = std::string_view(s).substr(start, end - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      // The value stops at a second "=", so "a=b=c" stores "b". A repeated key keeps its last
      // value.
      value = value.substr(0, value.find('='));
      info.fields[lower_key(piece.substr(0, eq))] = std::string(value);
    }
    start = end + 1;
  }
  return info;
}

bool is_event_line(std::string_view line) {
  // The colon is part of each prefix, so "ENC:" does not cover "ENC_SW:".
  for (std::string_view p : {"EV:SCR:", "EV:INV:", "EV:DISP:", "KEY_EV:", "ENC:", "ENC_SW:", "WHEEL:"})
    if (line.starts_with(p)) return true;
  return false;
}

std::optional<std::uint32_t> parse_macro_line(std::string_view line) {
  const std::string s = clean_line(line);
  constexpr std::string_view kPrefix = "MACRO:";
  if (!std::string_view(s).starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(s).substr(kPrefix.size());
  if (digits.empty()) return std::nullopt;
  // Refuses signs and inner blanks, as in "MACRO:+5" or "MACRO: 5".
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow ends here: "MACRO:4294967296" is one above the largest uint32 and gives none, not a
  // wrapped number.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

nlohmann::json info_object(const DeviceInfo& info, const std::string& port) {
  nlohmann::json o = nlohmann::json::object();
  // Copied first, so that a device field called device, raw or port gives way to the values set
  // below.
  for (const auto& [k, v] : info.fields) o[k] = v;
  o["device"] = info.model;
  o["raw"] = info.raw;
  o["port"] = port.empty() ? nlohmann::json(nullptr) : nlohmann::json(port);
  return o;
}

// The preferred serial wins at once, wherever it stands in the list. Otherwise the first entry is
// taken, but not until kFallbackAfterMs have passed since the loss, which leaves the preferred
// device time to return. Before that, or with an empty list, there is no choice.
std::optional<std::size_t> choose_port(const std::vector<std::string>& serials,
                                       const std::optional<std::string>& preferred, std::uint64_t ms_since_lost) {
  if (preferred) {
    auto it = std::find(serials.begin(), serials.end(), *preferred);
    if (it != serials.end()) return static_cast<std::size_t>(it - serials.begin());
  }
  if (!serials.empty() && ms_since_lost >= kFallbackAfterMs) return 0;
  return std::nullopt;
}

}  // namespace teko
