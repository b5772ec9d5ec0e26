#pragma once
// The tip videos' files on the maker's download site, fetched through the program's web client (TLS
// verified, https only, moved onto the test origin when one is set).
#include <cstdint>
#include <memory>
#include <string>

#include "src/platform/web_client.hpp"
#include "src/tips/tips_videos.hpp"

namespace teko {

// The list of tips is a few KB; past this it is not one.
inline constexpr std::uint64_t kTipsManifestMaxBytes = 4ull << 20;

inline constexpr const char* kTipsSiteFolder = "https://www.dalu.es/descargas/tips-video/";

// Fetches `folder` + the name (as given: the manifest's file-name rule keeps names URL-safe), 20 s in all.
// A status outside 200-299 fails with the status, " en " and the address.
TipsFetch tips_fetch_over(std::shared_ptr<WebClient> http, std::string folder = kTipsSiteFolder);

}  // namespace teko
