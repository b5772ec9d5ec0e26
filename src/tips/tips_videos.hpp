#pragma once
// Tip videos kept in the data folder: the folder "tips" holds "manifest.json" and the videos it lists. The
// sync fetches the manifest and every video that is missing or changed (checked by SHA-256, stored through a
// ".part" file and a rename); a video reaches the interface as a data URL only when it matches its digest.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/contracts/result.hpp"

namespace teko {

struct TipsVideo {
  std::string id;
  std::string fichero;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;
};

// Fetches one file of the site's tips folder by name: its bytes, or the failure's text.
using TipsFetch = std::function<Result<std::string>(const std::string& name)>;

// The tips folder below the data folder; none without a data folder.
std::optional<std::filesystem::path> tips_dir();

bool is_video_file_name(const std::string& name);
std::optional<TipsVideo> parse_tips_entry(const nlohmann::json& entry);
std::vector<TipsVideo> parse_tips_manifest(const std::string& text);
std::string sha256_hex(const std::string& bytes);

// {"descargados", "fallos"}. `dir` none: nothing happens.
nlohmann::json sync_tips_videos(const std::optional<std::filesystem::path>& dir, const TipsFetch& fetch);

// Whether the bytes are laid out as an MP4 file: top-level boxes that fill the file exactly, "ftyp" first, a
// "moov" among them. An empty file, a cut one or one of another kind is not.
bool looks_like_mp4(const std::string& bytes);

// "data:video/mp4;base64,..." for the first manifest entry of `id` whose file matches its digest and looks like
// an MP4 file; else none.
std::optional<std::string> tips_video_data_url(const std::optional<std::filesystem::path>& dir, const std::string& id);

}  // namespace teko
