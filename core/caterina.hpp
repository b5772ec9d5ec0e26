#pragma once
// The wheel's flash image from an Intel HEX file, its pages, and the bytes of the serial bootloader's
// commands. The bootloader sits above 0x7000; the image may not reach into it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace teko {

inline constexpr std::size_t kWheelFlashEnd = 0x7000;
inline constexpr std::size_t kFlashPageSize = 128;

using FlashImage = std::vector<std::uint8_t>;

struct FlashPage {
  std::uint16_t word_address = 0;
  std::array<std::uint8_t, kFlashPageSize> data{};
};

// The image, or the error text ("Línea 3 del .hex: …", "El .hex no trae datos", …).
std::variant<FlashImage, std::string> parse_hex(const std::string& text);

// Cuts `image` into pages of `page_size` bytes (0xFF past its end), the first at word address `first`.
std::vector<FlashPage> split_pages(const FlashImage& image, std::size_t page_size = kFlashPageSize,
                                   std::uint16_t first = 0);
std::vector<FlashPage> image_pages(const FlashImage& image);

// "B", 0x00, 0x80, "F" and the page's 128 bytes.
std::vector<std::uint8_t> caterina_block_command(const FlashPage& page);
// "g", 0x00, 0x80, "F".
std::vector<std::uint8_t> caterina_read_command();
// "A", high byte, low byte.
std::vector<std::uint8_t> caterina_address_command(std::uint16_t word_address);

// A serial port as the listing gives it.
struct PortListing {
  std::string name;
  bool usb = false;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
};
// The first USB port of vendor 0x2341 or 0x1B4F whose product id has its top bit clear.
std::optional<std::string> pick_bootloader_port(const std::vector<PortListing>& ports);

}  // namespace teko
