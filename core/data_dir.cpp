#include "core/data_dir.hpp"

#include "core/log.hpp"
#include "core/os_error_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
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

std::string file_failure(const std::string& what, const fs::path& p, int err) {
  const std::string head = what + " " + p.string() + ": ";
  append_log("[archivos] " + head + std::strerror(err));
  return head + os_error_text(err);
}

std::string file_failure(const std::string& what, const fs::path& p, const std::error_code& ec) {
  const std::string head = what + " " + p.string() + ": ";
  append_log("[archivos] " + head + ec.message());
  return head + os_error_text(ec);
}

std::string move_to_free_name(const fs::path& from, const fs::path& base, bool& moved) {
  moved = false;
  for (int i = 0; i < 10; ++i) {
    fs::path to = base;
    if (i > 0) to += "-" + std::to_string(i);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(from.c_str(), to.c_str()) == 0) {
      moved = true;
      return to.string();
    }
    return os_error_text(errno);
  }
  return "no queda ningún nombre libre para apartarlo";
}

std::string make_private_copy(const fs::path& from, const fs::path& fresh) {
  std::error_code ec;
  fs::remove(fresh, ec);
  bool made = false;
  struct stat st {};
  // Only a file of this one name is linked: the mode set below is the inode's, so a second name elsewhere (a file
  // outside the data folder linked in) would have its mode changed too. Such a file is copied.
  if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    ec.clear();
    fs::create_hard_link(from, fresh, ec);
    made = !ec;
  }
  if (!made) {
    ec.clear();
    fs::copy_file(from, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(fresh, ignored);
      return file_failure("no se pudo copiar " + from.string() + " a", fresh, ec);
    }
  }
  // A hard link shares the old file's mode, a copy takes it: either way the copy is the user's alone. The mode is
  // set through a descriptor of this very name, never through a link standing there.
  int fd = ::open(fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  std::string error;
  if (fd < 0) {
    error = file_failure("no se pudo proteger", fresh, errno);
  } else {
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      error = "no se pudo proteger " + fresh.string() + ": no es un archivo normal";
    else if (::fchmod(fd, 0600) != 0)
      error = file_failure("no se pudo proteger", fresh, errno);
    ::close(fd);
  }
  if (!error.empty()) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
  }
  return error;
}

void set_aside_odd_temporary(const fs::path& p, const std::string& tag) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  bool moved = false;
  auto where = move_to_free_name(p, p, moved);
  append_log(tag + " " + p.string() + (S_ISDIR(st.st_mode) ? " era una carpeta" : " no era un archivo normal") +
             (moved ? ": apartado en " + where : ": no se pudo apartar (" + where + ")"));
}

static std::string errno_text(const char* what, const fs::path& p) { return file_failure(what, p, errno); }

std::string write_file_atomic(const fs::path& path, const fs::path& tmp, std::string_view bytes,
                              const std::function<std::string()>& before_rename) {
  // Not through a link (it would write the file it names), not waiting on a FIFO; the file is emptied only
  // once it is known to be a file of this one name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return errno_text("no se pudo crear", tmp);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto e = errno_text("no se pudo crear", tmp);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    append_log("[archivos] no se pudo crear " + tmp.string() + ": ya hay ahí algo que no es un archivo propio");
    return "no se pudo crear " + tmp.string() + ": " + (S_ISREG(st.st_mode) ? "está enlazado con otro archivo" : "no es un archivo normal");
  }
  if (::ftruncate(fd, 0) != 0) {
    auto e = errno_text("no se pudo vaciar", tmp);
    ::close(fd);
    return e;
  }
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

namespace {

std::string too_large_text(std::size_t max_bytes) {
  if (max_bytes >= 1024 * 1024) return "ocupa más de " + std::to_string(max_bytes / (1024 * 1024)) + " MB";
  return "ocupa más de " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

FileBytes read_regular_file(const fs::path& path, std::size_t max_bytes) {
  FileBytes out;
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.status = FileBytes::Status::NotFound;
      return out;
    }
    out.error = os_error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = os_error_text(errno);
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.status = FileBytes::Status::NotRegular;
    out.error = S_ISDIR(st.st_mode) ? "es una carpeta, no un archivo" : "no es un archivo normal";
    return out;
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    out.status = FileBytes::Status::TooLarge;
    out.error = too_large_text(max_bytes);
    return out;
  }
  // The size is read again as the bytes arrive: a file that grows meanwhile is still cut at the bound.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out.error = os_error_text(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      out.status = FileBytes::Status::TooLarge;
      out.error = too_large_text(max_bytes);
      return out;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.status = FileBytes::Status::Read;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace teko
