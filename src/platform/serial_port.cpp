#include "src/platform/serial_port.hpp"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/autostart.hpp"

namespace teko {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parse_hex16(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// An eventfd that wakes a port's read; shared with the wakers handed out, so it outlives the port.
struct WakeFd {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
  }
};

class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(int fd) : fd_(fd), wake_(std::make_shared<WakeFd>()) {}
  ~TermiosPort() override { close(); }

  std::function<void()> waker() override {
    if (wake_->fd < 0) return {};
    return [wake = wake_] { wake->signal(); };
  }

  IoResult read(char* buf, std::size_t cap, int timeout_ms) override {
    if (fd_ < 0) return {IoKind::Error, 0, "el puerto está cerrado"};
    pollfd polled[2] = {{fd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    const nfds_t count = wake_->fd >= 0 ? 2 : 1;
    int r = ::poll(polled, count, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) return {IoKind::Timeout, 0, errno_text(ETIMEDOUT)};
      return {IoKind::Error, 0, errno_text(errno)};
    }
    if (r == 0) return {IoKind::Timeout, 0, errno_text(ETIMEDOUT)};
    if (count == 2 && (polled[1].revents & POLLIN)) wake_->drain();
    const pollfd& p = polled[0];
    if (p.revents == 0) return {IoKind::Timeout, 0, "despertado"};
    if (p.revents & POLLNVAL) return {IoKind::Error, 0, errno_text(EBADF)};
    // Read what is there first; a hang-up with bytes still buffered shows on the next call.
    ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) return {IoKind::Ok, static_cast<std::size_t>(n), {}};
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (p.revents & (POLLHUP | POLLERR)) return {IoKind::Error, 0, "el dispositivo colgó"};
      return {IoKind::Timeout, 0, errno_text(ETIMEDOUT)};
    }
    if (n < 0) return {IoKind::Error, 0, errno_text(errno)};
    // Readable but nothing to read: the other end is gone.
    return {IoKind::Error, 0, "el dispositivo colgó"};
  }

  IoResult write(std::string_view bytes, int timeout_ms) override {
    if (fd_ < 0) return {IoKind::Error, 0, "el puerto está cerrado"};
    if (bytes.empty()) return {IoKind::Ok, 0, {}};
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) return {IoKind::Ok, 0, {}};
      return {IoKind::Error, 0, errno_text(errno)};
    }
    if (r == 0) return {IoKind::Timeout, 0, "Operation timed out"};
    if (p.revents & POLLNVAL) return {IoKind::Error, 0, errno_text(EBADF)};
    if (p.revents & (POLLHUP | POLLERR)) return {IoKind::Error, 0, "el dispositivo colgó"};
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return {IoKind::Ok, static_cast<std::size_t>(n), {}};
    if (errno == EAGAIN || errno == EINTR) return {IoKind::Ok, 0, {}};
    return {IoKind::Error, 0, errno_text(errno)};
  }

  void flush_input() override {
    if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
  }

  Result<> set_dtr(bool on) override { return set_line(TIOCM_DTR, on); }
  Result<> set_rts(bool on) override { return set_line(TIOCM_RTS, on); }

  void close() override {
    if (fd_ >= 0) {
      ::ioctl(fd_, TIOCNXCL);
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  Result<> set_line(int bit, bool on) {
    if (fd_ < 0) return Failure{"el puerto está cerrado"};
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return {};
    // A pseudo-terminal has no modem lines; there is nothing to raise.
    if (errno == ENOTTY || errno == EINVAL) return {};
    return Failure{errno_text(errno)};
  }

  int fd_;
  std::shared_ptr<WakeFd> wake_;
};

class LinuxSerialSystem final : public SerialSystem {
 public:
  Result<std::vector<ListedPort>> list_ports() override {
    std::vector<ListedPort> out;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return Failure{"no se pudieron listar los puertos"};
    for (sp_port** p = list; p && *p; ++p) {
      ListedPort lp;
      const char* name = sp_get_port_name(*p);
      if (!name) continue;
      lp.name = name;
      if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
        lp.usb = true;
        int vid = 0, pid = 0;
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          lp.vid = static_cast<std::uint16_t>(vid);
          lp.pid = static_cast<std::uint16_t>(pid);
        }
        if (const char* s = sp_get_port_usb_serial(*p)) lp.serial = s;
      }
      out.push_back(std::move(lp));
    }
    sp_free_port_list(list);
    if (const char* extra = std::getenv("TEKO_SERIAL_PORTS")) {
      for (auto& e : parse_extra_ports(extra)) {
        // Like a USB port, an extra entry is there only while it is plugged in.
        if (::access(e.name.c_str(), F_OK) != 0) continue;
        bool listed = false;
        for (const auto& o : out) listed = listed || o.name == e.name;
        if (!listed) out.push_back(std::move(e));
      }
    }
    return out;
  }

  Result<std::unique_ptr<SerialPort>> open(const std::string& name, bool& denied) override {
    return open_termios_port(name, 115200, &denied);
  }
};

}  // namespace

std::vector<ListedPort> parse_extra_ports(std::string_view value) {
  std::vector<ListedPort> out;
  while (!value.empty()) {
    auto semi = value.find(';');
    std::string_view entry = trim_ascii(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    bool ok = eq != std::string_view::npos && eq > 0;
    ListedPort lp;
    if (ok) {
      lp.name = std::string(trim_ascii(entry.substr(0, eq)));
      std::string_view ids = entry.substr(eq + 1);
      auto c1 = ids.find(':');
      auto c2 = c1 == std::string_view::npos ? c1 : ids.find(':', c1 + 1);
      lp.usb = true;
      lp.vid = c1 == std::string_view::npos ? std::nullopt : parse_hex16(trim_ascii(ids.substr(0, c1)));
      lp.pid = c1 == std::string_view::npos ? std::nullopt
                                            : parse_hex16(trim_ascii(ids.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1)));
      if (c2 != std::string_view::npos) {
        std::string_view serial = trim_ascii(ids.substr(c2 + 1));
        if (!serial.empty()) lp.serial = std::string(serial);
      }
      ok = !lp.name.empty() && lp.vid && lp.pid;
    }
    if (!ok) {
      std::fprintf(stderr, "[serie] TEKO_SERIAL_PORTS: entrada no válida \"%.*s\"\n", static_cast<int>(entry.size()),
                   entry.data());
      continue;
    }
    out.push_back(std::move(lp));
  }
  return out;
}

Result<std::unique_ptr<SerialPort>> open_termios_port(const std::string& path, int baud, bool* denied) {
  if (denied) *denied = false;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (denied) *denied = e == EACCES || e == EPERM;
    return Failure{errno_text(e)};
  }
  auto fail = [&](int e) -> Result<std::unique_ptr<SerialPort>> {
    Failure f{errno_text(e)};
    ::close(fd);
    return f;
  };
  if (!::isatty(fd)) return fail(ENOTTY);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail(errno);
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed = baud == 57600 ? B57600 : baud == 1200 ? B1200 : baud == 9600 ? B9600 : B115200;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return fail(errno);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno);
  return Result<std::unique_ptr<SerialPort>>{std::make_unique<TermiosPort>(fd)};
}

std::shared_ptr<SerialSystem> make_linux_serial_system() { return std::make_shared<LinuxSerialSystem>(); }

std::string udev_rule_path() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (fs::path exe = running_exe(); !exe.empty())
    candidates.push_back(exe.parent_path().parent_path() / "share" / "teko" / "60-dalu.rules");
#ifdef TEKO_SOURCE_DIR
  candidates.push_back(fs::path(TEKO_SOURCE_DIR) / "packaging" / "60-dalu.rules");
#endif
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c.string();
  }
  return {};
}

}  // namespace teko
