#pragma once
#include <optional>
#include <string>

#include "core/config.hpp"

namespace teko {

// The serial number of the keyboard whose macro set sits at top level ("tecladoDeLasMacros").
std::optional<std::string> preferred_keyboard(const ConfigDocument& doc);

// The macros of the keyboard `serial`: the top-level set when it is the current one, else its stored set.
std::optional<Json> macros_for_keyboard(const ConfigDocument& doc, const std::string& serial);

// The document with `serial`'s set at top level and the previous keyboard's set stored under "porTeclado";
// none when `serial` already owns the top-level set.
std::optional<ConfigDocument> swap_keyboard_macros(const ConfigDocument& doc, const std::string& serial);

// Swaps and saves under the configuration lock; called when a keyboard becomes the active device. From then on
// that keyboard's set stays at top level of the documents read from this data folder: a file that names another
// keyboard's set there when read anew (another program put an older copy back) is read with the one in use's
// set at top level, as the page reads and writes it as the keyboard's own.
void save_keyboard_change(const std::string& serial);

}  // namespace teko
