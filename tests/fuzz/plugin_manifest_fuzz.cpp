// A plugin's "plugin.json": read into a manifest or refused with an error that has a text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plugins/manifiesto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = teko::parse_manifest_bytes(bytes);
  if (auto* error = std::get_if<teko::ErrorManifiesto>(&result)) {
    if (teko::fmt_manifest_error(*error).empty()) std::abort();
  } else if (!teko::validate_plugin_id(std::get<teko::Manifiesto>(result).id)) {
    std::abort();
  }
  return 0;
}
