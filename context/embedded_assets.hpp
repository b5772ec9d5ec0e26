#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace teko {

// One interface file, stored gzip-compressed in the executable.
struct EmbeddedAsset {
  const char* path;  // relative to the bundle root, e.g. "index.html"
  const char* mime;
  const unsigned char* gz;
  std::size_t gz_size;
  std::size_t size;  // uncompressed size
};

std::span<const EmbeddedAsset> embedded_assets();

// The asset at `path` ("index.html", "/main.js"), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// Decompresses an asset; std::nullopt when the stored data is damaged.
std::optional<std::string> asset_bytes(const EmbeddedAsset& asset);

}  // namespace teko
