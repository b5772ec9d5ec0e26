/*
 * Turns a plugin archive into a folder tree on disk and tidies up the folders an installation
 * works with. extract_package takes each entry name through safe_entry_path, makes its parent
 * folders with make_dirs and streams the bytes under a limit per entry and one for the whole
 * package; plugin_root then picks the folder to read the manifest from. Functions that can fail
 * answer an optional text, where no value means success. The two staged folder names are the
 * record of how far an installation got: settle_interrupted_installs reads them back from the
 * disk, so it has to run before the plugins folder is scanned.
 */
#include "src/plugins/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/plugins/manifiesto.hpp"
#include "src/plugins/registry.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {

const std::string kTooLarge = "el paquete es demasiado grande";

// The program's own text for a failure of the archive reader; the reader's English text goes to `detail`.
std::string zip_failure(int code, const std::string& library_text, std::string* detail) {
  // Filled before the code is looked at, so the caller can log the library's text even when the
  // code has a sentence of its own below.
  if (detail) *detail = library_text;
  switch (code) {
    case ZIP_ER_NOZIP: return "no es un archivo ZIP";
    case ZIP_ER_NOENT: return "no se encuentra el archivo";
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK: return "no se puede leer el archivo";
    case ZIP_ER_MEMORY: return "no hay memoria suficiente";
    case ZIP_ER_COMPNOTSUPP: return "usa una compresión que no se puede leer";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "está cifrado";
    default: return "el archivo ZIP está dañado";
  }
}

// For a failed zip_open, which leaves a bare code and no archive to ask. The text is copied into a
// string before zip_error_fini releases the error it belongs to.
std::string zip_code_failure(int code, std::string* detail) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return zip_failure(code, text, detail);
}

// Reads the error kept in the archive handle, so it must be called before that handle is
// discarded.
std::string archive_failure(zip_t* za, std::string* detail) {
  return zip_failure(zip_error_code_zip(zip_get_error(za)), zip_strerror(za), detail);
}

// Failures while inflating are kept in the entry's own handle, not in the archive's.
std::string entry_failure(zip_file_t* zf, std::string* detail) {
  return zip_failure(zip_error_code_zip(zip_file_get_error(zf)), zip_file_strerror(zf), detail);
}

// "plugin.json" at the top of the archive or in a top-level folder: where the plugin's root may be.
bool manifest_entry(const fs::path& rel) {
  // Counts path components: "plugin.json" has one and "foo/plugin.json" two, so both match;
  // "a/b/plugin.json" has three and is an ordinary file.
  return rel.filename() == "plugin.json" && std::distance(rel.begin(), rel.end()) <= 2;
}

// Creates every folder of `rel` below `root`, refusing anything in the way that is not a plain folder.
std::optional<std::string> make_dirs(const fs::path& root, const fs::path& rel) {
  // An empty `rel`, the parent of a file at the top of the archive, makes nothing and succeeds.
  // `root` itself is not created here, so it must exist.
  fs::path p = root;
  for (const auto& part : rel) {
    p /= part;
    struct stat st;
    // lstat does not follow links, so a link to a folder is refused like a file would be.
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return p.filename().string() + ": no es una carpeta";
      continue;
    }
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

// Compares whole components, so "/tmp/ab" is not under "/tmp/a" although the text begins alike. A
// root written with a final slash ends in an empty component, which the second condition accepts.
bool under(const fs::path& root, const fs::path& target) {
  auto r = root.lexically_normal();
  auto t = target.lexically_normal();
  auto [ri, ti] = std::mismatch(r.begin(), r.end(), t.begin(), t.end());
  return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

}  // namespace

// Built once, on the first call. The installer compares extract_package's answer with this text to
// recognise the case, so both must come from here.
const std::string& manifest_too_large() {
  static const std::string text = fmt_manifest_error({ErrorManifiesto::Kind::TooLarge, ""});
  return text;
}

namespace {

// An array rather than a pointer: remove_stale_temp_folders takes sizeof minus the final NUL, 12,
// as the length to cut off.
const char kTempPrefix[] = "dalu-plugin-";

// Creation and clean-up both ask here, so folders are looked for where they are made as long as
// TMPDIR stays the same. An empty TMPDIR counts as unset.
fs::path temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? fs::path(base) : fs::path("/tmp");
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to someone else. Zero and negative numbers are excluded because kill would address
// process groups with them.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

TempFolder::TempFolder() {
  std::string tmpl = (temp_base() / kTempPrefix).string() + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp writes the chosen letters over the X's, so it needs a writable buffer with its own
  // final NUL.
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
  // The path is empty when the constructor failed, and then there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int remove_stale_temp_folders() {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_base(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st;
    // Only real folders of the current user qualify; lstat keeps a link with a matching name from
    // being taken for its target.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const std::string rest = name.substr(sizeof(kTempPrefix) - 1);
    const auto dash = rest.find('-');
    bool stale;
    // For "dalu-plugin-1234-AbCdEf" the rest is "1234-AbCdEf": the first dash and the first
    // non-digit are both at 4, which gives process 1234. "AbCdEf" has no dash and falls to the age
    // rule.
    if (dash != std::string::npos && dash > 0 && rest.find_first_not_of("0123456789") == dash) {
      // "<pid>-XXXXXX": stale once its process is gone (a live one may be installing right now).
      pid_t pid = static_cast<pid_t>(std::strtol(rest.substr(0, dash).c_str(), nullptr, 10));
      // The current process's own number counts as stale, as a leftover of an earlier process that
      // had it. This must therefore run while the process holds no TempFolder.
      stale = pid == ::getpid() || !process_alive(pid);
    } else {
      // The older name tells no process: only one nobody has touched for an hour.
      stale = std::time(nullptr) - st.st_mtime > 3600;
    }
    if (!stale) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
}

// Both names lie beside the plugin's folder, so moving between them is a rename within one
// directory. The dot and the suffix are what settle_interrupted_installs strips to get the id
// back: ".abc.nuevo" gives "abc".
fs::path staged_new_folder(const fs::path& plugins, const std::string& id) { return plugins / ("." + id + ".nuevo"); }
fs::path staged_old_folder(const fs::path& plugins, const std::string& id) { return plugins / ("." + id + ".viejo"); }

void settle_interrupted_installs(const fs::path& plugins, const std::function<void(const std::string&)>& log) {
  // The ids are gathered first and the folders changed afterwards, since a directory walk need not
  // show consistently what is renamed or removed during it.
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(plugins, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string suffix : {".nuevo", ".viejo"}) {
      // The length test leaves room for at least one character of id between the dot and the
      // suffix.
      if (name.size() > suffix.size() + 1 && name[0] == '.' && name.ends_with(suffix)) {
        std::string id = name.substr(1, name.size() - 1 - suffix.size());
        if (validate_plugin_id(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
  }
  auto present = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  for (const auto& id : ids) {
    const fs::path dest = plugins / id;
    const fs::path fresh = staged_new_folder(plugins, id);
    const fs::path old = staged_old_folder(plugins, id);
    // Only a missing plugin with its old version set aside needs a repair. With the plugin in
    // place, or with no old version, a staged new folder is an installation that never reached its
    // end and is dropped.
    if (!present(dest) && present(old)) {
      // Killed between moving the old version aside and moving the new one in. The new one was complete
      // before the old one moved; it still has to be the plugin it claims to be.
      bool complete = false;
      if (present(fresh)) {
        auto m = read_plugin_manifest(fresh);
        // The manifest has to read well and carry the id of the folder name; otherwise the old
        // version is the one moved back.
        complete = std::holds_alternative<Manifiesto>(m) && std::get<Manifiesto>(m).id == id;
      }
      std::error_code mv;
      fs::rename(complete ? fresh : old, dest, mv);
      if (mv)
        log("[plugins] «" + id + "»: no se pudo reparar una instalación interrumpida: " + mv.message());
      else
        log("[plugins] «" + id + "»: " +
            (complete ? "se completó una instalación interrumpida" : "se recuperó la versión anterior a una instalación interrumpida"));
    }
    std::error_code rm;
    fs::remove_all(fresh, rm);
    fs::remove_all(old, rm);
  }
}

// Both slashes separate components, whatever the system: "a\b/./c" becomes a/b/c. A ".." refuses
// the whole name instead of being resolved.
std::optional<fs::path> safe_entry_path(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;  // root or UNC
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  // The bound is inclusive because a name ending in a separator leaves start equal to the size;
  // substr then gives an empty part, which is skipped.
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

// Stops at the first failure and leaves what was already written in `dest`; the caller owns that
// folder and removes it. `dest` must exist.
std::optional<std::string> extract_package(const fs::path& archive, const fs::path& dest, std::string* detail) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code),
                                                     zip_discard);
  if (!za) return zip_code_failure(code, detail);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return archive_failure(za.get(), detail);
  if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) return kTooLarge;
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag asks for the name's bytes as stored, without conversion. The name may only be
    // read when its valid bit is set.
    if (zip_stat_index(za.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return archive_failure(za.get(), detail);
    std::string name = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // Unix archives keep the file mode in the upper 16 bits: 0x81A40000 gives 0100644, a regular
      // file. A type of zero says nothing and is taken as a file.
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
    // A manifest is read whole later: one past its bound is refused here, before more of it is inflated.
    const std::uint64_t entry_limit = manifest_entry(*rel) ? kMaxManifestBytes : kMaxPackageBytes;
    const std::string& entry_too_large = manifest_entry(*rel) ? manifest_too_large() : kTooLarge;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > entry_limit) return entry_too_large;
    // What is left of the package's allowance: with 200 MiB written, an entry declaring 60 MiB
    // exceeds the remaining 56. The min keeps the unsigned subtraction from wrapping.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPackageBytes - std::min(total, kMaxPackageBytes)) return kTooLarge;
    if (auto e = make_dirs(dest, rel->parent_path())) return e;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za.get(), i, 0), zip_fclose);
    if (!zf) return archive_failure(za.get(), detail);
    // O_NOFOLLOW refuses a link as the last component; make_dirs has checked the ones before it. A
    // second entry with the same path overwrites the first.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return rel->string() + ": " + std::strerror(errno);
    std::optional<std::string> failure;
    std::uint64_t entry_bytes = 0;
    while (true) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) {
        failure = entry_failure(zf.get(), detail);
        break;
      }
      if (n == 0) break;
      // Counted again from the real bytes, since the declared size may be absent or too small. The
      // limits are tested before the chunk is written.
      total += static_cast<std::uint64_t>(n);
      entry_bytes += static_cast<std::uint64_t>(n);
      if (entry_bytes > entry_limit) {
        failure = entry_too_large;
        break;
      }
      if (total > kMaxPackageBytes) {
        failure = kTooLarge;
        break;
      }
      // write may take only part of the chunk, so it goes on from `off`; an interrupted call is
      // simply repeated.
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
    // Failures inside the loop break rather than return, so the descriptor is closed on every
    // path. A late write error can show up only here; an earlier failure keeps its own text.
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
  // With two or more sub-folders no choice is made; `dir` goes back and reading the manifest there
  // reports what is missing.
  if (subs.size() == 1 && fs::is_regular_file(subs[0] / "plugin.json", ec)) return subs[0];
  return dir;
}

std::optional<std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec.message();
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) return ec.message();
    // Asks about the entry itself, so a link is seen as a link and skipped before the folder test
    // could follow it.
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
  // A failed open or increment leaves the iterator at the end, so the loop stops without seeing
  // the error; it is picked up here.
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace teko
