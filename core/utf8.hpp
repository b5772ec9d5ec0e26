#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace teko {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The code points of UTF-8 text; each malformed byte reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view s);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace teko
