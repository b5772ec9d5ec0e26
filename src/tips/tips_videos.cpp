/*
 * Keeps a local folder of tip videos in step with a fetched manifest and hands single videos out
 * as data URLs. The manifest text becomes a list of checked entries, and that list decides which
 * files are read, fetched and stored. The SHA-256 digest in an entry is the test for both
 * directions: a download is stored only if it matches, and a stored file is given out only if it
 * still matches. The sync stores the manifest that the data URL lookup later reads, so a lookup
 * finds nothing until one has been saved.
 */
#include "src/tips/tips_videos.hpp"

#include <sodium.h>

#include <cstddef>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/json_bounded.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {

// A tip video is a short clip; anything past this (or not a regular file) is not one of ours.
constexpr std::size_t kTipFileMaxBytes = 64 * 1024 * 1024;

std::optional<std::string> read_file(const fs::path& path) {
  auto r = read_regular_file(path, kTipFileMaxBytes);
  // Every status but Read becomes none, so callers handle a missing file and an unreadable one
  // alike.
  if (r.status != FileBytes::Status::Read) return std::nullopt;
  return std::move(r.bytes);
}

// Writes the bytes through "<name>.part", private to the user, and renames it over the name; empty on success,
// else the error.
std::string store_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
  return write_file_atomic(dir / name, dir / (name + ".part"), bytes);
}

}  // namespace

// Walks the top-level boxes by their sizes without looking inside them. In a 24-byte file with a
// 16-byte "ftyp" and an 8-byte "moov", the position goes 0, 16, 24 and the answer is true. An
// empty file skips the loop and fails because no "moov" was seen.
bool looks_like_mp4(const std::string& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t size = bytes.size();
  auto be = [&](std::uint64_t at, int n) {
    std::uint64_t v = 0;
    // Box sizes are big-endian: the bytes 00 00 01 00 give 256. The caller must have checked that
    // n bytes remain, as there is no bounds test here.
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<std::uint64_t>(i)];
    return v;
  };
  bool first = true;
  bool moov = false;
  for (std::uint64_t at = 0; at < size;) {
    if (size - at < 8) return false;
    std::uint64_t box = be(at, 4);
    std::uint64_t head = 8;
    // A size of 1 means the real size follows the type as 64 bits, which makes the header 16 bytes
    // long. A size of 0 means the box runs to the end of the file.
    if (box == 1) {
      if (size - at < 16) return false;
      box = be(at + 8, 8);
      head = 16;
    } else if (box == 0) {
      box = size - at;
    }
    // A box smaller than its own header could leave the position standing still and the loop
    // endless. Comparing with the remaining bytes, rather than adding to the position, keeps a
    // huge 64-bit size from wrapping round.
    if (box < head || box > size - at) return false;
    const std::string type = bytes.substr(static_cast<std::size_t>(at + 4), 4);
    for (char c : type) {
      if (c < 0x20 || c > 0x7e) return false;
    }
    if (first && type != "ftyp") return false;
    first = false;
    if (type == "moov") moov = true;
    at += box;
  }
  return moov;
}

std::optional<fs::path> tips_dir() {
  auto base = data_dir();
  if (!base) return std::nullopt;
  return *base / "tips";
}

// The name is joined to the tips folder and to the download address, so separators, spaces,
// capitals and ".." are refused. "clip-1.mp4" passes, while ".mp4" alone, "Clip.mp4" and "a..mp4"
// do not. The required ending also keeps an entry from naming "manifest.json".
bool is_video_file_name(const std::string& name) {
  static const std::string ext = ".mp4";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  if (name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<TipsVideo> parse_tips_entry(const nlohmann::json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto id = e.find("id");
  const auto file = e.find("fichero");
  const auto sha = e.find("sha256");
  if (id == e.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  if (file == e.end() || !file->is_string() || !is_video_file_name(file->get<std::string>())) return std::nullopt;
  if (sha == e.end() || !sha->is_string()) return std::nullopt;
  std::string digest = sha->get<std::string>();
  // Lowercased because digests are later compared as plain strings with the lowercase output of
  // sha256_hex.
  for (auto& c : digest) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  TipsVideo v{id->get<std::string>(), file->get<std::string>(), digest, 0};
  // The size is optional: when it is missing, negative or not an integer it stays 0 and the entry
  // is still accepted.
  if (auto b = e.find("bytes"); b != e.end() && b->is_number_unsigned()) v.bytes = b->get<std::uint64_t>();
  else if (b != e.end() && b->is_number_integer() && b->get<std::int64_t>() >= 0) v.bytes = static_cast<std::uint64_t>(b->get<std::int64_t>());
  return v;
}

std::vector<TipsVideo> parse_tips_manifest(const std::string& text) {
  std::vector<TipsVideo> out;
  auto parsed = parse_json_bounded(text);
  auto* found = std::get_if<nlohmann::json>(&parsed);
  if (!found || !found->is_object()) return out;
  const auto& doc = *found;
  auto videos = doc.find("videos");
  if (videos == doc.end() || !videos->is_array()) return out;
  for (const auto& e : *videos) {
    // A bad entry is dropped on its own and the rest keep their order. Duplicate ids are kept too.
    if (auto v = parse_tips_entry(e)) out.push_back(std::move(*v));
  }
  return out;
}

// The hashing library is set up once; if it cannot be, no digest is made and no video is trusted.
static bool sodium_ready() {
  // sodium_init answers 1 when the library was already set up, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string sha256_hex(const std::string& bytes) {
  // The empty string cannot equal a parsed entry's 64-digit digest, so a failed set-up reads as a
  // mismatch in every comparison.
  if (!sodium_ready()) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

nlohmann::json sync_tips_videos(const std::optional<fs::path>& dir, const TipsFetch& fetch) {
  nlohmann::json reply{{"descargados", 0}, {"fallos", 0}};
  if (!dir) return reply;
  std::error_code ec;
  if (!ensure_data_dir(*dir) || !fs::is_directory(*dir, ec)) return reply;

  std::vector<TipsVideo> entries;
  if (fetch) {
    auto got = fetch("manifest.json");
    if (got.ok() && is_valid_utf8(got.value())) {
      entries = parse_tips_manifest(got.value());
      // Only a manifest with at least one usable entry replaces the stored one, so an error page
      // or an empty list leaves the last good copy in place for the fallback below. A failed store
      // is logged and the sync goes on with the fetched entries.
      if (!entries.empty()) {
        if (auto e = store_file(*dir, "manifest.json", got.value()); !e.empty()) append_log("[consejos] " + e);
      }
    }
  }
  if (entries.empty()) {
    if (auto local = read_file(*dir / "manifest.json")) entries = parse_tips_manifest(*local);
  }

  int done = 0;
  int failed = 0;
  for (const auto& v : entries) {
    // Files that already match are skipped and counted in neither total. With three entries, one
    // present, one fetched and one with a wrong digest, the reply is 1 and 1.
    if (auto local = read_file(*dir / v.fichero); local && sha256_hex(*local) == v.sha256) continue;
    std::string error;
    if (!fetch) {
      error = "no hay cliente HTTP";
    } else if (auto got = fetch(v.fichero); !got.ok()) {
      error = got.error();
    } else if (sha256_hex(got.value()) != v.sha256) {
      error = "el hash no coincide";
    } else {
      error = store_file(*dir, v.fichero, got.value());
    }
    if (error.empty()) {
      ++done;
    } else {
      ++failed;
      append_log("[consejos] no se pudo bajar " + v.fichero + ": " + error);
    }
  }
  reply["descargados"] = done;
  reply["fallos"] = failed;
  return reply;
}

std::optional<std::string> tips_video_data_url(const std::optional<fs::path>& dir, const std::string& id) {
  if (!dir) return std::nullopt;
  auto manifest = read_file(*dir / "manifest.json");
  if (!manifest) return std::nullopt;
  for (const auto& v : parse_tips_manifest(*manifest)) {
    // The first entry with this id decides: if its file fails a check, later duplicates are not
    // tried.
    if (v.id != id) continue;
    auto bytes = read_file(*dir / v.fichero);
    if (!bytes || !sodium_ready() || sha256_hex(*bytes) != v.sha256) return std::nullopt;
    // An empty, cut or foreign file would reach the web engine's demuxer: it is never handed out.
    if (!looks_like_mp4(*bytes)) return std::nullopt;
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length includes the terminating NUL: 3 bytes need 5 characters here, cut to 4
    // after encoding.
    std::string b64(sodium_base64_encoded_len(bytes->size(), variant), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), variant);
    b64.resize(b64.size() - 1);  // the terminating NUL
    return "data:video/mp4;base64," + b64;
  }
  return std::nullopt;
}

}  // namespace teko
