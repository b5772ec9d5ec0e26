#pragma once
// The three key vocabularies of the PC side and the conversions between them:
// - HID keyboard usages plus the HID modifier byte (what macro steps store, as the keyboard does);
// - virtual-key numbers with an extended flag (the system's own input vocabulary; the platform layer
//   turns them into real input at the bottom);
// - the recorder's key codes of old recordings (set-1 scan codes with prefixes for extended keys).
// Every lookup is a scan of a small constant table; none allocates except `modifier_vks`.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace teko {

// A key as the input layer knows it: a 16-bit virtual key and whether it is an extended key.
struct VkKey {
  std::uint16_t vk = 0;
  bool extended = false;
  friend bool operator==(const VkKey&, const VkKey&) = default;
};

// A key in the keyboard's vocabulary: either one modifier bit with usage 0, or no modifier and a usage.
struct HidKey {
  std::uint8_t modifier = 0;
  std::uint8_t usage = 0;
  friend bool operator==(const HidKey&, const HidKey&) = default;
};

struct ModifierRow {
  std::uint8_t bit;
  VkKey key;
};

struct RecorderCodeRow {
  std::uint32_t code;
  VkKey key;
};

// Virtual keys used by name elsewhere.
inline constexpr std::uint16_t kVkBack = 0x08;
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkLControl = 0xA2;
inline constexpr std::uint16_t kVkV = 0x56;

// The eight modifier bits in bit order (1 first).
std::span<const ModifierRow> modifier_table();

// The recorder's 124 code rows in their fixed order.
std::span<const RecorderCodeRow> recorder_code_table();

// The rows of `table` whose bit is set in `mask`, in table order.
std::vector<VkKey> collect_modifier_vks(std::span<const ModifierRow> table, std::uint8_t mask);

// The keys of the set bits of a HID modifier byte, bit 1 first.
std::vector<VkKey> modifier_vks(std::uint8_t modifier);

// The key of a HID usage, or none for usages without one.
std::optional<VkKey> hid_to_vk(std::uint8_t usage);

// The HID form of a virtual key: (bit, 0) for a modifier key, (0, usage) for another key, or none.
std::optional<HidKey> vk_to_hid(std::uint16_t vk, bool extended);

// The recorder code of a key, or none when the key has no row or is ambiguous without its flag.
std::optional<std::uint32_t> vk_to_code(std::uint16_t vk, bool extended);

// The key of a recorder code (first row with that code).
std::optional<VkKey> code_to_vk(std::uint32_t code);

// `code_to_vk` followed by `vk_to_hid`.
std::optional<HidKey> code_to_hid(std::uint32_t code);

// Key names of old "key" steps: "KeyA".."KeyZ", "Digit0".."Digit9", "Enter", "Space", "Escape".
// Never extended.
std::optional<VkKey> parse_key_code(std::string_view name);

}  // namespace teko
