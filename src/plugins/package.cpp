#include "src/plugins/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace teko {

namespace fs = std::filesystem;

namespace {

const std::string kTooLarge = "el paquete es demasiado grande";

std::string zip_code_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Creates every folder of `rel` below `root`, refusing anything in the way that is not a plain folder.
std::optional<std::string> make_dirs(const fs::path& root, const fs::path& rel) {
  fs::path p = root;
  for (const auto& part : rel) {
    p /= part;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return p.filename().string() + ": no es una carpeta";
      continue;
    }
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

bool under(const fs::path& root, const fs::path& target) {
  auto r = root.lexically_normal();
  auto t = target.lexically_normal();
  auto [ri, ti] = std::mismatch(r.begin(), r.end(), t.begin(), t.end());
  return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

}  // namespace

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dalu-plugin-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    error_ = std::strerror(errno);
    return;
  }
  path_ = buf.data();
  ::chmod(path_.c_str(), 0700);
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<fs::path> safe_entry_path(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;  // root or UNC
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
    start = end + 1;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

std::optional<std::string> extract_package(const fs::path& archive, const fs::path& dest) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code),
                                                     zip_discard);
  if (!za) return zip_code_text(code);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return std::string(zip_strerror(za.get()));
  if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) return kTooLarge;
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return std::string(zip_strerror(za.get()));
    std::string name = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const unsigned type = (attr >> 16) & S_IFMT;
      if (type == S_IFDIR) is_dir = true;
      else if (type != 0 && type != S_IFREG) continue;  // links, devices, pipes: never made
    }
    auto rel = safe_entry_path(name);
    if (!rel) continue;
    const fs::path target = dest / *rel;
    if (!under(dest, target)) continue;
    if (is_dir) {
      if (auto e = make_dirs(dest, *rel)) return e;
      continue;
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPackageBytes - std::min(total, kMaxPackageBytes)) return kTooLarge;
    if (auto e = make_dirs(dest, rel->parent_path())) return e;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za.get(), i, 0), zip_fclose);
    if (!zf) return std::string(zip_strerror(za.get()));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return rel->string() + ": " + std::strerror(errno);
    std::optional<std::string> failure;
    while (true) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) {
        failure = std::string(zip_file_strerror(zf.get()));
        break;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > kMaxPackageBytes) {
        failure = kTooLarge;
        break;
      }
      for (zip_int64_t off = 0; off < n && !failure;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          failure = rel->string() + ": " + std::strerror(errno);
        } else {
          off += w;
        }
      }
      if (failure) break;
    }
    if (::close(fd) != 0 && !failure) failure = rel->string() + ": " + std::strerror(errno);
    if (failure) return failure;
  }
  return std::nullopt;
}

fs::path plugin_root(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "plugin.json", ec)) return dir;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) subs.push_back(it->path());
  if (ec) return dir;
  if (subs.size() == 1 && fs::is_regular_file(subs[0] / "plugin.json", ec)) return subs[0];
  return dir;
}

std::optional<std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec.message();
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) return ec.message();
    auto status = it->symlink_status(ec);
    if (ec) return ec.message();
    if (fs::is_symlink(status)) continue;
    const fs::path dst = to / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto e = copy_dir_recursive(it->path(), dst)) return e;
    } else {
      fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec.message();
    }
  }
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace teko
