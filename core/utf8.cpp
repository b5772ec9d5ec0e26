/*
 * Converts between UTF-8 bytes and code points. Validation and decoding both walk the text through
 * `decode_at`, so they agree on what is malformed: the first stops there, the second substitutes
 * and goes on. Encoding picks its length from the value.
 */
#include "core/utf8.hpp"

namespace teko {

namespace {

// Decoding yields at most 21 bits, so no result can equal this.
constexpr char32_t kMalformed = 0xFFFFFFFF;

// Decodes the sequence at `i`; answers kMalformed when it is not well-formed, and its length in `len`.
char32_t decode_at(std::string_view s, std::size_t i, int& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Checked before the loop, which could otherwise read past the end; length 0 means a stray
  // continuation byte or an invalid lead.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return kMalformed;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) return kMalformed;
    cp = (cp << 6) | (c & 0x3F);
  }
  // C1 BF decodes to 0x7F, which fits in one byte, so it is refused as overlong.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return kMalformed;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int len = 0;
    if (decode_at(s, i, len) == kMalformed) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    int len = 0;
    char32_t cp = decode_at(s, i, len);
    if (cp == kMalformed) {
      out.push_back(0xFFFD);
      // `len` may be 0 or span good bytes, so only one byte is skipped: a cut-off E2 82 gives two
      // U+FFFD.
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace teko
