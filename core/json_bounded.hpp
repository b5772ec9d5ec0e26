#pragma once
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

// No document of ours nests anywhere near this deep; a deeper one is refused before it is built, so
// copying, comparing and merging never recurse further than this.
inline constexpr int kJsonMaxDepth = 256;

// Parses one JSON text whose arrays and objects nest at most kJsonMaxDepth levels. Any text the library
// cannot represent (bad syntax, invalid UTF-8, a number out of range, deeper nesting) gives the error text
// instead; nothing is thrown. An escape of half a surrogate pair without its other half ("\ud800" alone, as a
// text cut inside an emoji leaves it, which a browser's JSON writes and reads) reads as U+FFFD.
std::variant<nlohmann::json, std::string> parse_json_bounded(std::string_view text);

// As parse_json_bounded, but a part nested past kJsonMaxDepth does not cost the rest: the element of the
// outermost array around it (a list's entry), or else the member of the root object holding it, is left out.
// `pruned`, when given, gets one line per element left out: its place ("macros › 2") and, for an object with a
// "name" text, that name.
std::variant<nlohmann::json, std::string> parse_json_pruning(std::string_view text, std::vector<std::string>* pruned);

// The text with each \u escape of a lone surrogate half written as \ufffd; other text is left as it is.
std::string repair_lone_surrogate_escapes(std::string_view text);

// True when `j` nests more than `levels` arrays or objects. Walks without recursion.
bool json_deeper_than(const nlohmann::json& j, int levels);

}  // namespace teko
