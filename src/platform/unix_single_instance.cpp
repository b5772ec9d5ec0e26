// Single instance through a per-user Unix socket. The running instance holds an exclusive lock on
// "<socket>.lock" for its whole life and listens on the socket; a later launch finds the lock taken,
// connects, sends its working directory and arguments, waits for the acknowledgement and ends.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/data_dir.hpp"
#include "src/platform/linux_facilities.hpp"
#include "core/json_bounded.hpp"

namespace teko {

namespace {

constexpr std::size_t kMaxLaunchBytes = 64 * 1024;

bool fill_addr(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_until_eof(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads a whole message: until the peer ends its side. False when it sends more than `limit` bytes or has
// not ended within `budget` in all, however it paces its bytes.
bool read_message(int fd, std::size_t limit, std::chrono::milliseconds budget, std::string& out) {
  const auto until = std::chrono::steady_clock::now() + budget;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

std::string current_dir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

std::filesystem::path single_instance_socket_path() {
  const std::string name = "teko-" + std::to_string(::getuid()) + ".sock";
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && std::filesystem::is_directory(rt))
    return std::filesystem::path(rt) / name;
  if (auto dir = data_dir()) {
    ensure_data_dir(*dir);
    return *dir / "teko.sock";
  }
  return std::filesystem::temp_directory_path() / name;
}

std::string encode_launch(const std::string& cwd, const std::vector<std::string>& args) {
  return Json{{"cwd", cwd}, {"args", args}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool decode_launch(const std::string& data, std::string& cwd, std::vector<std::string>& args) {
  auto parsed = parse_json_bounded(data);
  if (!std::holds_alternative<Json>(parsed)) return false;
  const Json& j = std::get<Json>(parsed);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) return false;
  args.clear();
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return false;
    args.push_back(a.get<std::string>());
  }
  auto c = j.find("cwd");
  if (c != j.end() && !c->is_string()) return false;
  cwd = c != j.end() ? c->get<std::string>() : std::string();
  return true;
}

UnixSingleInstance::UnixSingleInstance(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

UnixSingleInstance::~UnixSingleInstance() { release(); }

void UnixSingleInstance::release() {
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  listen_fd_ = -1;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::Role UnixSingleInstance::acquire(const std::vector<std::string>& args,
                                                 std::function<void(std::vector<std::string>, std::string)> on_second) {
  on_second_ = std::move(on_second);
  std::filesystem::path lock_path = path_;
  lock_path += ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return Role::Failed;
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (!held) return Role::Failed;
    // Another instance runs: hand the arguments over. It may still be starting: try for a while.
    sockaddr_un addr;
    if (!fill_addr(path_, addr)) return Role::Unresponsive;
    for (int attempt = 0; attempt < 50; ++attempt) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Role::Unresponsive;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        set_timeouts(fd, 5000);
        bool sent = write_all(fd, encode_launch(current_dir(), args));
        ::shutdown(fd, SHUT_WR);
        std::string ack = sent ? read_until_eof(fd, 16) : std::string();
        ::close(fd);
        if (ack == "ok") return Role::Secondary;
        return Role::Unresponsive;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Role::Unresponsive;
  }
  // The running instance: a fresh socket, readable only by the user.
  ::unlink(path_.c_str());
  sockaddr_un addr;
  if (!fill_addr(path_, addr)) return Role::Failed;
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return Role::Failed;
  mode_t old = ::umask(0077);
  int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return Role::Failed;
  }
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&UnixSingleInstance::on_incoming), this);
  return Role::Primary;
}

int UnixSingleInstance::on_incoming(int fd, unsigned /*condition*/, void* p) {
  auto* self = static_cast<UnixSingleInstance*>(p);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  // Only the same user may hand over a launch.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  // This runs on the main loop: the whole message gets one second, a client that dawdles is dropped.
  set_timeouts(client, 1000);
  std::string data;
  std::string cwd;
  std::vector<std::string> args;
  bool ok = read_message(client, kMaxLaunchBytes, std::chrono::milliseconds(1000), data) && decode_launch(data, cwd, args);
  if (ok) write_all(client, "ok");
  ::close(client);
  if (ok && self->on_second_) self->on_second_(std::move(args), std::move(cwd));
  return G_SOURCE_CONTINUE;
}

}  // namespace teko
