#pragma once
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace teko {

// Start with the desktop session: the XDG autostart entry DaluGUI.desktop, started with "--hidden".
std::optional<std::filesystem::path> autostart_entry_path();
bool autostart_get();
bool autostart_set(bool enabled);
// At start-up: an entry that exists but no longer names this executable is rewritten.
void autostart_verify_and_repair();

}  // namespace teko
