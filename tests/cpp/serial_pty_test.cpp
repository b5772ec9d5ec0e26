// The device link on real pseudo-terminals: the Linux port lister (TEKO_SERIAL_PORTS), the termios port and
// the search and worker threads, with the test playing the devices on the other ends.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "src/platform/serial_port.hpp"
#include "src/serial/serial_service.hpp"
#include "support/serial_fakes.hpp"
#include "support/temp_appdata.hpp"

extern char** environ;

namespace teko {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 8000ms) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A device on the master side of a pseudo-terminal: answers "ACK" with its identification line and keeps
// every line the host wrote.
class PtyDevice {
 public:
  explicit PtyDevice(std::string ident) : ident_(std::move(ident)) {
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path_ = name;
    thread_ = std::thread([this] { loop(); });
  }
  ~PtyDevice() {
    stop_ = true;
    thread_.join();
    hang_up();
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& path() const { return path_; }
  void send_line(const std::string& line) {
    std::lock_guard l(m_);
    std::string s = line + "\n";
    if (master_ >= 0) (void)!::write(master_, s.data(), s.size());
  }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  bool got(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // The cable is pulled: the master side closes.
  void hang_up() {
    std::lock_guard l(m_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  void loop() {
    std::string pending;
    while (!stop_) {
      int fd;
      {
        std::lock_guard l(m_);
        fd = master_;
      }
      if (fd < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[512];
      std::lock_guard l(m_);
      if (master_ < 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        lines_.push_back(line);
        if (line == "ACK") {
          std::string s = ident_ + "\n";
          (void)!::write(master_, s.data(), s.size());
        }
      }
    }
  }

  std::string ident_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The device link over the real Linux ports (and those of TEKO_SERIAL_PORTS).
DeviceLinkOptions linux_ports() {
  DeviceLinkOptions o;
  o.system = make_linux_serial_system();
  return o;
}

TEST(SerialPty, KeyboardAndWheelOnPseudoTerminals) {
  testing::TempAppData appdata;
  testing::write_text(appdata.file("dalu-config.json"), R"({"tecladoDeLasMacros": "KB1"})");
  PtyDevice kb("DALU_V4:fw=4.36:hostapp=1");
  PtyDevice wheel("DALU_WHEEL:fw=1.2:mirror=1");
  EnvVar ports("TEKO_SERIAL_PORTS", kb.path() + "=cafe:4004:KB1;" + wheel.path() + "=CAFE:4005:W1");

  auto app = std::make_shared<testing::RecordingApp>();
  std::vector<std::string> macro_lines;
  std::mutex macro_m;
  MacroLineHooks hooks;
  hooks.on_macro_line = [&](std::shared_ptr<App>, const std::string& line, std::optional<std::string>) {
    std::lock_guard l(macro_m);
    macro_lines.push_back(line);
  };
  {
    auto service = make_serial_service(linux_ports());
    service->start(app, hooks);

    ASSERT_TRUE(wait_for([&] { return !app->payloads("serial:connected").empty(); }));
    json info = app->payloads("serial:connected")[0];
    EXPECT_EQ(info["port"], kb.path());
    EXPECT_EQ(info["device"], "DALU_V4");
    EXPECT_EQ(service->get_status(), "connected");
    ASSERT_TRUE(wait_for([&] { return kb.got("HOST_APP:1"); }));
    EXPECT_EQ(kb.lines().front(), "ACK");

    // The port is held exclusively (root may open it all the same).
    if (::geteuid() != 0) {
      int fd = ::open(kb.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      EXPECT_LT(fd, 0);
      if (fd >= 0) ::close(fd);
    }

    // Lines of the active keyboard reach the interface; commands reach the keyboard.
    kb.send_line("KEY_EV:1:1");
    kb.send_line("MACRO:4");
    ASSERT_TRUE(wait_for([&] { return app->payloads("serial:data").size() >= 2; }));
    EXPECT_EQ(app->payloads("serial:data"), (std::vector<json>{"KEY_EV:1:1", "MACRO:4"}));
    EXPECT_TRUE(service->send("GET_STATE"));
    EXPECT_TRUE(wait_for([&] { return kb.got("GET_STATE"); }));

    // The wheel beside it mirrors and its events arrive as telemetry.
    ASSERT_TRUE(wait_for([&] { return wheel.got("MIRROR:1"); }));
    wheel.send_line("WHEEL:2:300");
    ASSERT_TRUE(wait_for([&] { return !app->payloads("serial:telemetria").empty(); }));
    EXPECT_EQ(app->payloads("serial:telemetria")[0], (json{{"port", wheel.path()}, {"line", "WHEEL:2:300"}}));
    EXPECT_EQ(service->list_devices().size(), 2u);

    // The keyboard's cable is pulled: the hang-up is a lost device.
    kb.hang_up();
    ASSERT_TRUE(wait_for([&] { return !app->payloads("serial:disconnected").empty(); }));
    EXPECT_EQ(service->get_status(), "searching");
    EXPECT_TRUE(wait_for([&] { return service->list_devices().size() == 1; }));
    EXPECT_NE(testing::read_text(appdata.file("dalu.log")).find("[serie] " + kb.path() + " CAIDA por error de LECTURA: "),
              std::string::npos);
  }  // the service stops its threads here
  std::lock_guard l(macro_m);
  EXPECT_EQ(macro_lines.size(), 3u);  // two keyboard lines and the wheel's
}

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status;
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    ::close(stdout_);
  }
  bool running() const { return pid_ > 0; }
  void write_line(const std::string& s) {
    std::string l = s + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }
  // The next line of its standard output, or none after the time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[256];
      ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
};

// The JavaScript virtual devices of tests/virtual-device, on socat's pseudo-terminals, as the program meets them.
TEST(SerialPty, VirtualDevicesOfTheRunner) {
  if (!on_path("node") || !on_path("socat")) GTEST_SKIP() << "node or socat missing";
  testing::TempAppData appdata;
  testing::write_text(appdata.file("dalu-config.json"), R"({"tecladoDeLasMacros": "KB1"})");
  Child runner({"node", "tests/virtual-device/run.mjs", "--wheel"});
  ASSERT_TRUE(runner.running());
  auto first = runner.read_line();
  ASSERT_TRUE(first);
  const std::string prefix = "TEKO_SERIAL_PORTS='";
  ASSERT_TRUE(first->starts_with(prefix) && first->ends_with("'")) << *first;
  EnvVar ports("TEKO_SERIAL_PORTS", first->substr(prefix.size(), first->size() - prefix.size() - 1));

  auto app = std::make_shared<testing::RecordingApp>();
  auto service = make_serial_service(linux_ports());
  service->start(app, {});
  ASSERT_TRUE(wait_for([&] { return !app->payloads("serial:connected").empty(); }));
  json info = app->payloads("serial:connected")[0];
  EXPECT_EQ(info["device"], "DALU_V4");
  EXPECT_TRUE(info["port"].get<std::string>().ends_with("/teclado"));
  ASSERT_TRUE(wait_for([&] { return service->list_devices().size() == 2; }));

  runner.write_line("tecla 3");
  // The key's lines, among the answers to what the link itself sent (the mirror's "MIRROR:OK" may come first).
  auto key_lines = [&] {
    std::vector<std::string> out;
    for (const auto& p : app->payloads("serial:data"))
      if (p.get<std::string>().starts_with("KEY_EV:")) out.push_back(p.get<std::string>());
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return key_lines().size() >= 2; }));
  EXPECT_TRUE(key_lines()[0].starts_with("KEY_EV:3:1:"));
  EXPECT_TRUE(key_lines()[1].starts_with("KEY_EV:3:0:"));
  runner.write_line("r rueda 2 100");
  // (The keyboard, too, was told to mirror while it was not yet active: its screens may come as telemetry.)
  const json wheel_event = {{"port", service->list_devices()[1]["port"]}, {"line", "WHEEL:2:100"}};
  EXPECT_TRUE(wait_for([&] {
    for (const auto& p : app->payloads("serial:telemetria"))
      if (p == wheel_event) return true;
    return false;
  }));

  runner.write_line("desaparecer");
  ASSERT_TRUE(wait_for([&] { return !app->payloads("serial:disconnected").empty(); }));
  EXPECT_EQ(service->list_devices().size(), 1u);
  runner.write_line("q");
}

TEST(SerialPty, TermiosPortReadsWritesAndTimesOut) {
  int master, slave;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  auto opened = open_termios_port(name);
  ASSERT_TRUE(opened) << opened.error();
  auto port = std::move(opened).value();
  EXPECT_TRUE(port->set_dtr(true).ok());  // a pseudo-terminal has no modem lines: not an error
  EXPECT_TRUE(port->set_rts(true).ok());
  char buf[64];
  EXPECT_EQ(port->read(buf, sizeof buf, 5).kind, IoKind::Timeout);
  ASSERT_EQ(::write(master, "hola\n", 5), 5);
  auto r = port->read(buf, sizeof buf, 500);
  ASSERT_EQ(r.kind, IoKind::Ok);
  EXPECT_EQ(std::string(buf, r.n), "hola\n");
  auto w = port->write("ACK\n", 100);
  ASSERT_EQ(w.kind, IoKind::Ok);
  EXPECT_EQ(w.n, 4u);
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 500), 1);
  EXPECT_EQ(::read(master, buf, sizeof buf), 4);
  // A device that does not read: the output fills and a write times out.
  std::string big(4096, 'x');
  IoResult last;
  for (int i = 0; i < 1000 && last.kind != IoKind::Timeout; ++i) last = port->write(big, 20);
  EXPECT_EQ(last.kind, IoKind::Timeout);
  ::close(master);
  EXPECT_EQ(port->read(buf, sizeof buf, 200).kind, IoKind::Error);
  port->close();
  ::close(slave);
  auto missing = open_termios_port("/nonexistent/tty");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_FALSE(open_termios_port("/dev/null"));  // not a terminal
}

TEST(SerialPty, ExtraPortsFromTheEnvironment) {
  ::testing::internal::CaptureStderr();
  auto ports = parse_extra_ports(" /dev/pts/5=cafe:4004:KB1 ;/dev/pts/6=CAFE:1:;;bad;/dev/pts/7=zz:1:X;/dev/pts/8=cafe:4004:a:b");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], (ListedPort{"/dev/pts/5", true, 0xCAFE, 0x4004, "KB1"}));
  EXPECT_EQ(ports[1], (ListedPort{"/dev/pts/6", true, 0xCAFE, 0x0001, std::nullopt}));
  EXPECT_EQ(ports[2], (ListedPort{"/dev/pts/8", true, 0xCAFE, 0x4004, "a:b"}));
  EXPECT_NE(err.find("\"bad\""), std::string::npos);
  EXPECT_NE(err.find("\"/dev/pts/7=zz:1:X\""), std::string::npos);

  // An entry is listed only while its path exists, as a USB port only while plugged in.
  char tmpl[] = "/tmp/teko-port-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string present = tmpl;
  EnvVar env("TEKO_SERIAL_PORTS", "/nonexistent/pts/77=cafe:4004:KB9;" + present + "=2341:0036:");
  auto listed = make_linux_serial_system()->list_ports();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value().back(), (ListedPort{present, true, 0x2341, 0x0036, std::nullopt}));
  for (const auto& p : listed.value()) EXPECT_NE(p.name, "/nonexistent/pts/77");
  ::unlink(tmpl);
  auto gone = make_linux_serial_system()->list_ports();
  ASSERT_TRUE(gone);
  for (const auto& p : gone.value()) EXPECT_NE(p.name, present);
}

}  // namespace
}  // namespace teko
