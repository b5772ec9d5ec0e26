// Firmware and application updates, each beside a floor measured in the same run:
// - a full 224-page wheel flash (write and read-back) through our bootloader client over a pseudo-terminal,
//   against the same number of bare one-byte round trips on such a terminal;
// - an 8 MB firmware download with its percent patches and events, against a bare libcurl download of the
//   same file from the same loopback server;
// - checking a 30 MB program's minisign signature, against `minisign -V` on the same files.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/caterina.hpp"
#include "src/firmware/firmware.hpp"
#include "src/firmware/firmware_linux.hpp"
#include "src/updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace teko;

// A loopback HTTP server answering every request with the same body.
class BodyServer {
 public:
  // Binds to port 0 of the loopback address, so the kernel picks a free port, which getsockname
  // then reads back for origin(). The socket is listening before the thread starts, so a client
  // that connects early waits in the queue instead of being refused.
  explicit BodyServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is set first: shutdown makes a blocked accept return with an error, and the loop must
  // then find stop_ true to end and let join return.
  ~BodyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one connection at a time and never looks at the path, so any URL under origin() gets
  // the body.
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      std::string req;
      // A request may arrive in several reads; its headers end at the blank line. A closed or
      // failed connection also ends the wait.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      std::string all = head + body_;
      std::size_t off = 0;
      // A write to a socket may take only part of the data, so the offset moves on by what was
      // accepted.
      while (off < all.size()) {
        ssize_t n = ::write(c, all.data() + off, all.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------------------------------------------------ wheel flash

// The far end of a pseudo-terminal: a bootloader that acknowledges every command, keeps written pages and
// answers reads; in echo mode it sends every byte back (the floor).
class PtyBootloader {
 public:
  // Raw mode keeps the terminal from echoing or translating bytes such as 0x0D, which would
  // corrupt binary pages. The slave end stays open here as well, so the terminal survives the
  // client closing its own end between runs.
  explicit PtyBootloader(bool echo) : echo_(echo) {
    char name[256];
    ::openpty(&master_, &slave_, name, nullptr, nullptr);
    name_ = name;
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    flash_.fill(0xFF);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread polls for at most 20 ms at a time, so it soon sees the flag. The descriptors are
  // closed only after join, when nothing uses them any more.
  ~PtyBootloader() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }
  const std::string& name() const { return name_; }

 private:
  // Returns only when every byte is written; short and failed writes are tried again.
  void send(const std::vector<std::uint8_t>& out) {
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(master_, out.data() + off, out.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
    }
  }
  // Reads do not line up with commands: one may bring half a page or several commands. Bytes
  // therefore gather in cmd until the length its first letter calls for is reached, and cmd
  // outlives each read.
  void loop() {
    std::vector<std::uint8_t> cmd;
    std::uint8_t buf[1024];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      if (echo_) {
        send(std::vector<std::uint8_t>(buf, buf + n));
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        cmd.push_back(buf[i]);
        // A page write is 132 bytes: a 4-byte header and 128 of data. Letters not listed count as
        // complete after one byte and get the plain 0x0D acknowledgement.
        std::size_t need = cmd[0] == 'A' ? 3 : cmd[0] == 'g' ? 4 : cmd[0] == 'B' ? 132 : cmd[0] == 'S' ? 1 : 1;
        if (cmd.size() < need) continue;
        if (cmd[0] == 'S') {
          send({'C', 'A', 'T', 'E', 'R', 'I', 'N'});
        } else if (cmd[0] == 'A') {
          // The command carries a word address, high byte first, and flash_ is indexed in bytes.
          // For example 0x01 0x40 is word 320, so byte 640, the start of the sixth 128-byte page.
          address_ = static_cast<std::size_t>(cmd[1] << 8 | cmd[2]) * 2;
          send({0x0D});
        } else if (cmd[0] == 'B') {
          // The address does not advance after a write or a read, so the client has to send it
          // again before each block. The block must fit below kWheelFlashEnd.
          std::copy(cmd.begin() + 4, cmd.end(), flash_.begin() + static_cast<std::ptrdiff_t>(address_));
          send({0x0D});
        } else if (cmd[0] == 'g') {
          // The reply is 128 bytes whatever length the command names.
          send(std::vector<std::uint8_t>(flash_.begin() + static_cast<std::ptrdiff_t>(address_),
                                         flash_.begin() + static_cast<std::ptrdiff_t>(address_ + 128)));
        } else {
          send({0x0D});
        }
        cmd.clear();
      }
    }
  }
  bool echo_;
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::array<std::uint8_t, kWheelFlashEnd> flash_{};
  std::size_t address_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds an Intel HEX text covering the flash from 0 to kWheelFlashEnd in records of 16 bytes,
// closed by the end-of-file record.
std::string full_wheel_hex() {
  std::string text;
  char line[64];
  for (std::size_t at = 0; at < kWheelFlashEnd; at += 16) {
    // A data record holds only 16 address bits, so an extended address record comes first in each
    // 64 KiB block. Its upper half is fixed at zero, which suits a flash that ends within the
    // first block.
    if (at % 0x10000 == 0) text += ":020000040000FA\n";
    // The checksum covers the length, both address bytes, the record type (0, so left out) and the
    // data.
    unsigned sum = 16 + (at >> 8 & 0xFF) + (at & 0xFF);
    std::snprintf(line, sizeof line, ":10%04X00", static_cast<unsigned>(at));
    text += line;
    for (int i = 0; i < 16; ++i) {
      // 31 is odd, so each run of 256 bytes holds every value once and neighbouring pages differ;
      // a page written to the wrong neighbour would show in the read-back.
      unsigned b = (at + i) * 31 & 0xFF;
      sum += b;
      std::snprintf(line, sizeof line, "%02X", b);
      text += line;
    }
    // The two's complement of the sum. The first record adds up to 1944, which is 152 modulo 256,
    // so it ends in 104, or 68 in hex. The outer modulo turns 256 into 0 when the sum is already a
    // multiple.
    std::snprintf(line, sizeof line, "%02X\n", (256 - sum % 256) % 256);
    text += line;
  }
  return text + ":00000001FF\n";
}

// A null App: events go nowhere, as with no window.
struct NullApp : App {
  std::atomic<int> events{0};
  void emit(const std::string&, const nlohmann::json&) override { ++events; }
  void show_main_window() override {}
};

// Only the web client is real here. The port list and the bootloader opener are left unset, so a
// wheel run must fill them in first.
FirmwareSystem bench_system(std::shared_ptr<WebClient> http, const fs::path& dir) {
  FirmwareSystem s;
  s.http = std::move(http);
  // One keyboard in use, which takes every line sent to it.
  s.find_device = [](const std::string&) { return std::optional<FirmwareTarget>(FirmwareTarget{"/dev/ttyACM0", "KB1", "DALU_V4"}); };
  s.send_to = [](const FirmwareTarget&, const std::string&) { return true; };
  s.find_bootsel_drives = [] { return std::vector<fs::path>(); };
  s.copy_file = [](const fs::path&, const fs::path&) { return CopyResult{}; };
  s.download_dir = [dir](std::string&) { return dir; };
  // Waits pass on a clock of their own: a wait for a device that never comes ends at once.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  // Both functions hold the same time point through the shared pointer, also in copies of the
  // system, so a sleep in one place is seen by now() everywhere.
  s.now = [clock] { return *clock; };
  s.sleep = [clock](std::chrono::milliseconds d) { *clock += d; };
  s.log = [](const std::string&) {};
  return s;
}

void BM_WheelFlash224Pages(benchmark::State& state) {
  PtyBootloader peer(false);
  char tmpl[] = "/tmp/teko-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The HEX file comes from a loopback server (80 KB: its download is a small part of the run).
  const std::string hex = full_wheel_hex();
  BodyServer local(hex);
  CurlWebOptions o;
  o.test_origin = local.origin();
  auto sys = bench_system(std::make_shared<CurlWebClient>(o), dir);
  // Presents the pseudo-terminal as a USB serial port. It captures peer by reference, which works
  // because peer is declared before sys and outlives it.
  sys.list_ports = [&]() -> std::optional<std::vector<PortListing>> {
    return std::vector<PortListing>{{peer.name(), true, 0x2341, 0x0036}};
  };
  sys.open_bootloader = [](const std::string& port, std::string& error) -> std::unique_ptr<BootloaderLink> {
    auto p = open_termios_port(port, 57600);
    if (!p) {
      error = p.error();
      return nullptr;
    }
    return bootloader_link(std::move(p).value());
  };
  auto app = std::make_shared<NullApp>();
  for (auto _ : state) {
    // A new updater for each pass, so no pass starts from the finished state of the one before.
    FirmwareUpdater fw(sys);
    fw.state_new(app);
    // The release entry is put into the state by hand, with its address on the loopback server and
    // its size equal to the served body.
    fw.set({{"latest", {{"version", "1.2"}, {"asset", {{"name", "rueda.hex"}, {"browser_download_url", local.origin() + "/rueda.hex"}, {"size", hex.size()}}}}}});
    auto st = fw.update({{"aparato", "rueda"}});
    if (st["status"] != "done") state.SkipWithError(st.dump().c_str());
  }
  fs::remove_all(dir);
  state.counters["pages"] = 224;
}

void BM_WheelFlashFloor_BareRoundTrips(benchmark::State& state) {
  PtyBootloader peer(true);
  auto link = bootloader_link(open_termios_port(peer.name(), 57600).value());
  // Per page the client makes 4 exchanges (address and write, address and read); the floor makes as many
  // one-byte round trips.
  std::vector<std::uint8_t> back;
  for (auto _ : state) {
    // 224 × 4 + 3 makes 899 round trips. Each read waits for the echoed byte, so the exchanges
    // cannot overlap.
    for (int i = 0; i < 224 * 4 + 3; ++i) {
      link->write({0x55});
      link->read(1, back);
    }
  }
}

// ------------------------------------------------------------------------------------------ download

const std::string& eight_mb() {
  // Built once and shared by both download benchmarks, which first ask for it before their timed
  // loops.
  static const std::string body = [] {
    std::string b(8 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 2654435761u >> 24);
    return b;
  }();
  return body;
}

void BM_FirmwareDownload8MB(benchmark::State& state) {
  BodyServer server(eight_mb());
  char tmpl[] = "/tmp/teko-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  CurlWebOptions o;
  o.test_origin = server.origin();
  auto sys = bench_system(std::make_shared<CurlWebClient>(o), dir);
  auto app = std::make_shared<NullApp>();
  for (auto _ : state) {
    FirmwareUpdater fw(sys);
    fw.state_new(app);
    fw.set({{"latest", {{"version", "4.37"}, {"asset", {{"name", "fw.uf2"}, {"browser_download_url", server.origin() + "/fw.uf2"}, {"size", eight_mb().size()}}}}}});
    // Without "aparato" the update takes the keyboard path. Its expected end is the error for a
    // missing drive, so that exact text counts as success and any other result fails the
    // benchmark.
    auto st = fw.update(nlohmann::json::object());
    // No drive ever comes: the run ends waiting; the download and its patches are what is measured.
    if (st["error"] != "El teclado no ha aparecido en modo de actualización") state.SkipWithError("download failed");
  }
  // The app is shared by all passes, so its total is divided by the iterations to give events per
  // download.
  state.counters["events"] = benchmark::Counter(app->events, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * eight_mb().size()));
  fs::remove_all(dir);
}

// Counts the bytes and drops them. libcurl aborts the transfer if the callback returns anything
// but the size it was handed.
size_t sink(char*, size_t size, size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

void BM_FirmwareDownloadFloor_BareLibcurl(benchmark::State& state) {
  BodyServer server(eight_mb());
  for (auto _ : state) {
    std::size_t total = 0;
    CURL* c = curl_easy_init();
    // The temporary string may die after this call, since libcurl keeps its own copy of the URL.
    curl_easy_setopt(c, CURLOPT_URL, (server.origin() + "/fw.uf2").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (total != eight_mb().size()) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * eight_mb().size()));
}

// ------------------------------------------------------------------------------------------ signature

struct Signed {
  fs::path dir;
  std::string data, pub, sig;
  // The order matters: signing needs both the program file and the key pair. If minisign cannot
  // run, the key file is absent and slurp throws from file_size.
  Signed() {
    char tmpl[] = "/tmp/teko-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    data.assign(30u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 40503u >> 16);
    // The unnamed stream closes at the end of this statement, so the whole file is on hand when
    // minisign reads it.
    std::ofstream(dir / "prog", std::ios::binary) << data;
    // "-W" makes a key without a password; a prompt could not be answered, as run() ties standard
    // input to /dev/null.
    run({"minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()});
    run({"minisign", "-S", "-s", (dir / "k.sec").string(), "-m", (dir / "prog").string()});
    pub = slurp(dir / "k.pub");
    sig = slurp(dir / "prog.minisig");
  }
  ~Signed() { fs::remove_all(dir); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string out(fs::file_size(p), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
  }
  // Answers the program's exit code, 127 when it could not be started, or -1 when a signal ended
  // it.
  static int run(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

// Made on first use, before the caller's timed loop, and shared by both signature benchmarks; its
// folder is removed at process exit.
Signed& signed_program() {
  static Signed s;
  return s;
}

void BM_Verify30MB(benchmark::State& state) {
  auto& s = signed_program();
  for (auto _ : state) {
    // The program as the updater has it after a download: in memory, read from the file.
    std::string data = Signed::slurp(s.dir / "prog");
    if (!minisign_verify(s.pub, s.sig, data).empty()) state.SkipWithError("signature refused");
  }
}

// The time includes starting a process. The signature is found by its default name, the program's
// path plus ".minisig".
void BM_VerifyFloor_MinisignTool(benchmark::State& state) {
  auto& s = signed_program();
  for (auto _ : state) {
    if (Signed::run({"minisign", "-V", "-q", "-p", (s.dir / "k.pub").string(), "-m", (s.dir / "prog").string()}) != 0)
      state.SkipWithError("minisign refused");
  }
}

// Fixed iteration counts replace the library's own choice, which keeps these long runs short and
// gives each benchmark and its floor the same number of passes.
BENCHMARK(BM_WheelFlash224Pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WheelFlashFloor_BareRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirmwareDownload8MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirmwareDownloadFloor_BareLibcurl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Verify30MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyFloor_MinisignTool)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
