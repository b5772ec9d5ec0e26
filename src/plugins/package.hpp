#pragma once
// Plugin packages: unpacking a ZIP archive into a private temporary folder without ever writing outside
// it, finding the plugin's root in it and copying trees.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace teko {

inline constexpr std::uint64_t kMaxPackageEntries = 10000;
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;

// A fresh folder "dalu-plugin-<process id>-XXXXXX" (mode 0700) in $TMPDIR or /tmp, removed with everything in
// it when the object goes.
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

// The refusal of a manifest past its size bound, as extract_package answers it.
const std::string& manifest_too_large();

// Unpacks `archive` into `dest`; the error text (without "no se pudo descomprimir: ") on failure, in the
// program's own words (the archive reader's own text, when there is one, goes to `detail`). Links and other
// special entries are skipped; nothing is followed through a link. A "plugin.json" where the plugin's root
// may be is inflated only up to the manifest's bound: past it the answer is manifest_too_large().
std::optional<std::string> extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                           std::string* detail = nullptr);
// The folder holding the plugin: `dir` when it holds "plugin.json", else its single sub-folder when that
// holds one, else `dir`.
std::filesystem::path plugin_root(const std::filesystem::path& dir);
// Removes the extraction folders a killed installation left in $TMPDIR or /tmp: ours whose process is gone,
// and folders of the older name "dalu-plugin-XXXXXX" untouched for an hour. Answers how many went.
int remove_stale_temp_folders();

// What an installation killed half-way left in the plugins folder, put right: a plugin whose folder was moved
// aside (".<id>.viejo") while the new one (".<id>.nuevo") was complete gets the new one; without a complete new
// one the old one comes back. Every staged folder left is then removed. `log` is told each repair.
void settle_interrupted_installs(const std::filesystem::path& plugins,
                                 const std::function<void(const std::string&)>& log);
// The names of an installation's staged folders beside the plugin's own.
std::filesystem::path staged_new_folder(const std::filesystem::path& plugins, const std::string& id);
std::filesystem::path staged_old_folder(const std::filesystem::path& plugins, const std::string& id);

// Copies a tree (links are skipped); the first failure's text.
std::optional<std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace teko
