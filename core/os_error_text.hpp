#pragma once
#include <string>
#include <system_error>

namespace teko {

// What an operating-system error number means, in the user's words (Spanish), for texts that reach the page:
// "no hay permiso", "es una carpeta", "es un enlace"... An unknown number gives "error del sistema <n>".
std::string os_error_text(int err);
// The same for an error code of the generic or system category; other categories keep their own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace teko
