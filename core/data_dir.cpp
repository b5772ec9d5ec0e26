#include "core/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace teko {

namespace fs = std::filesystem;

std::optional<fs::path> data_dir() {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
  };
  if (const char* a = env("APPDATA")) return fs::path(a) / "DaluGUI";
  if (const char* x = env("XDG_CONFIG_HOME")) return fs::path(x) / "DaluGUI";
  if (const char* h = env("HOME")) return fs::path(h) / ".config" / "DaluGUI";
  return std::nullopt;
}

bool ensure_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return false;
  }
  // An existing folder is made private too, whoever created it.
  ::chmod(dir.c_str(), 0700);
  return true;
}

static std::string errno_text(const char* what, const fs::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

std::string write_file_atomic(const fs::path& path, const fs::path& tmp, std::string_view bytes,
                              const std::function<std::string()>& before_rename) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text("no se pudo crear", tmp);
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errno_text("no se pudo escribir", tmp);
      ::close(fd);
      return e;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = errno_text("no se pudo volcar a disco", tmp);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errno_text("no se pudo cerrar", tmp);
  if (before_rename) {
    auto e = before_rename();
    if (!e.empty()) return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errno_text("no se pudo renombrar", tmp);
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace teko
