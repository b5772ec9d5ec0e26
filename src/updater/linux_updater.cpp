/*
 * Finds, fetches and installs a newer build of the running program. build() comes first: it stores
 * the decoded key, the endpoint list and the running version that check() and download() work
 * from. check() asks the endpoints in order and hands back a version, an address and a signature;
 * download() streams that address into memory and returns the bytes once the signature matches;
 * install_bytes() writes them next to the target and renames them over it. restart() then runs the
 * before-exit hook ahead of the restart callback.
 */
#include "src/updater/linux_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/firmware_release.hpp"
#include "core/log.hpp"
#include "src/firmware/firmware.hpp"
#include "src/updater/minisign.hpp"
#include "core/json_bounded.hpp"
#include "core/os_error_text.hpp"

namespace teko {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string linux_platform_key() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  // On a 64-bit PC this gives "linux-x86_64", the name check() looks up in the manifest.
  return std::string("linux-") + u.machine;
}

// A 10 MiB program allows 52 MiB; a size that could not be read is passed as 0 and still allows 32
// MiB.
std::uint64_t update_download_bound(std::uint64_t running_size) { return 2 * running_size + (32ull << 20); }

std::string test_update_key_from_env() {
  const char* key = std::getenv("TEKO_TEST_UPDATE_KEY");
  if (!key || !*key) return {};
  if (test_origin_from_env().empty()) return {};
  return key;
}

LinuxUpdater::LinuxUpdater(LinuxUpdaterOptions options) : o_(std::move(options)) {
  if (o_.target.empty()) {
    std::error_code ec;
    // The link is read once, here, because after install_bytes() replaces the file Linux reports
    // the old path with " (deleted)" added. A failed read leaves the target empty, which
    // install_bytes() refuses.
    o_.target = fs::read_symlink("/proc/self/exe", ec);
  }
  if (o_.platform_key.empty()) o_.platform_key = linux_platform_key();
}

Result<> LinuxUpdater::build(const UpdaterSettings& settings, const std::string& running_version) {
  if (!o_.http) return Failure{"sin cliente HTTP"};
  // Either key is Base64 around the whole key file, so the decoded text still holds a Base64 line
  // that minisign_verify() decodes in turn.
  std::string key_b64 = o_.test_key.empty() ? settings.public_key : o_.test_key;
  std::string key;
  if (!base64_decode(key_b64, key)) return Failure{"la clave de actualización no es válida"};
  public_key_ = key;
  // Cleared so that a second build() replaces the list instead of adding to it.
  endpoints_.clear();
  for (const auto& e : settings.endpoints) endpoints_.push_back(o_.http->endpoint(e));
  if (endpoints_.empty()) return Failure{"no hay direcciones de actualización"};
  version_ = running_version;
  return {};
}

Result<std::optional<AppUpdateFound>> LinuxUpdater::check() {
  // Each failing endpoint overwrites this text, so the caller sees the reason of the last one
  // tried; the initial text remains when the list is empty.
  std::string last = "no hay direcciones de actualización";
  for (const auto& url : endpoints_) {
    WebRequest req = WebRequest::get(url);
    req.max_body = kUpdateManifestBound;
    auto r = o_.http->fetch(req);
    if (!r.ok()) {
      last = r.error;
      continue;
    }
    if (r.status < 200 || r.status > 299) {
      last = "estado HTTP " + http_status_text(r.status);
      continue;
    }
    auto parsed = parse_json_bounded(r.body);
    if (auto* e = std::get_if<std::string>(&parsed)) {
      append_log("[actualizador] " + url + ": el manifiesto no es JSON (" + *e + ")");
      last = "el manifiesto no es JSON";
      continue;
    }
    Json m = std::move(std::get<Json>(parsed));
    // The type tests come before get<std::string>(), which throws on a value of another type.
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string()) {
      last = "el manifiesto no trae versión";
      continue;
    }
    std::string version = m["version"].get<std::string>();
    // The first readable manifest that is not newer ends the search with success and no value.
    // This precedes the platform lookup, so a missing platform entry matters just when there is
    // something to install.
    if (compare_versions(version, version_) <= 0) return std::optional<AppUpdateFound>();
    auto entry = m.find(o_.platform_key);
    if (entry == m.end() || !entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
        !entry->contains("signature") || !(*entry)["signature"].is_string()) {
      last = "el manifiesto no trae " + o_.platform_key;
      continue;
    }
    return std::optional<AppUpdateFound>(
        AppUpdateFound{version, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>()});
  }
  return Failure{last};
}

Result<std::string> LinuxUpdater::download(const AppUpdateFound& update,
                                           const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk) {
  std::string bytes;
  std::optional<std::uint64_t> length;
  std::string status_error;
  std::error_code ec;
  const auto running_size = fs::file_size(o_.target, ec);
  const std::uint64_t bound = update_download_bound(ec ? 0 : running_size);
  WebStreamHandler h;
  h.on_head = [&](long status, std::optional<std::uint64_t> len) {
    if (status < 200 || status > 299) {
      status_error = "estado HTTP " + http_status_text(status);
      return false;
    }
    // A declared length over the bound ends the transfer before any body is stored. The length may
    // be absent or wrong, so on_chunk also checks the running total.
    if (len && *len > bound) {
      status_error = body_too_large_text(bound);
      return false;
    }
    length = len;
    return true;
  };
  h.on_chunk = [&](std::span<const char> c) {
    if (bytes.size() + c.size() > bound) {
      status_error = body_too_large_text(bound);
      return false;
    }
    bytes.append(c.data(), c.size());
    if (on_chunk) on_chunk(c.size(), length);
    return true;
  };
  // No limit on the whole transfer (a large program on a slow link takes its time); a silent server fails.
  WebRequest req = WebRequest::get(update.url);
  req.stall = o_.download_stall;
  auto r = o_.http->stream(req, h);
  // A callback that returned false left its reason here; it is more precise than the stream's own
  // error and goes first.
  if (!status_error.empty()) return Failure{status_error};
  if (!r.ok()) return Failure{r.error};
  std::string signature;
  // The signature covers the whole program, so nothing is returned before the last byte is in. An
  // empty answer from minisign_verify() means success.
  if (!base64_decode(update.signature, signature) || !minisign_verify(public_key_, signature, bytes).empty())
    return Failure{"la firma no es válida"};
  return bytes;
}

Result<> LinuxUpdater::install_bytes(const std::string& bytes) {
  if (o_.target.empty()) return Failure{"no se encuentra el programa en ejecución"};
  fs::path staged = o_.target;
  staged += ".nuevo";
  ::unlink(staged.c_str());
  // O_EXCL fails on an existing file, hence the unlink of a leftover from an interrupted run. The
  // name sits in the target's own folder, as /opt/teko.nuevo for /opt/teko, which lets the later
  // rename stay on one file system.
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  // The system's words go to the log; the program's to the state.
  auto failed = [&](const char* what, int e) -> Result<> {
    append_log(std::string("[actualizador] ") + what + " (" + staged.string() + "): " + std::strerror(e));
    return Failure{std::string(what) + ": " + os_error_text(e)};
  };
  if (fd < 0) return failed("no se pudo preparar la actualización", errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink can change it; a write of zero bytes sets none and
      // is reported as a full disk.
      int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(staged.c_str());
      return failed("no se pudo escribir la actualización", e);
    }
    off += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the program's name on
  // unwritten content.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(staged.c_str());
    return failed("no se pudo escribir la actualización", e);
  }
  // Writing into a running executable fails with ETXTBSY; the rename swaps the directory entry and
  // the running process keeps its old file.
  if (::rename(staged.c_str(), o_.target.c_str()) != 0) {  // atomic on the same file system
    int e = errno;
    ::unlink(staged.c_str());
    return failed("no se pudo sustituir el programa", e);
  }
  return {};
}

Result<> LinuxUpdater::install(const std::string& new_program) {
  std::ifstream in(new_program, std::ios::binary);
  if (!in) return Failure{"no se pudo leer la actualización"};
  std::ostringstream ss;
  ss << in.rdbuf();
  return install_bytes(ss.str());
}

void LinuxUpdater::restart() {
  run_before_exit();
  if (o_.restart) o_.restart();
}

}  // namespace teko
