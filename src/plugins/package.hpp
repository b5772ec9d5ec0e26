#pragma once
// Plugin packages: unpacking a ZIP archive into a private temporary folder without ever writing outside
// it, finding the plugin's root in it and copying trees.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace teko {

inline constexpr std::uint64_t kMaxPackageEntries = 10000;
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;

// A fresh folder "dalu-plugin-XXXXXX" (mode 0700) in $TMPDIR or /tmp, removed with everything in it when
// the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Empty when the folder could not be made (see error()).
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

// The entry name as a path below the extraction folder, or none when it must be skipped (a NUL, a root,
// UNC or drive prefix, a ".." component, nothing left).
std::optional<std::filesystem::path> safe_entry_path(const std::string& name);

// Unpacks `archive` into `dest`; the error text (without "no se pudo descomprimir: ") on failure. Links
// and other special entries are skipped; nothing is followed through a link.
std::optional<std::string> extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);
// The folder holding the plugin: `dir` when it holds "plugin.json", else its single sub-folder when that
// holds one, else `dir`.
std::filesystem::path plugin_root(const std::filesystem::path& dir);
// Copies a tree (links are skipped); the first failure's text.
std::optional<std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace teko
