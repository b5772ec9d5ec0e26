#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void append_log(std::string_view message) {
  std::cerr << message << "\n";
  auto dir = data_dir();
  if (!dir) return;
  std::lock_guard lock(log_lock());
  ensure_data_dir(*dir);
  const fs::path log = *dir / "dalu.log";
  const fs::path old = *dir / "dalu.log.1";
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  if (!ec && size >= kLogRotateBytes) {
    fs::remove(old, ec);
    fs::rename(log, old, ec);
  }
  std::string line = log_stamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // a log left by an older run keeps its mode otherwise
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace teko
