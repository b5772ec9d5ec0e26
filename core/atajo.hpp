#pragma once
// The recorder's settings (configuration key "grabadora") and the text form of the global hotkey
// ("Ctrl+Alt+R").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace teko {

struct RecorderSettings {
  std::optional<std::string> atajo;        // as stored, when not blank
  std::uint32_t cuenta_atras = 0;          // 0, 3 or 5
  std::optional<std::uint32_t> tecla_parada;
  std::optional<std::uint32_t> macro_atajo;
  std::optional<std::uint32_t> ultima;
};

RecorderSettings recorder_settings(const nlohmann::json& config);

// Modifier bits as kHotkeyAlt (1), kHotkeyControl (2), kHotkeyShift (4), kHotkeyWin (8) and a virtual key.
struct RecorderHotkey {
  std::uint32_t modifiers = 0;
  std::uint32_t vk = 0;
  friend bool operator==(const RecorderHotkey&, const RecorderHotkey&) = default;
};

// The hotkey of a text, or the error text.
std::variant<RecorderHotkey, std::string> parse_hotkey(std::string_view text);
// The canonical text: "Ctrl", "Alt", "Shift", "Win" in that order, then the key.
std::string format_hotkey(const RecorderHotkey& hotkey);

// Blanks cut from both ends.
std::string trim_blanks(std::string_view s);

}  // namespace teko
