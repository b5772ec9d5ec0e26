// A configuration file's text: read as the program reads it at start-up, merged over the defaults and
// saved. Whatever the text, reading answers a document or an error (never throws or recurses without
// bound), and the saved form reads back as the same document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/json_bounded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Read leaving out what nests too deep, as the configuration file is: never deeper than the limit, and the same
  // document as the bounded reader's whenever that one takes the text.
  std::vector<std::string> pruned;
  auto kept = teko::parse_json_pruning(text, &pruned);
  auto* whole = std::get_if<nlohmann::json>(&kept);
  if (whole && teko::json_deeper_than(*whole, teko::kJsonMaxDepth)) std::abort();
  auto parsed = teko::parse_json_bounded(text);
  auto* doc = std::get_if<nlohmann::json>(&parsed);
  if (doc && (!whole || !pruned.empty() || *whole != *doc)) std::abort();
  if (!doc) return 0;
  // A patch as the page sends it, and the stored file over the defaults.
  const auto merged = teko::merge_json(teko::default_config(), *doc);
  if (!merged.is_object()) std::abort();
  const std::string saved = teko::config_serialize(merged);
  auto again = teko::parse_json_bounded(saved);
  auto* back = std::get_if<nlohmann::json>(&again);
  if (!back || *back != merged) std::abort();
  return 0;
}
