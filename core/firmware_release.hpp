#pragma once
// Choosing the firmware release to install from a release listing, and the dotted version comparison
// used for the limit, the sort and "available".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

// -1, 0 or 1. Parts split at "."; each trimmed part read as an unsigned 32-bit decimal number (a leading
// "+" allowed); an empty, non-numeric or too large part counts 0; a missing part counts 0.
int compare_versions(const std::string& a, const std::string& b);

struct FirmwareRelease {
  std::string version;  // the tag without its prefix
  std::string name;     // the asset's file name
  std::string url;      // its "browser_download_url"
  std::uint64_t size = 0;
  std::optional<std::string> digest;  // "sha256:" + 64 hex digits (a release without one is not eligible)
  nlohmann::json to_json() const;     // {"version", "asset": {"name", "browser_download_url", "size"[, "digest"]}}
};

// The eligible releases of `listing` (a JSON array; anything else has none), newest first (stable). The chosen
// asset must carry a well-formed "digest" ("sha256:" and 64 hexadecimal digits).
std::vector<FirmwareRelease> select_firmware_releases(const nlohmann::json& listing, const std::string& tag_prefix,
                                                      const std::string& suffix,
                                                      const std::optional<std::string>& highest);
std::vector<FirmwareRelease> select_keyboard_firmware(const nlohmann::json& listing,
                                                      const std::optional<std::string>& highest);

}  // namespace teko
