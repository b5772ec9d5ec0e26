/*
 * Reads the recorder's settings from the configuration and converts global hotkeys between text
 * and numbers. Settings are lenient: a missing or unusable value leaves its field at the default
 * and reports nothing. Hotkey text is strict: parse_hotkey splits it at the plus signs, takes the
 * last piece as the key and the others as modifiers, and returns a Spanish error text at the first
 * problem. format_hotkey goes the other way and writes one fixed spelling, whatever alias was
 * typed. The functions keep no state between calls.
 */
#include "core/atajo.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/grabadora.hpp"
#include "core/macro_doc.hpp"

namespace teko {

namespace {

using Json = nlohmann::json;

// Spelled out rather than taken from the C library, so the answer does not depend on the locale
// and bytes of accented UTF-8 letters simply do not match.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Changes A to Z alone; all other bytes, including those of multi-byte UTF-8 letters, pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects text already lowered by ascii_lower. Aliases share one bit, so "Ctrl+Control+R" is
// caught by parse_hotkey as a repeat.
std::optional<std::uint32_t> modifier_bit(const std::string& lower) {
  if (lower == "ctrl" || lower == "ctl" || lower == "control") return kHotkeyControl;
  if (lower == "alt") return kHotkeyAlt;
  if (lower == "shift" || lower == "mayus" || lower == "mayús" || lower == "mayúsculas") return kHotkeyShift;
  if (lower == "win" || lower == "windows" || lower == "meta" || lower == "super") return kHotkeyWin;
  return std::nullopt;
}

// A decimal number of digits only.
std::optional<std::uint32_t> decimal(std::string_view s) {
  // At most six digits, so the value stays below 1,000,000 and the sum cannot overflow. Leading
  // zeros are accepted: "05" gives 5.
  if (s.empty() || s.size() > 6) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

struct KeyName {
  const char* name;
  std::uint32_t vk;
};

// English and Spanish names in upper case, several to one code. The array size must equal the
// number of rows: a spare row would hold a null name, which key_vk would then compare against.
constexpr std::array<KeyName, 31> kKeyNames = {{
    {"BACKSPACE", 8}, {"RETROCESO", 8}, {"TAB", 9},       {"ENTER", 13},     {"INTRO", 13},    {"PAUSE", 19},
    {"PAUSA", 19},    {"SPACE", 32},    {"ESPACIO", 32},  {"PAGEUP", 33},    {"REPAG", 33},    {"PAGEDOWN", 34},
    {"AVPAG", 34},    {"END", 35},      {"FIN", 35},      {"HOME", 36},      {"INICIO", 36},   {"LEFT", 37},
    {"IZQUIERDA", 37}, {"UP", 38},      {"ARRIBA", 38},   {"RIGHT", 39},     {"DERECHA", 39},  {"DOWN", 40},
    {"ABAJO", 40},    {"INS", 45},      {"INSERT", 45},   {"INSERTAR", 45},  {"DEL", 46},      {"DELETE", 46},
    {"SUPR", 46},
}};

// Takes a name already in upper case and tries single characters, F keys, number pad keys and then
// the table. A name that fails one form falls through to the next, so "FIN" is not lost for
// starting with F.
std::optional<std::uint32_t> key_vk(const std::string& upper) {
  if (upper.size() == 1) {
    char c = upper[0];
    // For letters and digits the virtual key code equals the ASCII code, so "R" is 82.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  // F1 to F24 are codes 112 to 135: "F13" gives 111 + 13 = 124. "F25" is out of range, matches no
  // later form and yields nothing.
  if (upper[0] == 'F')
    if (auto n = decimal(std::string_view(upper).substr(1)); n && *n >= 1 && *n <= 24) return 111 + *n;
  // Number pad digits start at 96, so "NUM7" gives 103.
  if (upper.starts_with("NUM"))
    if (auto n = decimal(std::string_view(upper).substr(3)); n && *n <= 9) return 96 + *n;
  if (upper.size() > 9) return std::nullopt;
  if (upper == "SUPRIMIR") return 46;
  for (const auto& k : kKeyNames)
    if (upper == k.name) return k.vk;
  return std::nullopt;
}

// A setting's number read as the interface reads it: any whole number, whether the document holds it as
// 3 or as 3.0 (a script's numbers have one type).
std::optional<std::uint64_t> setting_number(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Written as a negated comparison so that NaN is refused along with negatives. The upper bound
    // is 2 to the 64th, from which on the cast below would be undefined; 3.5 fails the floor test.
    if (!(d >= 0) || d >= 18446744073709551616.0 || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return json_uint(v);
}

// A missing key and a value that is not a usable whole number both come back as none, so callers
// cannot tell them apart.
std::optional<std::uint32_t> setting_u32(const Json& g, const char* key) {
  auto it = g.find(key);
  if (it == g.end()) return std::nullopt;
  auto v = setting_number(*it);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::string trim_blanks(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Each field is judged by itself, so one bad value does not discard the others. A configuration
// that is no object, or has no "grabadora" object, gives the plain defaults.
RecorderSettings recorder_settings(const Json& config) {
  RecorderSettings out;
  if (!config.is_object()) return out;
  auto it = config.find("grabadora");
  if (it == config.end() || !it->is_object()) return out;
  const Json& g = *it;
  // Trimming serves the blank test only; the text is kept exactly as stored, and whether it is a
  // valid hotkey is not checked here.
  if (auto a = g.find("atajo"); a != g.end() && a->is_string() && !trim_blanks(a->get<std::string>()).empty())
    out.atajo = a->get<std::string>();
  // Any other number, such as 4, leaves the countdown at 0.
  if (auto c = g.find("cuentaAtras"); c != g.end())
    if (auto n = setting_number(*c); n && (*n == 3 || *n == 5)) out.cuenta_atras = static_cast<std::uint32_t>(*n);
  // A value whose low byte is zero, such as 0 or 256, counts as no stop key.
  if (auto s = setting_u32(g, "teclaParada"); s && (*s & 0xFF) != 0) out.tecla_parada = s;
  out.macro_atajo = setting_u32(g, "macroAtajo");
  out.ultima = setting_u32(g, "ultima");
  return out;
}

std::variant<RecorderHotkey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // Pieces are trimmed, so "Ctrl + Alt+R" gives "Ctrl", "Alt" and "R". Text without a plus sign
    // gives one piece, so the list is never empty and back() below is valid.
    pieces.push_back(trim_blanks(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Catches empty text as well as a plus sign at either end or doubled, as in "Ctrl++R".
  for (const auto& p : pieces)
    if (p.empty()) return std::string("atajo vacío o mal escrito");
  RecorderHotkey hk;
  // Stops before the last piece, which is the key. Comparing i + 1 with the size avoids an
  // unsigned subtraction.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto lower = ascii_lower(pieces[i]);
    auto bit = modifier_bit(lower);
    if (!bit) return "«" + lower + "» no es un modificador";
    if (hk.modifiers & *bit) return "«" + pieces[i] + "» está repetido";
    hk.modifiers |= *bit;
  }
  const auto& key = pieces.back();
  auto vk = key_vk(ascii_upper(key));
  if (!vk) return "«" + key + "» no es una tecla que se pueda usar";
  hk.vk = *vk;
  bool f13_24 = hk.vk >= 124 && hk.vk <= 135;
  // F13 to F24 and Pause (19) may stand alone; other keys need Ctrl, Alt or Win. Shift does not
  // satisfy this, so "Shift+R" is refused while "Shift+F13" passes.
  if (!f13_24 && !(hk.modifiers & (kHotkeyControl | kHotkeyAlt | kHotkeyWin)) && hk.vk != 19)
    return std::string("el atajo necesita Ctrl, Alt o Win");
  return hk;
}

// For a hotkey accepted by parse_hotkey, the result parses back to the same value.
// "alt+control+intro" comes out as "Ctrl+Alt+Enter".
std::string format_hotkey(const RecorderHotkey& hk) {
  std::string out;
  auto add = [&out](const std::string& piece) {
    if (!out.empty()) out += "+";
    out += piece;
  };
  if (hk.modifiers & kHotkeyControl) add("Ctrl");
  if (hk.modifiers & kHotkeyAlt) add("Alt");
  if (hk.modifiers & kHotkeyShift) add("Shift");
  if (hk.modifiers & kHotkeyWin) add("Win");
  std::uint32_t vk = hk.vk;
  std::string key;
  // The ranges mirror those in key_vk and must change together with them, or text written here
  // would no longer parse back.
  if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) {
    key = std::string(1, static_cast<char>(vk));
  } else if (vk >= 96 && vk <= 105) {
    key = "Num" + std::to_string(vk - 96);
  } else if (vk >= 112 && vk <= 135) {
    key = "F" + std::to_string(vk - 111);
  } else {
    // Every name in these cases also stands in kKeyNames, which ignores case after the
    // upper-casing in parse_hotkey.
    switch (vk) {
      case 8: key = "Backspace"; break;
      case 9: key = "Tab"; break;
      case 13: key = "Enter"; break;
      case 19: key = "Pause"; break;
      case 32: key = "Space"; break;
      case 33: key = "PageUp"; break;
      case 34: key = "PageDown"; break;
      case 35: key = "End"; break;
      case 36: key = "Home"; break;
      case 37: key = "Left"; break;
      case 38: key = "Up"; break;
      case 39: key = "Right"; break;
      case 40: key = "Down"; break;
      case 45: key = "Insert"; break;
      case 46: key = "Delete"; break;
      default: {
        char buf[16];
        // Fallback for codes without a name: 186 becomes "VKBA". parse_hotkey does not accept this
        // form. The buffer has room for the longest case, two letters, eight hex digits and the
        // terminator.
        std::snprintf(buf, sizeof buf, "VK%02X", vk);
        key = buf;
      }
    }
  }
  add(key);
  return out;
}

}  // namespace teko
