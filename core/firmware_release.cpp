/*
 * Turns a parsed release listing into a sorted list of installable firmware. Every entry goes
 * through a chain of checks on its draft flag, tag, asset, address, digest and version, and one
 * that fails is skipped without an error, so a malformed listing gives a shorter or empty list.
 * The same numeric version comparison serves the upper limit and the final sort. Nothing is kept
 * between calls.
 */
#include "core/firmware_release.hpp"

#include <algorithm>
#include <cctype>

namespace teko {

namespace {

// At least one part is pushed, even for an empty string: "" gives {0} and "1.10.x" gives {1, 10,
// 0}.
std::vector<std::uint32_t> version_parts(const std::string& v) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    std::string p = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto b = p.find_first_not_of(" \t\r\n\f\v");
    auto e = p.find_last_not_of(" \t\r\n\f\v");
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
    if (!p.empty() && p[0] == '+') p.erase(0, 1);
    std::uint64_t n = 0;
    bool good = !p.empty();
    for (char c : p) {
      if (c < '0' || c > '9') {
        good = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after every digit, so the 64-bit sum stops just past the 32-bit range and cannot
      // wrap, however long the part is. "4294967296" counts 0.
      if (n > 0xFFFFFFFFull) {
        good = false;
        break;
      }
    }
    parts.push_back(good ? static_cast<std::uint32_t>(n) : 0);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_sha256_digest(const std::string& d) {
  // 7 is the length of "sha256:". The size test comes first, so the iterator 7 places in below is
  // valid.
  if (d.size() != 7 + 64 || d.rfind("sha256:", 0) != 0) return false;
  // std::isxdigit is undefined for negative values, which a plain char may hold, hence the cast.
  return std::all_of(d.begin() + 7, d.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Parts compare as numbers, not text: "1.10" is above "1.9", and "1.2" equals "1.2.0".
int compare_versions(const std::string& a, const std::string& b) {
  auto pa = version_parts(a), pb = version_parts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

nlohmann::json FirmwareRelease::to_json() const {
  nlohmann::json asset = {{"name", name}, {"browser_download_url", url}, {"size", size}};
  if (digest) asset["digest"] = *digest;
  return {{"version", version}, {"asset", asset}};
}

std::vector<FirmwareRelease> select_firmware_releases(const nlohmann::json& listing, const std::string& tag_prefix,
                                                      const std::string& suffix,
                                                      const std::optional<std::string>& highest) {
  std::vector<FirmwareRelease> out;
  if (!listing.is_array()) return out;
  for (const auto& rel : listing) {
    if (!rel.is_object()) continue;
    // Only a boolean true marks a draft; a missing or non-boolean flag does not exclude the
    // release.
    if (auto d = rel.find("draft"); d != rel.end() && d->is_boolean() && d->get<bool>()) continue;
    auto tag = rel.find("tag_name");
    if (tag == rel.end() || !tag->is_string()) continue;
    const auto& t = tag->get_ref<const std::string&>();
    if (t.rfind(tag_prefix, 0) != 0) continue;
    auto assets = rel.find("assets");
    if (assets == rel.end() || !assets->is_array()) continue;
    const nlohmann::json* asset = nullptr;
    for (const auto& a : *assets) {
      if (!a.is_object()) continue;
      auto n = a.find("name");
      if (n != a.end() && n->is_string() && ends_with(n->get_ref<const std::string&>(), suffix)) {
        // The first asset with the suffix stands for the release. If its address or digest then
        // fails, the whole release is skipped and its later assets are not tried.
        asset = &a;
        break;
      }
    }
    if (!asset) continue;
    auto url = asset->find("browser_download_url");
    if (url == asset->end() || !url->is_string()) continue;
    // Without a published digest there is nothing to check the download against: not offered.
    auto digest = asset->find("digest");
    if (digest == asset->end() || !digest->is_string() || !is_sha256_digest(digest->get<std::string>())) continue;
    FirmwareRelease r;
    r.version = t.substr(tag_prefix.size());
    // A version equal to the limit stays: with a limit of "1.4", "1.4.0" is kept and "1.4.1" is
    // dropped.
    if (highest && compare_versions(r.version, *highest) > 0) continue;
    // Indexing a const JSON object needs the key to exist; the asset search above has already
    // found "name" to be a string.
    r.name = (*asset)["name"].get<std::string>();
    r.url = url->get<std::string>();
    // The size is optional: when missing, negative or fractional it stays 0 and the release is
    // still offered.
    if (auto s = asset->find("size"); s != asset->end() && (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)))
      r.size = s->get<std::uint64_t>();
    r.digest = digest->get<std::string>();
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FirmwareRelease& a, const FirmwareRelease& b) { return compare_versions(a.version, b.version) > 0; });
  return out;
}

std::vector<FirmwareRelease> select_keyboard_firmware(const nlohmann::json& listing,
                                                      const std::optional<std::string>& highest) {
  // A tag "fw-v1.2.3" passes the prefix test and gives version "1.2.3".
  return select_firmware_releases(listing, "fw-v", ".uf2", highest);
}

}  // namespace teko
