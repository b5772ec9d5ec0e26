/*
 * Prints an InputRecord as short text: flags, scan units and key codes in hexadecimal, pointer
 * moves and wheel data in decimal.
 */
#include "src/sequences/facilities.hpp"

#include <iomanip>

namespace teko {

std::ostream& operator<<(std::ostream& os, const InputRecord& r) {
  const auto flags = os.flags();
  os << std::hex << std::showbase;
  if (r.kind == InputRecord::Kind::Mouse) {
    os << "mouse{flags " << r.flags;
    if (r.dx || r.dy) os << std::dec << " move " << r.dx << "," << r.dy;
    if (r.mouse_data) os << std::dec << " data " << r.mouse_data;
    os << "}";
  } else if (r.flags & kKeyUnicode) {
    os << "unicode{" << r.scan << ((r.flags & kKeyUp) ? " up" : " down") << "}";
  } else {
    os << "key{" << r.vk << ((r.flags & kKeyExtended) ? " ext" : "") << ((r.flags & kKeyUp) ? " up" : " down") << "}";
  }
  // The stream belongs to the caller, so its number format is put back.
  os.flags(flags);
  return os;
}

}  // namespace teko
