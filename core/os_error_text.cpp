/*
 * Maps errno numbers to short Spanish phrases through a single switch. The error_code overload
 * sends the two standard categories, whose values on POSIX are errno numbers, through that same
 * switch.
 */
#include "core/os_error_text.hpp"

#include <cerrno>

namespace teko {

std::string os_error_text(int err) {
  switch (err) {
    case 0: return "sin error";
    case EACCES:
    case EPERM: return "no hay permiso";
    case EISDIR: return "es una carpeta";
    case ENOTDIR: return "una parte de la ruta no es una carpeta";
    case ELOOP: return "es un enlace o hay demasiados enlaces seguidos";
    case ENOENT: return "no existe";
    case EEXIST: return "ya hay algo con ese nombre";
    case ENOTEMPTY: return "la carpeta no está vacía";
    case ENOSPC: return "no queda espacio en el disco";
#ifdef EDQUOT
    // EDQUOT is not defined on every platform; where the macro is missing, the number falls to the
    // default text.
    case EDQUOT: return "se ha llegado al límite de espacio del usuario";
#endif
    case EROFS: return "el disco es de solo lectura";
    case EFBIG: return "el archivo es demasiado grande";
    case ENAMETOOLONG: return "el nombre es demasiado largo";
    case EMFILE:
    case ENFILE: return "hay demasiados archivos abiertos";
    case EBUSY:
    case ETXTBSY: return "está en uso";
    case EXDEV: return "está en otro disco";
    case EIO: return "error de lectura o escritura en el disco";
    case ENXIO:
    case ENODEV: return "no es un archivo normal";
    // EWOULDBLOCK has the same value on Linux, so a separate case for it there would be a
    // duplicate label.
    case EAGAIN: return "no está disponible ahora";
    case EINTR: return "se interrumpió";
    case EINVAL: return "no es válido";
    case EILSEQ: return "no es texto UTF-8 válido";
    case ENOMEM: return "no queda memoria";
    default: return "error del sistema " + std::to_string(err);
  }
}

std::string os_error_text(const std::error_code& ec) {
  // A number has meaning only inside its category: 2 is ENOENT here, but can be anything in a
  // library's own category.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace teko
