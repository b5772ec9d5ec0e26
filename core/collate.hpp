#pragma once
// Names compared as a Spanish reader orders them (ICU collation for "es", tertiary strength).
#include <string_view>

namespace teko {

// Negative, zero or positive as `a` sorts before, with or after `b`; a failed comparison counts as equal.
int compare_names_es(std::string_view a, std::string_view b);

}  // namespace teko
