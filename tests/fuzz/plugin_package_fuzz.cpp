// A plugin package (a ZIP archive) unpacked into a fresh folder: nothing it holds, whatever its names,
// lands outside that folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/plugins/package.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  teko::TempFolder box;
  if (box.path().empty()) return 0;
  const fs::path archive = box.path() / "paquete.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path dest = box.path() / "dentro";
  fs::create_directory(dest);
  (void)teko::extract_package(archive, dest);
  // Only the archive and the extraction folder may be in the box.
  for (const auto& entry : fs::directory_iterator(box.path()))
    if (entry.path() != archive && entry.path() != dest) std::abort();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_symlink()) std::abort();
  return 0;
}
