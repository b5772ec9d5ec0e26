#pragma once
// The main window and the tray: see Shell in src/main.hpp for the operations; this header keeps the
// texts and pure helpers the tray uses.
#include "src/main.hpp"

namespace teko {

inline constexpr const char* kTrayTooltip = "Teko";
inline constexpr const char* kTrayTooltipPrefix = "Teko · ";

// The tooltip for a status, or the plain one.
std::string tray_tooltip(const std::optional<std::string>& status);

}  // namespace teko
