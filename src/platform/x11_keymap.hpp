#pragma once
// Physical key positions: an evdev key code (the X keycode − 8) and the virtual key with its extended flag
// that the position has on the US layout, whatever layout is active. The keypad's digit keys give their
// navigation keys while NumLock is off.
#include <cstdint>
#include <optional>

#include "core/keycodes.hpp"

namespace teko {

std::optional<VkKey> evdev_to_vk(std::uint32_t evdev, bool numlock);

// The evdev code of the key that gives `vk` with NumLock on (the main block's key before the keypad's).
std::optional<std::uint32_t> vk_to_evdev(std::uint16_t vk);

// The evdev code of the one key packed as (modifier bits << 8) | usage; none when the packing holds no
// single key (a modifier bit and a usage, several bits, an unknown usage).
std::optional<std::uint32_t> packed_key_to_evdev(std::int32_t packed);

}  // namespace teko
