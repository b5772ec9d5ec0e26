/*
 * Prepares firmware for a board with the Caterina boot loader, without doing any input or output
 * itself. parse_hex checks an Intel HEX text and lays its data out as one flat image from address
 * 0. split_pages cuts that image into pages, and the command functions build the byte sequences
 * for the serial line. For each page the address command has to precede the block command, which
 * carries no address of its own. pick_bootloader_port chooses the port to talk to.
 */
#include "core/caterina.hpp"

#include <algorithm>
#include <cctype>

namespace teko {

namespace {

// Returns -1 for anything that is not a hex digit, which parse_hex turns into an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Reads line by line and yields an image only at the end record, so a file cut short gives an
// error instead of part of a firmware. Error texts count lines from 1, blank ones included.
std::variant<FlashImage, std::string> parse_hex(const std::string& text) {
  FlashImage image;
  std::size_t base = 0;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    bool last = nl == std::string::npos;
    // Moving past the end after the last line is what ends the loop; stopping at text.size() would
    // run it once more.
    pos = last ? text.size() + 1 : nl + 1;
    if (last && line.empty()) break;  // the text ended with a line break
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) { return "Línea " + std::to_string(line_no) + " del .hex: " + why; };
    if (line[0] != ':') return fail("no empieza por ':'");
    std::string digits = line.substr(1);
    if (digits.size() % 2 != 0) return fail("longitud impar");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      int h = hex_digit(digits[i]), l = hex_digit(digits[i + 1]);
      if (h < 0 || l < 0) return fail("no es hexadecimal");
      bytes.push_back(static_cast<std::uint8_t>(h * 16 + l));
    }
    // A record is length, two address bytes, type, data and checksum, so five bytes besides the
    // data. ":00000001FF" has length 0 and exactly five.
    if (bytes.size() < 5 || bytes.size() != static_cast<std::size_t>(bytes[0]) + 5)
      return fail("longitud que no cuadra");
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    // The checksum byte brings the sum to a multiple of 256: for ":00000001FF" it is 1 + 255 =
    // 256.
    if (sum % 256 != 0) return fail("suma de comprobación incorrecta");
    std::size_t n = bytes[0];
    std::size_t address = static_cast<std::size_t>(bytes[1]) << 8 | bytes[2];
    int type = bytes[3];
    // Types 2 and 4 must carry two data bytes, because bytes[4] and bytes[5] are read as their
    // base below.
    if (type > 5 || ((type == 2 || type == 4) && n != 2))
      return fail("tipo de registro " + std::to_string(type) + " desconocido");
    switch (type) {
      case 0: {
        std::size_t start = base + address, end = start + n;
        // Checked before the image grows, so a wild address can neither reach the boot loader's
        // area nor cause a huge allocation.
        if (end > kWheelFlashEnd) return fail("se sale de la Flash de la rueda (pisaría el cargador)");
        // Gaps are filled with 0xFF, the value of erased flash. Records may come in any order, and
        // a later one overwrites bytes it shares with an earlier one.
        if (image.size() < end) image.resize(end, 0xFF);
        std::copy(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(n), image.begin() + static_cast<std::ptrdiff_t>(start));
        break;
      }
      // Whatever follows the end record is ignored.
      case 1:
        if (image.empty()) return std::string("El .hex no trae datos");
        return image;
      case 2:
        // A segment base counts in units of 16 bytes: 0x1000 gives 65536. It replaces the earlier
        // base instead of adding to it, as does type 4, which counts in units of 65536.
        base = (static_cast<std::size_t>(bytes[4]) << 8 | bytes[5]) * 16;
        break;
      case 4:
        base = (static_cast<std::size_t>(bytes[4]) << 8 | bytes[5]) * 65536;
        break;
      default:  // 3 and 5: start addresses
        break;
    }
  }
  return std::string("El .hex está cortado: falta el registro de fin");
}

std::vector<FlashPage> split_pages(const FlashImage& image, std::size_t page_size, std::uint16_t first) {
  std::vector<FlashPage> pages;
  if (page_size == 0) return pages;
  // Rounds up, so a partly filled last page is included: 300 bytes in pages of 128 give (300 +
  // 127) / 128 = 3.
  std::size_t count = (image.size() + page_size - 1) / page_size;
  for (std::size_t k = 0; k < count; ++k) {
    FlashPage p;
    // The address counts 16-bit words, hence half the page size per step: with 128-byte pages,
    // page 5 starts at word 320.
    p.word_address = static_cast<std::uint16_t>(first + k * (page_size / 2));
    // Whatever the image does not fill stays 0xFF; with 300 bytes, the third page has 44 bytes of
    // data and padding after them.
    p.data.fill(0xFF);
    for (std::size_t i = 0; i < page_size && i < p.data.size() && k * page_size + i < image.size(); ++i)
      p.data[i] = image[k * page_size + i];
    pages.push_back(p);
  }
  return pages;
}

std::vector<FlashPage> image_pages(const FlashImage& image) { return split_pages(image, kFlashPageSize, 0); }

std::vector<std::uint8_t> caterina_block_command(const FlashPage& page) {
  std::vector<std::uint8_t> cmd(4 + page.data.size());
  cmd[0] = 'B';
  // The length, high byte first, is fixed at 0x0080 = 128 and not taken from the page, so it must
  // be changed together with the size of page.data.
  cmd[1] = 0x00;
  cmd[2] = 0x80;
  cmd[3] = 'F';
  std::copy(page.data.begin(), page.data.end(), cmd.begin() + 4);
  return cmd;
}

// Asks for 128 bytes of flash, the same length and memory letter as the block command, so a page
// can be read back and compared.
std::vector<std::uint8_t> caterina_read_command() { return {'g', 0x00, 0x80, 'F'}; }

// Sends the high byte first: word 320, or 0x0140, becomes 'A', 0x01, 0x40.
std::vector<std::uint8_t> caterina_address_command(std::uint16_t word_address) {
  return {'A', static_cast<std::uint8_t>(word_address >> 8), static_cast<std::uint8_t>(word_address & 0xFF)};
}

// Takes the first USB port with one of two vendor numbers and the top bit of the product number
// clear: 0x0036 qualifies, 0x8036 does not. Without a match it returns none.
std::optional<std::string> pick_bootloader_port(const std::vector<PortListing>& ports) {
  for (const auto& p : ports)
    if (p.usb && (p.vid == 0x2341 || p.vid == 0x1B4F) && (p.pid & 0x8000) == 0) return p.name;
  return std::nullopt;
}

}  // namespace teko
