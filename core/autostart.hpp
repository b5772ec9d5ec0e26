#pragma once
// Start with the desktop session: the XDG autostart entry "DaluGUI.desktop" whose Exec line holds the
// quoted path of the executable followed by "--hidden". Its presence is the only flag.
#include <filesystem>
#include <optional>
#include <string>

namespace teko {

// $XDG_CONFIG_HOME/autostart/DaluGUI.desktop (else $HOME/.config/...); none without either variable.
std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value of the entry, unescaped; none when there is no usable entry.
std::optional<std::string> read_run_value();
// Writes the entry for `exe` (the running executable by default).
void write_run_value(const std::filesystem::path& exe);
// The executable part of an Exec value.
std::string exe_path_of_run_value(const std::string& data);
// Whether two executable paths name the same file.
bool same_exe_path(const std::string& a, const std::string& b);
// The running executable (/proc/self/exe).
std::filesystem::path running_exe();
// Whether `exe` is a development build run from its CMake build folder (the folder holds CMakeCache.txt).
bool is_build_tree_exe(const std::filesystem::path& exe);

// Command bodies.
bool autostart_get(const std::filesystem::path& exe = running_exe());
bool autostart_set(bool enabled, const std::filesystem::path& exe = running_exe());
// Start-up check: an existing entry is kept pointing at this executable and starting it hidden.
void fix_autostart_entry(const std::filesystem::path& exe = running_exe());

}  // namespace teko
