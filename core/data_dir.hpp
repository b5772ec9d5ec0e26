#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace teko {

// The data folder "DaluGUI": below $APPDATA when set, else $XDG_CONFIG_HOME, else $HOME/.config.
// None when no base is known. Creates nothing.
std::optional<std::filesystem::path> data_dir();

// Creates the data folder (and parents) and gives it mode 0700, also when it already existed; false on failure.
bool ensure_data_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` atomically: a temporary sibling is written with mode 0600, flushed to disk and
// renamed over `path`. Returns an error text, empty on success. `before_rename` runs after the flush; a
// non-empty text from it aborts the write (the temporary file stays behind).
std::string write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                              std::string_view bytes,
                              const std::function<std::string()>& before_rename = {});

// "<what> <path>: <reason>" with the reason in the user's words; the system's own text goes to the log.
std::string file_failure(const std::string& what, const std::filesystem::path& p, int err);
std::string file_failure(const std::string& what, const std::filesystem::path& p, const std::error_code& ec);

// Makes `fresh` (gone first) a copy of the file `from`, of mode 0600, to be renamed over a copy kept aside: a hard
// link when `from` is a regular file of that one name and the file system has them, else a copy of its bytes (a
// file with other names, which may lie outside the data folder, is never linked: its mode would change with the
// copy's). No link is followed but `from`'s when it is copied: a link at either name never lets what is done to
// the copy reach the file it points to. Empty on success, else the error text (`fresh` is then removed).
std::string make_private_copy(const std::filesystem::path& from, const std::filesystem::path& fresh);

// Run at start for a temporary file of the data folder that every write of its file rewrites: anything but a
// regular file at its place (a folder, a FIFO, a link, a device) would make every write fail, so it is moved to a
// free name beside it, and the log says so under `tag`. A file left by a write that was cut short stays.
void set_aside_odd_temporary(const std::filesystem::path& p, const std::string& tag);

// Renames `from` to `base`, or to the first free "base-N" (N up to 9) when `base` is taken, to set aside what
// stands where a file of the program must go. Answers where it went (`moved` set), or why it stayed.
std::string move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& base, bool& moved);

// What reading a file of the data folder found.
struct FileBytes {
  enum class Status { Read, NotFound, NotRegular, TooLarge, Failed };
  Status status = Status::Failed;
  std::string bytes;  // the whole file when Read
  std::string error;  // why not, in the program's words, when not Read and not NotFound
};
// Reads the regular file at `path` (a link is followed) when it holds at most `max_bytes`. Anything else (a
// folder, a FIFO, a device) is NotRegular and is never read, so a FIFO or a device cannot block or feed the
// program without end. Never throws.
FileBytes read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace teko
