// Answers of the release and tips servers: a release listing reduced to the eligible firmware files, and
// the tips manifest reduced to its videos. Every release kept has a file name with the asked suffix and a
// digest to check its download against.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/firmware_release.hpp"
#include "core/json_bounded.hpp"
#include "src/tips/tips_videos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& video : teko::parse_tips_manifest(text))
    if (!teko::is_video_file_name(video.fichero) || video.sha256.size() != 64) std::abort();
  auto parsed = teko::parse_json_bounded(text);
  if (auto* listing = std::get_if<nlohmann::json>(&parsed)) {
    for (const auto& r : teko::select_firmware_releases(*listing, "v", ".hex", std::nullopt)) {
      if (!r.name.ends_with(".hex")) std::abort();
      if (!r.digest || r.digest->size() != 7 + 64 || !r.digest->starts_with("sha256:")) std::abort();
      (void)r.to_json().dump();
    }
  }
  return 0;
}
