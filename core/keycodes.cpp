/*
 * Translates keys among HID usages, virtual keys with an extended flag, and recorder codes by
 * scanning constant tables. The virtual key is the middle form: a recorder code becomes a HID key
 * by going through `code_to_vk` and then `vk_to_hid`. The HID direction back has no table of its
 * own, since `vk_to_hid` tries `hid_to_vk` on one usage after another, so a usage added there is
 * found both ways. There is no mutable state, so calls may come in any order.
 */
#include "core/keycodes.hpp"

#include <array>

namespace teko {

namespace {

// The flag is part of a key's identity: 0x0D is the main Enter when plain and the keypad's Enter
// when extended.
constexpr VkKey plain(std::uint16_t vk) { return {vk, false}; }
constexpr VkKey ext(std::uint16_t vk) { return {vk, true}; }

// Each virtual key stands in one row only, which lets `vk_to_hid` match on the number and ignore
// the flag. Right Shift is the one right-hand key here that is not extended.
constexpr std::array<ModifierRow, 8> kModifiers = {{
    {1, plain(0xA2)},  // left Control
    {2, plain(0xA0)},  // left Shift
    {4, plain(0xA4)},  // left Alt
    {8, ext(0x5B)},    // left Windows
    {16, ext(0xA3)},   // right Control
    {32, plain(0xA1)}, // right Shift
    {64, ext(0xA5)},   // right Alt (AltGr)
    {128, ext(0x5C)},  // right Windows
}};

// Set-1 scan codes; 0xE00|scan for extended keys, 0xE000|scan for the four arrows and 0xEE00|scan for the
// keypad's navigation keys (which are not extended).
constexpr std::array<RecorderCodeRow, 124> kCodes = {{
    {0x01, plain(0x1B)}, {0x02, plain(0x31)}, {0x03, plain(0x32)}, {0x04, plain(0x33)},
    {0x05, plain(0x34)}, {0x06, plain(0x35)}, {0x07, plain(0x36)}, {0x08, plain(0x37)},
    {0x09, plain(0x38)}, {0x0A, plain(0x39)}, {0x0B, plain(0x30)}, {0x0C, plain(0xBD)},
    {0x0D, plain(0xBB)}, {0x0E, plain(0x08)}, {0x0F, plain(0x09)}, {0x10, plain(0x51)},
    {0x11, plain(0x57)}, {0x12, plain(0x45)}, {0x13, plain(0x52)}, {0x14, plain(0x54)},
    {0x15, plain(0x59)}, {0x16, plain(0x55)}, {0x17, plain(0x49)}, {0x18, plain(0x4F)},
    {0x19, plain(0x50)}, {0x1A, plain(0xDB)}, {0x1B, plain(0xDD)}, {0x1C, plain(0x0D)},
    {0x1D, plain(0xA2)}, {0x1E, plain(0x41)}, {0x1F, plain(0x53)}, {0x20, plain(0x44)},
    {0x21, plain(0x46)}, {0x22, plain(0x47)}, {0x23, plain(0x48)}, {0x24, plain(0x4A)},
    {0x25, plain(0x4B)}, {0x26, plain(0x4C)}, {0x27, plain(0xBA)}, {0x28, plain(0xDE)},
    {0x29, plain(0xC0)}, {0x2A, plain(0xA0)}, {0x2B, plain(0xDC)}, {0x2C, plain(0x5A)},
    {0x2D, plain(0x58)}, {0x2E, plain(0x43)}, {0x2F, plain(0x56)}, {0x30, plain(0x42)},
    {0x31, plain(0x4E)}, {0x32, plain(0x4D)}, {0x33, plain(0xBC)}, {0x34, plain(0xBE)},
    {0x35, plain(0xBF)}, {0x36, plain(0xA1)}, {0x37, plain(0x6A)}, {0x38, plain(0xA4)},
    {0x39, plain(0x20)}, {0x3A, plain(0x14)}, {0x3B, plain(0x70)}, {0x3C, plain(0x71)},
    {0x3D, plain(0x72)}, {0x3E, plain(0x73)}, {0x3F, plain(0x74)}, {0x40, plain(0x75)},
    {0x41, plain(0x76)}, {0x42, plain(0x77)}, {0x43, plain(0x78)}, {0x44, plain(0x79)},
    {0x45, plain(0x90)}, {0x46, plain(0x91)}, {0x47, plain(0x67)}, {0x48, plain(0x68)},
    {0x49, plain(0x69)}, {0x4A, plain(0x6D)}, {0x4B, plain(0x64)}, {0x4C, plain(0x65)},
    {0x4D, plain(0x66)}, {0x4E, plain(0x6B)}, {0x4F, plain(0x61)}, {0x50, plain(0x62)},
    {0x51, plain(0x63)}, {0x52, plain(0x60)}, {0x53, plain(0x6E)}, {0x57, plain(0x7A)},
    {0x58, plain(0x7B)}, {0x5B, plain(0x7C)}, {0x5C, plain(0x7D)}, {0x5D, plain(0x7E)},
    {0x63, plain(0x7F)}, {0x64, plain(0x80)}, {0x65, plain(0x81)}, {0x66, plain(0x82)},
    {0x67, plain(0x83)}, {0x68, plain(0x84)}, {0x69, plain(0x85)}, {0x6A, plain(0x86)},
    {0x6B, plain(0x87)},
    // Extended keys.
    {0xE1C, ext(0x0D)}, {0xE1D, ext(0xA3)}, {0xE35, ext(0x6F)}, {0xE37, ext(0x2C)},
    {0xE38, ext(0xA5)}, {0xE47, ext(0x24)}, {0xE49, ext(0x21)}, {0xE4F, ext(0x23)},
    {0xE51, ext(0x22)}, {0xE52, ext(0x2D)}, {0xE53, ext(0x2E)}, {0xE5B, ext(0x5B)},
    {0xE5C, ext(0x5C)}, {0xE048, ext(0x26)}, {0xE04B, ext(0x25)}, {0xE04D, ext(0x27)},
    {0xE050, ext(0x28)},
    // The keypad's navigation keys.
    {0xEE47, plain(0x24)}, {0xEE48, plain(0x26)}, {0xEE49, plain(0x21)}, {0xEE4B, plain(0x25)},
    {0xEE4D, plain(0x27)}, {0xEE4F, plain(0x23)}, {0xEE50, plain(0x28)}, {0xEE51, plain(0x22)},
    {0xEE52, plain(0x2D)}, {0xEE53, plain(0x2E)},
}};

// A usage whose virtual key does not follow from one of the arithmetic runs in `hid_to_vk`.
struct SingleKey {
  std::uint8_t usage;
  VkKey key;
};

// Digit 0 shows why these need rows: usages 30 to 38 map to 0x31 to 0x39 by adding 19, but 39 + 19
// would give 0x3A instead of 0x30. Keypad 0 (usage 98) breaks the keypad run in the same way.
constexpr std::array<SingleKey, 34> kSingles = {{
    {39, plain(0x30)},  {40, plain(0x0D)},  {41, plain(0x1B)},  {42, plain(0x08)},  {43, plain(0x09)},
    {44, plain(0x20)},  {45, plain(0xBD)},  {46, plain(0xBB)},  {47, plain(0xDB)},  {48, plain(0xDD)},
    {49, plain(0xDC)},  {51, plain(0xBA)},  {52, plain(0xDE)},  {53, plain(0xC0)},  {54, plain(0xBC)},
    {55, plain(0xBE)},  {56, plain(0xBF)},  {70, ext(0x2C)},    {73, ext(0x2D)},    {74, ext(0x24)},
    {75, ext(0x21)},    {76, ext(0x2E)},    {77, ext(0x23)},    {78, ext(0x22)},    {79, ext(0x27)},
    {80, ext(0x25)},    {81, ext(0x28)},    {82, ext(0x26)},    {84, ext(0x6F)},    {85, plain(0x6A)},
    {86, plain(0x6D)},  {87, plain(0x6B)},  {88, ext(0x0D)},    {98, plain(0x60)},
}};

}  // namespace

std::span<const ModifierRow> modifier_table() { return kModifiers; }

std::span<const RecorderCodeRow> recorder_code_table() { return kCodes; }

// Mask 5 gives left Control, then left Alt; mask 0 gives an empty list.
std::vector<VkKey> collect_modifier_vks(std::span<const ModifierRow> table, std::uint8_t mask) {
  std::vector<VkKey> out;
  for (const auto& row : table)
    if (mask & row.bit) out.push_back(row.key);
  return out;
}

std::vector<VkKey> modifier_vks(std::uint8_t modifier) { return collect_modifier_vks(kModifiers, modifier); }

std::optional<VkKey> hid_to_vk(std::uint8_t usage) {
  auto in = [usage](int lo, int hi) { return usage >= lo && usage <= hi; };
  // Five runs where both numberings advance together, so one offset serves each: letters (4 + 61 =
  // 0x41, A), digits 1 to 9, F1 to F12 (58 + 54 = 0x70), F13 to F24 (104 + 20 = 0x7C) and keypad 1
  // to 9 (89 + 8 = 0x61). None of them is extended.
  if (in(4, 29)) return plain(static_cast<std::uint16_t>(usage + 61));
  if (in(30, 38)) return plain(static_cast<std::uint16_t>(usage + 19));
  if (in(58, 69)) return plain(static_cast<std::uint16_t>(usage + 54));
  if (in(104, 115)) return plain(static_cast<std::uint16_t>(usage + 20));
  if (in(89, 97)) return plain(static_cast<std::uint16_t>(usage + 8));
  for (const auto& s : kSingles)
    if (s.usage == usage) return s.key;
  return std::nullopt;
}

std::optional<HidKey> vk_to_hid(std::uint16_t vk, bool extended) {
  // Modifiers are answered first and as a bit with usage 0, whatever the flag says.
  for (const auto& row : kModifiers)
    if (row.key.vk == vk) return HidKey{row.bit, 0};
  // The virtual keys that do not tell left from right count as the left key.
  switch (vk) {
    case kVkShift: return HidKey{2, 0};
    case kVkControl: return HidKey{1, 0};
    case kVkMenu: return HidKey{4, 0};
    default: break;
  }
  // The first usage with the right number but the other flag, kept as a fallback while the scan
  // goes on for an exact match. Extended 0x0D meets usage 40 first, yet must return 88. Plain
  // 0x24, the keypad's Home, has no exact match and falls back to usage 74.
  std::optional<std::uint8_t> loose;
  for (int u = 0; u <= 254; ++u) {
    auto k = hid_to_vk(static_cast<std::uint8_t>(u));
    if (!k || k->vk != vk) continue;
    if (k->extended == extended) return HidKey{0, static_cast<std::uint8_t>(u)};
    if (!loose) loose = static_cast<std::uint8_t>(u);
  }
  if (loose) return HidKey{0, *loose};
  return std::nullopt;
}

// An exact match of number and flag wins. With the other flag, a row is accepted only when it is
// the sole one for that virtual key: plain 0x2C still gives 0xE37, its single, extended row.
std::optional<std::uint32_t> vk_to_code(std::uint16_t vk, bool extended) {
  const RecorderCodeRow* only = nullptr;
  int rows_with_vk = 0;
  for (const auto& row : kCodes) {
    if (row.key.vk != vk) continue;
    if (row.key.extended == extended) return row.code;
    ++rows_with_vk;
    only = &row;
  }
  if (rows_with_vk == 1) return only->code;
  return std::nullopt;
}

std::optional<VkKey> code_to_vk(std::uint32_t code) {
  for (const auto& row : kCodes)
    if (row.code == code) return row.key;
  return std::nullopt;
}

// Several codes can share one result: 0xE47 and 0xEE47 both give usage 74, so the original code
// cannot be recovered from it. A code with a row may also give none, as 0x3A does, because no
// usage maps to virtual key 0x14.
std::optional<HidKey> code_to_hid(std::uint32_t code) {
  auto k = code_to_vk(code);
  if (!k) return std::nullopt;
  return vk_to_hid(k->vk, k->extended);
}

std::optional<VkKey> parse_key_code(std::string_view name) {
  // Virtual keys of letters and digits equal their ASCII characters, so the last character is the
  // answer. The length test comes first so that the index stays inside the name.
  if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
    return plain(static_cast<std::uint16_t>(name[3]));
  if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9')
    return plain(static_cast<std::uint16_t>(name[5]));
  if (name == "Enter") return plain(kVkReturn);
  if (name == "Space") return plain(0x20);
  if (name == "Escape") return plain(0x1B);
  return std::nullopt;
}

}  // namespace teko
