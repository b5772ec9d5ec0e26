// Bytes from a device: cut into lines (in one read or two), each line through the connection machine
// and the line readers. Cutting must not depend on where the reads split the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/serie.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> frame(std::string_view a, std::string_view b, teko::LineFramer& framer) {
  auto lines = framer.feed(a);
  auto more = framer.feed(b);
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the second read begins.
  const std::size_t cut = size > 1 ? 1 + data[0] % (size - 1) : 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = std::min(cut - 1, bytes.size());

  teko::LineFramer whole(256), split(256);
  const auto one = frame(bytes, {}, whole);
  const auto two = frame(bytes.substr(0, at), bytes.substr(at), split);
  check(whole.tail().size() <= 256 && split.tail().size() <= 256);
  // Lines dropped for being too long can differ by where the reads split; without drops they match.
  if (whole.take_dropped() == 0 && split.take_dropped() == 0) check(one == two);

  teko::SerieMachine m;
  teko::serie_start_probe(m);
  std::uint64_t step = 0;
  for (const auto& line : one) {
    check(!line.empty() && line.find('\n') == std::string::npos);
    check(teko::clean_line(line) == line);
    teko::serie_on_line(m, line);
    teko::serie_tick(m, (step += 97) % 5000);
    if (auto info = teko::parse_info_line(line)) (void)teko::info_object(*info, "/dev/ttyACM0").dump();
    (void)teko::is_event_line(line);
    (void)teko::parse_macro_line(line);
  }
  teko::serie_reset(m);
  return 0;
}
