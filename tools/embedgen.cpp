// Build-time generator: compresses every file of a folder (gzip) and writes them as a C++ table.
// Usage: embedgen <folder> <output.cpp>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Compresses the whole input in a single deflate call, so anything short of Z_STREAM_END counts as
// failure and throws; main catches nothing, so a failure ends the run before the output file is
// opened.
static std::vector<unsigned char> gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound is the worst-case size, which is what lets one Z_FINISH call complete; the excess
  // is trimmed to total_out afterwards.
  std::vector<unsigned char> out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The match is exact and case-sensitive on the last extension only: "app.min.js" gives ".js",
// while ".PNG" falls through to the generic binary type.
static std::string mime_of(const std::string& name) {
  auto ext = fs::path(name).extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "uso: embedgen <carpeta> <salida.cpp>\n";
    return 2;
  }
  fs::path dir = argv[1];
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  // Directory iteration order is unspecified; sorting keeps the kAsset numbering stable for the
  // same set of files.
  std::sort(files.begin(), files.end());

  std::string out = "// Generated at build time: the interface files, gzip-compressed.\n#include \"context/embedded_assets.hpp\"\n\nnamespace teko {\nnamespace {\n";
  std::string table;
  size_t i = 0;
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto gz = gzip(data);
    out += "const unsigned char kAsset" + std::to_string(i) + "[] = {";
    for (size_t k = 0; k < gz.size(); ++k) {
      // True at k = 0 too, so 30 bytes come out as a row of 24 and a row of 6.
      if (k % 24 == 0) out += "\n";
      out += std::to_string(gz[k]) + ",";
    }
    out += "};\n";
    // The table key is relative to the folder, with forward slashes on every platform, such as
    // "css/a.css".
    auto rel = fs::relative(f, dir).generic_string();
    table += "    {\"" + rel + "\", \"" + mime_of(rel) + "\", kAsset" + std::to_string(i) + ", " + std::to_string(gz.size()) + ", " +
             std::to_string(data.size()) + "},\n";
    ++i;
  }
  out += "}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() {\n  static const EmbeddedAsset kTable[] = {\n" + table;
  // C++ forbids an empty array, so a placeholder row fills it while the returned count stays 0.
  if (files.empty()) out += "    {\"\", \"\", nullptr, 0, 0},\n";
  out += "  };\n  return {kTable, " + std::to_string(files.size()) + "};\n}\n\n}  // namespace teko\n";
  std::ofstream o(argv[2], std::ios::binary);
  o << out;
  return o ? 0 : 1;
}
