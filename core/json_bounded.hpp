#pragma once
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace teko {

// No document of ours nests anywhere near this deep; a deeper one is refused before it is built, so
// copying, comparing and merging never recurse further than this.
inline constexpr int kJsonMaxDepth = 256;

// Parses one JSON text whose arrays and objects nest at most kJsonMaxDepth levels. Any text the library
// cannot represent (bad syntax, invalid UTF-8, a number out of range, deeper nesting) gives the error text
// instead; nothing is thrown.
std::variant<nlohmann::json, std::string> parse_json_bounded(std::string_view text);

// True when `j` nests more than `levels` arrays or objects. Walks without recursion.
bool json_deeper_than(const nlohmann::json& j, int levels);

}  // namespace teko
