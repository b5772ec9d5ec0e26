#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include "core/data_dir.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {
std::mutex& log_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string log_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

std::string log_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

namespace {

constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// A log file is a regular file of this one name: not a link (followed, it would write elsewhere), a FIFO (its
// open would wait for a reader, with the log's lock held), a folder or a device.
bool is_plain_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens the log for appending, or answers -1. Whatever else stands at its place is moved to a free name beside
// it, once, and the open tried again; `aside` then tells where it went.
int open_log(const fs::path& log, std::string& aside) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(log.c_str(), kLogOpenFlags, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && is_plain_file(st)) return fd;
      ::close(fd);
    }
    struct stat st {};
    // Missing, or a plain file that cannot be opened (no room, no permission): nothing to move.
    if (::lstat(log.c_str(), &st) != 0 || is_plain_file(st)) return -1;
    bool moved = false;
    auto where = move_to_free_name(log, log, moved);
    if (!moved) return -1;
    aside = where;
  }
  return -1;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string stamped(std::string_view message) {
  std::string line = log_stamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace

void append_log(std::string_view message) {
  std::cerr << message << "\n";
  auto dir = data_dir();
  if (!dir) return;
  std::lock_guard lock(log_lock());
  ensure_data_dir(*dir);
  const fs::path log = *dir / "dalu.log";
  const fs::path old = *dir / "dalu.log.1";
  std::string aside;
  int fd = open_log(log, aside);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogRotateBytes) {
    ::close(fd);
    // A folder at the old log's place could be neither removed nor replaced: the log would never rotate.
    struct stat os {};
    if (::lstat(old.c_str(), &os) == 0 && S_ISDIR(os.st_mode)) {
      bool moved = false;
      move_to_free_name(old, old, moved);
    }
    std::error_code ec;
    fs::remove(old, ec);
    fs::rename(log, old, ec);
    fd = open_log(log, aside);
    if (fd < 0) return;
  }
  ::fchmod(fd, 0600);  // a log left by an older run keeps its mode otherwise
  if (!aside.empty()) {
    const std::string note = "[log] " + log.string() + " no era un archivo normal: apartado en " + aside;
    std::cerr << note << "\n";
    write_all(fd, stamped(note));
  }
  write_all(fd, stamped(message));
  ::close(fd);
}

}  // namespace teko
