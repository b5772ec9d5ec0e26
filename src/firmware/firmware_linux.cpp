/*
 * Finds keyboards that wait in their bootloader's drive mode, copies firmware onto those drives,
 * and talks to a serial bootloader, all through Linux calls. The drive search reads the mount
 * table, keeps the FAT volumes and then those with a marker file, so a drive the desktop left
 * unmounted has to go through udisks2 first. The last function ties the pieces into one set of
 * callables that share ownership of the device link and the port lister. Failures on the
 * bootloader link come back as text, an empty string meaning success.
 */
#include "src/firmware/firmware_linux.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/os_error_text.hpp"
#include "core/utf8.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {

std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Owns the port and turns its partial reads and writes into whole exchanges. A write gives each
// chunk the full time-out, whereas a read has one deadline for the complete answer.
class TermiosBootloader : public BootloaderLink {
 public:
  TermiosBootloader(std::unique_ptr<SerialPort> port, int timeout_ms) : port_(std::move(port)), timeout_(timeout_ms) {}
  ~TermiosBootloader() override { close(); }

  std::string write(const std::vector<std::uint8_t>& bytes) override {
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!rest.empty()) {
      auto r = port_->write(rest, timeout_);
      if (r.kind != IoKind::Ok) return r.error.empty() ? "tiempo de espera agotado" : r.error;
      rest.remove_prefix(r.n);
    }
    return {};
  }

  std::string read(std::size_t n, std::vector<std::uint8_t>& out) override {
    out.clear();
    // A fixed deadline keeps a trickle of single bytes from stretching the wait: with a 3000 ms
    // time-out and 1200 ms gone, the next port read gets at most 1800 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
    char buf[256];
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "tiempo de espera agotado";
      // Asking for no more than is still missing leaves bytes after this answer in the port for
      // the next read. For n = 300 the first request is 256 bytes and, once that is filled, the
      // next is 44.
      auto r = port_->read(buf, std::min(sizeof buf, n - out.size()), static_cast<int>(left.count()));
      if (r.kind == IoKind::Timeout) return "tiempo de espera agotado";
      if (r.kind == IoKind::Error) return r.error;
      out.insert(out.end(), buf, buf + r.n);
    }
    return {};
  }

  void discard_input() override {
    port_->flush_input();
    // An answer may still be on its way: bytes are read and dropped until none comes for a quiet spell, and a
    // line that never goes quiet is let be once the bound has passed.
    const auto bound = std::chrono::steady_clock::now() + kDiscardBound;
    char buf[256];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // Each arrival starts a new quiet spell, cut short near the bound: with 30 ms left the wait
      // is 30 ms, not 80.
      auto r = port_->read(buf, sizeof buf, static_cast<int>(std::min(left, kQuietSpell).count()));
      if (r.kind != IoKind::Ok) return;  // quiet, or an error the next exchange reports
    }
  }

  void close() override {
    if (port_) port_->close();
  }

 private:
  static constexpr std::chrono::milliseconds kQuietSpell{80};
  static constexpr std::chrono::milliseconds kDiscardBound{1000};
  std::unique_ptr<SerialPort> port_;
  int timeout_;
};

bool is_bootsel_label(const std::string& label) { return label == "RPI-RP2" || label == "RP2350"; }

// A device entry's field as text; empty when missing or not a string.
std::string listed_text(const nlohmann::json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Splitting on blanks works because the kernel writes a space inside a path as "\040"; undoing the
// escapes before the split would break such a path in two. Thus "36 25 8:17 / /media/a\040b rw -
// vfat /dev/sdb1 rw" gives "/media/a b".
std::vector<fs::path> fat_mount_points(const std::string& mountinfo) {
  std::vector<fs::path> out;
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // id parent major:minor root mount-point options [optional fields...] - fstype source super-options
    auto sep = std::find(f.begin(), f.end(), "-");
    // The number of optional fields before the "-" varies, so the type is found from the separator
    // and not from a fixed position; a line without a mount point or with nothing after the
    // separator is passed over.
    if (f.size() < 5 || sep == f.end() || sep + 1 == f.end()) continue;
    const std::string& type = *(sep + 1);
    if (type != "vfat" && type != "msdos" && type != "exfat") continue;
    out.emplace_back(unescape_mount_field(f[4]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> bootsel_roots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    std::ifstream in(root / "INFO_UF2.TXT", std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    std::string text = ss.str();
    if (!is_valid_utf8(text)) continue;
    // A root can come twice, once from the mount table and once from TEKO_BOOTSEL_ROOTS, and would
    // otherwise count as two keyboards.
    if (text.find("RP2") != std::string::npos && std::find(out.begin(), out.end(), root) == out.end())
      out.push_back(root);
  }
  return out;
}

std::vector<fs::path> find_bootsel_drives() {
  std::vector<fs::path> roots;
  {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream ss;
    ss << in.rdbuf();
    roots = fat_mount_points(ss.str());
  }
  if (const char* extra = std::getenv("TEKO_BOOTSEL_ROOTS")) {
    std::string v = extra;
    std::size_t start = 0;
    while (start <= v.size()) {
      auto colon = v.find(':', start);
      std::string part = v.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!part.empty()) roots.emplace_back(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return bootsel_roots(roots);
}

CopyResult copy_to_drive(const fs::path& src, const fs::path& dest) {
  // Turns an errno into a result. `opened` tells whether the destination had been opened, and so
  // perhaps truncated, `whole` whether all bytes had been written by then; the last field marks
  // lack of room. ENOSPC during a write gives Failed with opened true, whole false and that mark
  // true, while ENODEV gives Quiet.
  auto classify = [](int e, bool opened, bool whole = true) {
    CopyResult r{CopyOutcome::Failed, std::strerror(e), opened, whole, e == ENOSPC || e == EDQUOT || e == EFBIG};
    switch (e) {
      case ENOENT: case ENOTDIR: case ENODEV: case ENXIO: case EACCES: case EPERM: case EROFS: case EINVAL:
        r.outcome = CopyOutcome::Quiet;
        break;
      default:
        break;
    }
    return r;
  };
  // The source is read into memory before the destination is opened, so a missing source never
  // truncates a file on the drive.
  std::ifstream in(src, std::ios::binary);
  if (!in) return classify(errno ? errno : ENOENT, false);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return classify(errno, false);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno has to be kept before close(), which may overwrite it. A write of 0 bytes sets no
      // errno and is counted as a full drive.
      int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return classify(e, true, false);
    }
    off += static_cast<std::size_t>(n);
  }
  // write() may only have reached the page cache, so a device error can first show up here or in
  // close(). All bytes have been handed over by then, hence `whole` stays true.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return classify(e, true);
  }
  if (::close(fd) != 0) return classify(errno, true);
  return {};
}

fs::path firmware_download_dir(std::string& error) {
  fs::path dir;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run && fs::is_directory(run)) {
    dir = fs::path(run) / "teko-firmware";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    // The temporary folder is shared between users, so the user id keeps the names apart:
    // "/tmp/teko-firmware-1000" for user 1000.
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("teko-firmware-" + std::to_string(::getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = os_error_text(errno);
    return {};
  }
  struct stat st {};
  // lstat() looks at the entry itself, so a link to a folder fails the directory test below, where
  // stat() would follow it.
  if (::lstat(dir.c_str(), &st) != 0) {
    error = os_error_text(errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    error = dir.string() + " no es una carpeta propia";
    return {};
  }
  // An existing folder may be too open: 0755 & 0077 leaves 0055, so it is narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    error = os_error_text(errno);
    return {};
  }
  return dir;
}

std::unique_ptr<BootloaderLink> bootloader_link(std::unique_ptr<SerialPort> port, int timeout_ms) {
  return std::make_unique<TermiosBootloader>(std::move(port), timeout_ms);
}

std::unique_ptr<BootloaderLink> open_bootloader_port(SerialSystem&, const std::string& port, std::string& error) {
  auto p = open_termios_port(port, 57600);
  if (!p) {
    error = p.error();
    return nullptr;
  }
  return bootloader_link(std::move(p).value());
}

// Blocks the calling thread while the bus answers, up to 5 s for the object list and 10 s for each
// mount. Nothing is returned: a drive mounted here is found by the next find_bootsel_drives().
void UdisksMounter::operator()() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  auto report = [&](const std::string& why) {
    if (!reported_) std::cerr << "[firmware] no se pudo montar la unidad del teclado: " << why << std::endl;
    reported_ = true;
  };
  if (!bus) {
    report(err ? err->message : "sin bus del sistema");
    if (err) g_error_free(err);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.UDisks2", "/org/freedesktop/UDisks2",
                                                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                                                G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &err);
  if (!reply) {
    report(err ? err->message : "udisks2 no contesta");
    if (err) g_error_free(err);
    g_object_unref(bus);
    return;
  }
  GVariant* objects = g_variant_get_child_value(reply, 0);
  // Drives that are removable USB drives.
  std::vector<std::string> usb_drives;
  {
    // The drives get a pass of their own because a block device names its drive by object path,
    // and the reply may list the block before the drive.
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const char* path;
    GVariant* ifaces;
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      GVariant* drive = g_variant_lookup_value(ifaces, "org.freedesktop.UDisks2.Drive", G_VARIANT_TYPE("a{sv}"));
      if (drive) {
        gboolean removable = FALSE;
        const char* bus_name = "";
        g_variant_lookup(drive, "Removable", "b", &removable);
        g_variant_lookup(drive, "ConnectionBus", "&s", &bus_name);
        if (removable && std::string(bus_name) == "usb") usb_drives.emplace_back(path);
        g_variant_unref(drive);
      }
      g_variant_unref(ifaces);
    }
  }
  std::vector<std::string> to_mount;
  {
    GVariantIter it;
    g_variant_iter_init(&it, objects);
    const char* path;
    GVariant* ifaces;
    while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
      GVariant* block = g_variant_lookup_value(ifaces, "org.freedesktop.UDisks2.Block", G_VARIANT_TYPE("a{sv}"));
      GVariant* fsys = g_variant_lookup_value(ifaces, "org.freedesktop.UDisks2.Filesystem", G_VARIANT_TYPE("a{sv}"));
      if (block && fsys) {
        const char* type = "";
        const char* label = "";
        const char* drive = "/";
        g_variant_lookup(block, "IdType", "&s", &type);
        g_variant_lookup(block, "IdLabel", "&s", &label);
        g_variant_lookup(block, "Drive", "&o", &drive);
        GVariant* mps = g_variant_lookup_value(fsys, "MountPoints", G_VARIANT_TYPE("aay"));
        bool mounted = mps && g_variant_n_children(mps) > 0;
        if (mps) g_variant_unref(mps);
        std::string t = type;
        bool fat = t == "vfat" || t == "msdos" || t == "exfat";
        bool usb = std::find(usb_drives.begin(), usb_drives.end(), std::string(drive)) != usb_drives.end();
        // The label points into `block`, so this test has to come before the unrefs below; the
        // path is copied.
        if (fat && usb && !mounted && is_bootsel_label(label)) to_mount.emplace_back(path);
      }
      if (block) g_variant_unref(block);
      if (fsys) g_variant_unref(fsys);
      g_variant_unref(ifaces);
    }
  }
  g_variant_unref(objects);
  g_variant_unref(reply);
  for (const auto& path : to_mount) {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.UDisks2", path.c_str(),
                                              "org.freedesktop.UDisks2.Filesystem", "Mount",
                                              g_variant_new("(a{sv})", &opts), G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (r) {
      g_variant_unref(r);
    } else {
      report(err ? err->message : "montaje rechazado");
      // GLib wants the error pointer null at each call, so it is cleared before the next path; one
      // refused drive does not stop the others.
      if (err) g_clear_error(&err);
    }
  }
  g_object_unref(bus);
}

std::vector<PortListing> port_listings(const std::vector<ListedPort>& listed) {
  std::vector<PortListing> out;
  for (const auto& p : listed) out.push_back({p.name, p.usb, p.vid.value_or(0), p.pid.value_or(0)});
  return out;
}

std::optional<FirmwareTarget> pick_listed_device(const nlohmann::json& list, const std::string& port) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    const bool chosen = port.empty() ? e.value("active", false) == true : listed_text(e, "port") == port;
    // An entry without a port or serial cannot be addressed by send_to, so it is passed over even
    // when chosen and the search goes on; the first complete match wins.
    if (!chosen || listed_text(e, "port").empty() || listed_text(e, "serial").empty()) continue;
    return FirmwareTarget{listed_text(e, "port"), listed_text(e, "serial"), listed_text(e, "device")};
  }
  return std::nullopt;
}

std::vector<FirmwareTarget> listed_devices(const nlohmann::json& list) {
  std::vector<FirmwareTarget> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // Unlike in pick_listed_device, an entry with an empty serial is kept; the port alone is
    // required.
    if (!e.is_object() || listed_text(e, "port").empty()) continue;
    out.push_back({listed_text(e, "port"), listed_text(e, "serial"), listed_text(e, "device"), listed_text(e, "fw")});
  }
  return out;
}

FirmwareSystem linux_firmware_system(std::shared_ptr<WebClient> http, std::shared_ptr<SerialService> link,
                                     std::shared_ptr<SerialSystem> serial) {
  FirmwareSystem s;
  s.http = std::move(http);
  // The lambdas capture the shared pointers by value, which keeps the link alive as long as a copy
  // of the system exists.
  s.find_device = [link](const std::string& port) { return pick_listed_device(link->list_devices(), port); };
  s.send_to = [link](const FirmwareTarget& t, const std::string& cmd) { return link->send_to(t.port, t.serial, cmd); };
  s.find_bootsel_drives = [] { return find_bootsel_drives(); };
  s.list_devices = [link] { return listed_devices(link->list_devices()); };
  // Copies of the system share one mounter, and with it the flag that limits the error line to
  // once.
  auto mounter = std::make_shared<UdisksMounter>();
  s.mount_bootsel_drive = [mounter] { (*mounter)(); };
  s.copy_file = [](const fs::path& a, const fs::path& b) { return copy_to_drive(a, b); };
  s.list_ports = [serial]() -> std::optional<std::vector<PortListing>> {
    auto listed = serial->list_ports();
    // A failed listing gives nullopt, distinct from an empty vector, which means no ports.
    if (!listed) return std::nullopt;
    return port_listings(listed.value());
  };
  s.open_bootloader = [serial](const std::string& port, std::string& error) {
    return open_bootloader_port(*serial, port, error);
  };
  s.download_dir = [](std::string& error) { return firmware_download_dir(error); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.log = [](const std::string& line) { append_log(line); };
  return s;
}

}  // namespace teko
