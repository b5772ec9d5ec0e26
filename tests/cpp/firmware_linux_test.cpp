// The firmware updater's Linux side: the BOOTSEL drive among mounted volumes and test roots, the copy onto
// it, the private download folder, and the wheel's bootloader over a pseudo-terminal.
#include "src/firmware/firmware_linux.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/caterina_peer.hpp"

namespace teko {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/teko-fwl-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BootselDrive, FatVolumesFromMountinfoInMountPointOrder) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "90 22 8:17 / /media/ana/RPI-RP2 rw,nosuid shared:50 - vfat /dev/sdb1 rw,uid=1000\n"
      "91 22 8:33 / /media/ana/Mi\\040USB rw shared:51 - exfat /dev/sdc1 rw\n"
      "92 22 8:49 / /boot/efi rw - vfat /dev/sda2 rw\n"
      "93 22 0:50 / /proc rw - proc proc rw\n"
      "94 22 8:65 / /mnt/old rw - msdos /dev/sdd1 rw\n"
      "broken line\n";
  auto roots = fat_mount_points(mountinfo);
  EXPECT_EQ(roots, (std::vector<fs::path>{"/boot/efi", "/media/ana/Mi USB", "/media/ana/RPI-RP2", "/mnt/old"}));
}

TEST(BootselDrive, EveryRootWhoseInfoFileNamesRp2) {
  TempDir t;
  write(t.path / "a/INFO_UF2.TXT", "UF2 Bootloader v1.0\nModel: Raspberry Pi rp2\n");
  write(t.path / "b/other.txt", "RP2");
  write(t.path / "c/INFO_UF2.TXT", "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n");
  write(t.path / "d/INFO_UF2.TXT", "Board-ID: RP2040\n");
  write(t.path / "e/INFO_UF2.TXT", std::string("RP2\xff\xfe", 5));
  auto at = [&](std::initializer_list<const char*> names) {
    std::vector<fs::path> roots;
    for (auto n : names) roots.push_back(t.path / n);
    return bootsel_roots(roots);
  };
  EXPECT_EQ(at({"a", "b", "c", "d"}), (std::vector<fs::path>{t.path / "c", t.path / "d"}));
  EXPECT_EQ(at({"d", "c", "d"}), (std::vector<fs::path>{t.path / "d", t.path / "c"}));
  EXPECT_EQ(at({"a", "b", "e", "missing"}), std::vector<fs::path>{});

  // The test roots come after the mounted volumes, ":"-separated: every keyboard's drive, each once.
  ::setenv("TEKO_BOOTSEL_ROOTS", ((t.path / "d").string() + "::" + (t.path / "a").string() + ":" + (t.path / "c").string() +
                                  ":" + (t.path / "d").string()).c_str(), 1);
  EXPECT_EQ(find_bootsel_drives(), (std::vector<fs::path>{t.path / "d", t.path / "c"}));
  ::unsetenv("TEKO_BOOTSEL_ROOTS");
}

TEST(BootselDrive, CopyWritesTheWholeFileOrSaysWhy) {
  TempDir t;
  std::string data(300000, 'u');
  write(t.path / "src.uf2", data);
  fs::create_directories(t.path / "drive");
  auto done = copy_to_drive(t.path / "src.uf2", t.path / "drive/src.uf2");
  EXPECT_EQ(done.outcome, CopyOutcome::Done);
  EXPECT_TRUE(done.whole);
  std::ifstream in(t.path / "drive/src.uf2", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), data);

  // A drive gone: not found, quiet, and nothing was opened.
  auto gone = copy_to_drive(t.path / "src.uf2", t.path / "nodrive/src.uf2");
  EXPECT_EQ(gone.outcome, CopyOutcome::Quiet);
  EXPECT_FALSE(gone.opened);
  // A link at the destination is not followed.
  fs::create_symlink(t.path / "elsewhere", t.path / "drive/link.uf2");
  auto link = copy_to_drive(t.path / "src.uf2", t.path / "drive/link.uf2");
  EXPECT_NE(link.outcome, CopyOutcome::Done);
  EXPECT_FALSE(fs::exists(t.path / "elsewhere"));
  // A full device is reported, as a copy that stopped short for want of space.
  ASSERT_TRUE(fs::exists("/dev/full"));
  auto full = copy_to_drive(t.path / "src.uf2", "/dev/full");
  EXPECT_EQ(full.outcome, CopyOutcome::Failed);
  EXPECT_TRUE(full.opened);
  EXPECT_FALSE(full.whole);
  EXPECT_TRUE(full.no_space);
  EXPECT_EQ(full.error, std::strerror(ENOSPC));
}

// The device an update is for, from the device link's list: the one on the named port, or the one in use.
TEST(UpdateTarget, PickedFromTheDeviceList) {
  const nlohmann::json list = nlohmann::json::array({
      {{"port", "/dev/ttyACM0"}, {"serial", "KB1"}, {"fw", "4.36"}, {"device", "DALU_V4"}, {"active", false}},
      {{"port", "/dev/ttyACM1"}, {"serial", "W1"}, {"fw", "1.2"}, {"device", "DALU_WHEEL"}, {"active", true}},
      {{"port", "/dev/ttyACM2"}, {"serial", ""}, {"fw", "4.36"}, {"device", nullptr}, {"active", false}},
  });
  struct Case {
    std::string port;
    std::optional<FirmwareTarget> want;
  };
  const std::vector<Case> cases = {
      {"/dev/ttyACM0", FirmwareTarget{"/dev/ttyACM0", "KB1", "DALU_V4"}},
      {"", FirmwareTarget{"/dev/ttyACM1", "W1", "DALU_WHEEL"}},
      {"/dev/ttyACM2", std::nullopt},  // no serial number to pin it by
      {"/dev/ttyACM9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_listed_device(list, c.port), c.want) << c.port;
  EXPECT_EQ(pick_listed_device(nlohmann::json::array(), ""), std::nullopt);
  EXPECT_EQ(pick_listed_device(nullptr, "/dev/ttyACM0"), std::nullopt);
  // The whole list, each device with the version it reports (a model not given reads empty).
  EXPECT_EQ(listed_devices(list), (std::vector<FirmwareTarget>{{"/dev/ttyACM0", "KB1", "DALU_V4", "4.36"},
                                                               {"/dev/ttyACM1", "W1", "DALU_WHEEL", "1.2"},
                                                               {"/dev/ttyACM2", "", "", "4.36"}}));
  EXPECT_TRUE(listed_devices(nullptr).empty());
}

TEST(DownloadFolder, PrivateAndNeverALink) {
  TempDir t;
  const char* old_run = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_run = old_run ? old_run : "";
  ::setenv("XDG_RUNTIME_DIR", t.path.c_str(), 1);
  std::string error;
  auto dir = firmware_download_dir(error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(dir, t.path / "teko-firmware");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in its place is refused.
  fs::remove(dir);
  fs::create_directories(t.path / "theirs");
  fs::create_directory_symlink(t.path / "theirs", dir);
  error.clear();
  firmware_download_dir(error);
  EXPECT_NE(error, "");

  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", t.path.c_str(), 1);
  error.clear();
  EXPECT_EQ(firmware_download_dir(error), t.path / ("teko-firmware-" + std::to_string(::getuid())));
  EXPECT_EQ(error, "");
  ::unsetenv("TMPDIR");
  if (old_run) ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1);
}

// The bootloader peer on the far end of a pseudo-terminal, answering until "E".
TEST(BootloaderLink, TalksToThePeerOverAPseudoTerminalAt57600) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(master, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(master, TCSANOW, &raw);
  testing::CaterinaPeer peer;
  std::thread far([&] {
    char buf[512];
    while (!peer.left) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      auto out = peer.feed(std::vector<std::uint8_t>(buf, buf + n));
      if (!out.empty()) (void)!::write(master, out.data(), out.size());
    }
  });
  auto port = open_termios_port(name, 57600);
  ASSERT_TRUE(port) << port.error();
  termios t{};
  ::tcgetattr(slave, &t);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B57600));
  auto link = bootloader_link(std::move(port).value(), 1000);
  std::vector<std::uint8_t> id;
  ASSERT_EQ(link->write({'S'}), "");
  ASSERT_EQ(link->read(7, id), "");
  EXPECT_EQ(std::string(id.begin(), id.end()), "CATERIN");
  FlashPage page;
  for (int i = 0; i < 128; ++i) page.data[i] = static_cast<std::uint8_t>(i);
  page.word_address = 64;
  std::vector<std::uint8_t> ack;
  ASSERT_EQ(link->write(caterina_address_command(64)), "");
  ASSERT_EQ(link->read(1, ack), "");
  ASSERT_EQ(link->write(caterina_block_command(page)), "");
  ASSERT_EQ(link->read(1, ack), "");
  EXPECT_EQ(ack[0], 0x0D);
  EXPECT_EQ(peer.flash[128 + 5], 5);
  // Nothing more to read: the read times out.
  EXPECT_EQ(link->read(1, ack), "tiempo de espera agotado");
  ASSERT_EQ(link->write({'E'}), "");
  ASSERT_EQ(link->read(1, ack), "");
  link->close();
  far.join();
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace teko

namespace teko {
namespace {

// A peer on a pseudo-terminal until "E" or until it is stopped.
struct PtyPeer {
  int master = -1, slave = -1;
  std::string name;
  testing::CaterinaPeer peer;
  std::thread far;
  std::atomic<bool> stop{false};
  PtyPeer() {
    char buf[256];
    if (::openpty(&master, &slave, buf, nullptr, nullptr) != 0) return;
    name = buf;
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    far = std::thread([this] {
      char b[1024];
      while (!stop && !peer.left) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(master, b, sizeof b);
        if (n <= 0) continue;
        auto out = peer.feed(std::vector<std::uint8_t>(b, b + n));
        if (!out.empty()) (void)!::write(master, out.data(), out.size());
      }
    });
  }
  ~PtyPeer() {
    stop = true;
    if (far.joinable()) far.join();
    ::close(slave);
    ::close(master);
  }
};

int run_quiet(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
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

// The peer answers avrdude's own programmer as the bootloader would: what avrdude writes is exactly what
// srec_cat makes of the HEX file. Our client, on the same kind of peer, leaves the same memory.
TEST(BootloaderPeer, AvrdudeAndOurClientLeaveTheSameFlash) {
  if (run_quiet({"avrdude", "-?"}) == 127 || run_quiet({"srec_cat", "-VERSion"}) == 127) GTEST_SKIP() << "avrdude or srec_cat missing";
  TempDir t;
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  write(t.path / "a.bin", data);
  write(t.path / "b.bin", data.substr(0, 700));
  auto hex = (t.path / "f.hex").string();
  ASSERT_EQ(run_quiet({"srec_cat", (t.path / "a.bin").string(), "-binary", "-offset", "256", (t.path / "b.bin").string(),
                       "-binary", "-offset", "9000", "-o", hex, "-intel"}), 0);
  auto ref = (t.path / "ref.bin").string();
  ASSERT_EQ(run_quiet({"srec_cat", hex, "-intel", "-fill", "0xFF", "0", "9700", "-o", ref, "-binary"}), 0);
  std::ifstream rin(ref, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(rin)), {});
  ASSERT_EQ(want.size(), 9700u);

  PtyPeer avr;
  ASSERT_FALSE(avr.name.empty());
  ASSERT_EQ(run_quiet({"avrdude", "-p", "m32u4", "-c", "avr109", "-b", "57600", "-P", avr.name, "-U",
                       "flash:w:" + hex + ":i"}), 0);
  EXPECT_EQ(std::string(avr.peer.flash.begin(), avr.peer.flash.begin() + 9700), want);
  for (std::size_t i = 9700; i < testing::CaterinaPeer::kFlash; ++i) ASSERT_EQ(avr.peer.flash[i], 0xFF) << i;

  std::ifstream hin(hex);
  std::string text((std::istreambuf_iterator<char>(hin)), {});
  auto parsed = parse_hex(text);
  ASSERT_TRUE(std::holds_alternative<FlashImage>(parsed));
  PtyPeer ours;
  auto opened = open_termios_port(ours.name, 57600);
  ASSERT_TRUE(opened) << opened.error();
  auto link = bootloader_link(std::move(opened).value());
  std::vector<std::uint8_t> ack;
  auto command = [&](const std::vector<std::uint8_t>& c) {
    EXPECT_EQ(link->write(c), "");
    EXPECT_EQ(link->read(1, ack), "");
    EXPECT_EQ(ack[0], 0x0D);
  };
  command({'e'});
  auto pages = image_pages(std::get<FlashImage>(parsed));
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    command(caterina_address_command(it->word_address));
    command(caterina_block_command(*it));
  }
  command({'E'});
  EXPECT_EQ(std::string(ours.peer.flash.begin(), ours.peer.flash.end()),
            std::string(avr.peer.flash.begin(), avr.peer.flash.end()));
}

// An accept left unread in the terminal (its host ended before reading it) is there when the port is opened
// again and shifts the identification; discarded first, it does not. A line that never goes quiet holds the
// discard only for a while.
TEST(BootloaderLink, DiscardsWhatWaitsInThePseudoTerminal) {
  PtyPeer p;
  ASSERT_FALSE(p.name.empty());
  ASSERT_EQ(::write(p.master, "\r", 1), 1);
  pollfd waiting{p.slave, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, -1), 1);
  auto opened = open_termios_port(p.name, 57600);
  ASSERT_TRUE(opened) << opened.error();
  auto link = bootloader_link(std::move(opened).value(), 1000);
  auto who = [&]() -> std::string {
    std::vector<std::uint8_t> id;
    if (std::string e = link->write({'S'}); !e.empty()) return e;
    if (std::string e = link->read(7, id); !e.empty()) return e;
    return std::string(id.begin(), id.end());
  };
  EXPECT_EQ(who(), "\rCATERI");  // the leftover survives the open; "N" now waits in turn
  link->discard_input();
  EXPECT_EQ(who(), "CATERIN");

  std::atomic<bool> quiet{false};
  std::atomic<long> chattered{0};
  std::thread chatter([&] {
    while (!quiet) {
      if (::write(p.master, "?", 1) == 1) ++chattered;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (chattered < 5) std::this_thread::yield();
  link->discard_input();
  quiet = true;
  chatter.join();
  link->discard_input();
  EXPECT_EQ(who(), "CATERIN");
  std::vector<std::uint8_t> ack;
  ASSERT_EQ(link->write({'E'}), "");
  ASSERT_EQ(link->read(1, ack), "");
  EXPECT_EQ(ack[0], 0x0D);
  EXPECT_EQ(p.peer.commands, (std::vector<std::string>{"S", "S", "S", "E"}));
}

}  // namespace
}  // namespace teko

namespace teko {
namespace {

// A child process whose standard output is read line by line.
struct Proc {
  pid_t pid = -1;
  int out = -1;
  explicit Proc(std::vector<std::string> argv) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      ::close(p[1]);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(p[1]);
    out = p[0];
  }
  std::string line() {
    std::string s;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// udisks2 against a fake on a private bus: only the unmounted bootloader-labelled FAT file system of a
// removable USB drive is mounted; a refusal is one line on the standard error stream per wait.
TEST(BootselDrive, MountsTheBootloaderDriveThroughUdisks) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
  TempDir t;
  Proc bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string address = bus.line();
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  const std::string script = (fs::current_path() / "tests/support/fake_udisks.py").string();
  {
    Proc fake({"/usr/bin/python3", script, (t.path / "mounts").string(), address});
    ASSERT_EQ(fake.line(), "ready");
    UdisksMounter mount;
    ::testing::internal::CaptureStderr();
    mount();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lines_of(t.path / "mounts"), std::vector<std::string>{"/org/freedesktop/UDisks2/block_devices/sdb1"});
  }
  {
    Proc fake({"/usr/bin/python3", script, (t.path / "refused").string(), address, "--refuse"});
    ASSERT_EQ(fake.line(), "ready");
    UdisksMounter mount;
    ::testing::internal::CaptureStderr();
    mount();
    mount();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("[firmware] no se pudo montar la unidad del teclado: "), std::string::npos) << err;
    EXPECT_EQ(lines_of(t.path / "refused").size(), 2u);
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace teko
