// An Intel HEX file as a firmware download gives it: parsed into an image or refused with a text, and an
// image cut into flash pages that cover it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/caterina.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = teko::parse_hex(text);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    if (error->empty()) std::abort();
    return 0;
  }
  const auto& image = std::get<teko::FlashImage>(parsed);
  const auto pages = teko::image_pages(image);
  if (pages.size() * teko::kFlashPageSize < image.size()) std::abort();
  for (const auto& page : pages) (void)teko::caterina_block_command(page);
  return 0;
}
