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
#include <memory>
#include <thread>

#include "core/data_dir.hpp"
#include "src/platform/linux_facilities.hpp"
#include "core/json_bounded.hpp"

namespace teko {

namespace {

constexpr std::size_t kMaxLaunchBytes = 64 * 1024;
// The whole message of a second launch, however it paces its bytes, gets this long.
constexpr unsigned kLaunchBudgetMs = 1000;
// Launches heard at once; more wait in the socket's backlog until one of these ends.
constexpr std::size_t kMaxClients = 8;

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
  while (!clients_.empty()) finish(clients_.back().get(), false);
  watch_listener(false);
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
  watch_listener(true);
  return Role::Primary;
}

void UnixSingleInstance::watch_listener(bool on) {
  if (on && !watch_ && listen_fd_ >= 0) {
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&UnixSingleInstance::on_incoming), this);
  } else if (!on && watch_) {
    g_source_remove(watch_);
    watch_ = 0;
  }
}

int UnixSingleInstance::on_incoming(int /*fd*/, unsigned /*condition*/, void* p) {
  auto* self = static_cast<UnixSingleInstance*>(p);
  self->accept_clients();
  if (self->clients_.size() < kMaxClients) return G_SOURCE_CONTINUE;
  self->watch_ = 0;  // full: the listener rests until a client ends
  return G_SOURCE_REMOVE;
}

// The main loop never waits for a client: each one's bytes are read as they arrive, and the whole message has
// one deadline, so a client that dawdles or never finishes is dropped without holding the window.
void UnixSingleInstance::accept_clients() {
  while (clients_.size() < kMaxClients) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Only the same user may hand over a launch.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    auto c = std::make_unique<Client>(Client{this, client, {}});
    c->watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             reinterpret_cast<GUnixFDSourceFunc>(&UnixSingleInstance::on_client_readable), c.get());
    c->deadline = g_timeout_add(kLaunchBudgetMs, &UnixSingleInstance::on_client_deadline, c.get());
    clients_.push_back(std::move(c));
  }
}

int UnixSingleInstance::on_client_readable(int fd, unsigned /*condition*/, void* p) {
  auto* c = static_cast<Client*>(p);
  UnixSingleInstance* self = c->owner;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n < 0) break;
    if (n == 0) {  // the client has said all it has to say
      std::string cwd;
      std::vector<std::string> args;
      const bool ok = decode_launch(c->data, cwd, args);
      c->watch = 0;  // this source ends with the return below
      self->finish(c, ok);
      if (ok && self->on_second_) self->on_second_(std::move(args), std::move(cwd));
      return G_SOURCE_REMOVE;
    }
    c->data.append(buf, static_cast<std::size_t>(n));
    if (c->data.size() > kMaxLaunchBytes) break;
  }
  c->watch = 0;
  self->finish(c, false);
  return G_SOURCE_REMOVE;
}

int UnixSingleInstance::on_client_deadline(void* p) {
  auto* c = static_cast<Client*>(p);
  c->deadline = 0;  // this source ends with the return below
  c->owner->finish(c, false);
  return G_SOURCE_REMOVE;
}

void UnixSingleInstance::finish(Client* c, bool accepted) {
  if (c->watch) g_source_remove(c->watch);
  if (c->deadline) g_source_remove(c->deadline);
  if (accepted) ::send(c->fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(c->fd);
  std::erase_if(clients_, [c](const std::unique_ptr<Client>& x) { return x.get() == c; });
  if (clients_.size() < kMaxClients) watch_listener(true);
}

}  // namespace teko
