#pragma once
#include <cstdint>

namespace teko {

// A window's outer rectangle in screen pixels.
struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

}  // namespace teko
