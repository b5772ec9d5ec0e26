#include "src/platform/x11_keymap.hpp"

#include <array>
#include <bit>

namespace teko {

namespace {

struct Row {
  std::uint16_t evdev;
  VkKey key;
};

constexpr VkKey plain(std::uint16_t vk) { return {vk, false}; }
constexpr VkKey ext(std::uint16_t vk) { return {vk, true}; }

// Keys whose evdev code is not their set-1 scan code.
constexpr std::array<Row, 32> kOther = {{
    {86, plain(0xE2)},  {96, ext(0x0D)},   {97, ext(0xA3)},   {98, ext(0x6F)},   {99, ext(0x2C)},
    {100, ext(0xA5)},   {102, ext(0x24)},  {103, ext(0x26)},  {104, ext(0x21)},  {105, ext(0x25)},
    {106, ext(0x27)},   {107, ext(0x23)},  {108, ext(0x28)},  {109, ext(0x22)},  {110, ext(0x2D)},
    {111, ext(0x2E)},   {119, plain(0x13)}, {125, ext(0x5B)}, {126, ext(0x5C)},  {127, ext(0x5D)},
    {183, plain(0x7C)}, {184, plain(0x7D)}, {185, plain(0x7E)}, {186, plain(0x7F)}, {187, plain(0x80)},
    {188, plain(0x81)}, {189, plain(0x82)}, {190, plain(0x83)}, {191, plain(0x84)}, {192, plain(0x85)},
    {193, plain(0x86)}, {194, plain(0x87)},
}};

// The keypad's keys without NumLock (not extended).
constexpr std::array<Row, 11> kKeypadNav = {{
    {71, plain(0x24)}, {72, plain(0x26)}, {73, plain(0x21)}, {75, plain(0x25)}, {76, plain(0x0C)}, {77, plain(0x27)},
    {79, plain(0x23)}, {80, plain(0x28)}, {81, plain(0x22)}, {82, plain(0x2D)}, {83, plain(0x2E)},
}};

}  // namespace

std::optional<VkKey> evdev_to_vk(std::uint32_t evdev, bool numlock) {
  if (!numlock)
    for (const auto& r : kKeypadNav)
      if (r.evdev == evdev) return r.key;
  for (const auto& r : kOther)
    if (r.evdev == evdev) return r.key;
  // The main block and the keypad: the evdev code is the set-1 scan code.
  if (evdev >= 1 && evdev <= 88)
    for (const auto& row : recorder_code_table())
      if (row.code == evdev) return row.key;
  return std::nullopt;
}

std::optional<std::uint32_t> vk_to_evdev(std::uint16_t vk) {
  for (std::uint32_t e = 1; e < 256; ++e) {
    auto k = evdev_to_vk(e, true);
    if (k && k->vk == vk) return e;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> packed_key_to_evdev(std::int32_t packed) {
  if (packed < 0) return std::nullopt;
  auto modifier = static_cast<std::uint8_t>((packed >> 8) & 0xFF);
  auto usage = static_cast<std::uint8_t>(packed & 0xFF);
  std::optional<VkKey> key;
  if (modifier != 0 && usage == 0 && std::has_single_bit(modifier)) {
    auto vks = modifier_vks(modifier);
    if (!vks.empty()) key = vks.front();
  } else if (modifier == 0 && usage != 0) {
    key = hid_to_vk(usage);
  }
  if (!key) return std::nullopt;
  // The extended flag tells the two keys of one virtual key apart (Enter and the keypad's Enter).
  for (std::uint32_t e = 1; e < 256; ++e) {
    auto k = evdev_to_vk(e, true);
    if (k && *k == *key) return e;
  }
  return vk_to_evdev(key->vk);
}

}  // namespace teko
