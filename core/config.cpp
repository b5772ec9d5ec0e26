#include "core/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "core/data_dir.hpp"
#include "core/json_bounded.hpp"
#include "core/log.hpp"

namespace teko {

namespace fs = std::filesystem;

std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> config_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "dalu-config.json";
}

fs::path config_sibling(const fs::path& main, const char* ext) {
  fs::path p = main;
  p.replace_extension(std::string(".") + ext);
  return p;
}

namespace {

// The file's bytes, or why they could not be read (FileNotFound or the reason). Only a regular file of at most
// kConfigMaxBytes is read; `irregular` tells a folder, FIFO, device or oversized file, which is set aside.
// `too_large` tells a regular file past kConfigMaxBytes.
std::variant<std::string, FileNotFound, std::string> read_bytes(const fs::path& path, bool* irregular = nullptr, bool* too_large = nullptr) {
  using R = std::variant<std::string, FileNotFound, std::string>;
  auto r = read_regular_file(path, kConfigMaxBytes);
  if (irregular)
    *irregular = r.status == FileBytes::Status::NotRegular || r.status == FileBytes::Status::TooLarge;
  if (too_large) *too_large = r.status == FileBytes::Status::TooLarge;
  switch (r.status) {
    case FileBytes::Status::Read: return R(std::in_place_index<0>, std::move(r.bytes));
    case FileBytes::Status::NotFound: return R(std::in_place_index<1>);
    default: return R(std::in_place_index<2>, std::move(r.error));
  }
}

// A document is an object the JSON library can hold; anything else is a damaged file. A crash while the file was
// being written can leave it longer than what reached the disk, the rest read as NUL bytes (some file systems
// grow the size first): a whole document followed by nothing but NUL bytes and white space is that document, and
// `padding` tells how many bytes followed it from the first NUL on. A NUL anywhere else, or anything but white
// space after one, is damage like any other.
// A part nested past kJsonMaxDepth costs only the list entry (or the setting) holding it: `pruned`, when given,
// names each one left out.
ReadResult parse_document(std::string_view text, std::size_t* padding, std::vector<std::string>* pruned = nullptr) {
  if (padding) *padding = 0;
  std::size_t tail = 0;
  if (auto nul = text.find('\0'); nul != std::string_view::npos &&
                                   text.find_first_not_of(std::string_view("\0 \t\n\r", 5), nul) == std::string_view::npos) {
    tail = text.size() - nul;
    text = text.substr(0, nul);
  }
  auto parsed = parse_json_pruning(text, pruned);
  if (auto* err = std::get_if<std::string>(&parsed)) return "está corrupto (" + *err + ")";
  auto& doc = std::get<Json>(parsed);
  if (!doc.is_object()) return std::string("está corrupto (no es un objeto JSON)");
  if (padding) *padding = tail;
  return std::move(doc);
}

// Tells the log that a document was read out of a file padded as above (loads read a file once until it changes).
void tell_padding(const fs::path& path, std::size_t padding) {
  if (padding == 0) return;
  append_log("[config] " + path.string() + " tenía " + std::to_string(padding) +
             " bytes nulos tras el documento (restos de una escritura cortada): se usa el documento");
}

}  // namespace

ReadResult read_config_file(const fs::path& path, std::size_t* padding) {
  if (padding) *padding = 0;
  auto bytes = read_bytes(path);
  if (bytes.index() == 1) return FileNotFound{};
  if (bytes.index() == 2) return std::get<2>(bytes);
  return parse_document(std::get<0>(bytes), padding);
}

ConfigDocument default_config() {
  return Json{
      {"autoProfile", {{"enabled", false}, {"rules", Json::array()}, {"fallback", nullptr}}},
      {"profileVariants", Json::array()},
      {"macros", Json::array()},
      {"macrosOnDevice", nullptr},
      {"plugins", Json::object()},
      {"wheelDial", {{"invert", true}, {"offsetDeg", 62u}, {"marker", "dot"}}},
      {"deviceMirror", nullptr},
      {"demoJuegos", true},
      {"rodaje",
       {{"activo", false},
        {"estado", "apagado"},
        {"hash", nullptr},
        {"ts", nullptr},
        {"ui", {{"verEtiqueta", true}, {"verPildora", true}}}}},
      {"deviceMirrors", Json::object()},
      {"grabadora",
       {{"atajo", nullptr}, {"cuentaAtras", 0u}, {"teclaParada", nullptr}, {"macroAtajo", nullptr}, {"ultima", nullptr}}},
  };
}

namespace {

Json merge_bounded(const Json& base, const Json& patch) {
  Json result = base.is_object() ? base : Json::object();
  if (!patch.is_object()) return result;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (v.is_object() && key != "deviceMirror" && key != "deviceMirrors") {
      auto found = result.find(key);
      result[key] = merge_bounded(found != result.end() ? *found : Json::object(), v);
    } else {
      result[key] = v;
    }
  }
  return result;
}

}  // namespace

Json merge_json(const Json& base, const Json& patch) {
  // The recursion follows the patch's objects: a patch nested beyond the limit is not merged.
  if (json_deeper_than(patch, kJsonMaxDepth)) return base.is_object() ? base : Json::object();
  return merge_bounded(base, patch);
}

namespace {

// What a save must do with the current main file before replacing it.
enum class MainFile { Missing, Parses, Damaged };

MainFile classify(const ReadResult& r) {
  if (std::holds_alternative<FileNotFound>(r)) return MainFile::Missing;
  return std::holds_alternative<Json>(r) ? MainFile::Parses : MainFile::Damaged;
}

// Classifies the main file by the same rules as loading it.
MainFile probe_main_file(const fs::path& path) { return classify(read_config_file(path)); }

// Moves what stands at the main file's place (a folder, a FIFO, a device or a file too large to read) out of
// the way, so that the defaults can be saved there: to the "json.corrupto" sibling when that name is free.
std::string move_aside(const fs::path& main, bool& moved) {
  return move_to_free_name(main, config_sibling(main, "json.corrupto"), moved);
}

// A folder where a copy is about to be renamed would make every save fail: it is moved to a free name first.
void clear_place(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  bool moved = false;
  auto where = move_to_free_name(p, p, moved);
  append_log("[config] " + p.string() + " era una carpeta" +
             (moved ? ": apartada en " + where : ": no se pudo apartar (" + where + ")"));
}

// Keeps the damaged main file's bytes in the "json.corrupto" sibling (0600, written atomically), unless that
// copy already holds them. Sets `made` when it wrote the copy now. Empty on success, else the error text.
std::string set_aside_damaged(const fs::path& main, const std::string& bytes, bool& made) {
  static std::mutex m;  // readers load without config_lock
  std::lock_guard lock(m);
  made = false;
  const fs::path kept = config_sibling(main, "json.corrupto");
  auto old = read_bytes(kept);
  if (old.index() == 0 && std::get<0>(old) == bytes) return {};
  clear_place(kept);
  auto e = write_file_atomic(kept, config_sibling(main, "json.corrupto.tmp"), bytes);
  made = e.empty();
  return e;
}

// Damage is logged (the log is the tray program's only record) when its copy is made; a message about a
// damage already told goes to the log once per run, to standard error at every load.
void tell_damage(const std::string& message, bool copy_made) {
  static std::mutex m;
  static std::string last_logged;
  {
    std::lock_guard lock(m);
    if (copy_made || message != last_logged) {
      last_logged = message;
      append_log(message);
      return;
    }
  }
  std::cerr << message << "\n";
}

// What the main file and its previous copy were when the document was last read: a file replaced (saves rename
// over it), rewritten or touched reads anew.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& p) {
  struct stat st {};
  FileStamp s;
  if (::stat(p.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// The last document read, so that the file is read and parsed once and not at every access.
struct LoadCache {
  std::mutex m;
  bool valid = false;
  fs::path path;
  FileStamp main, prev;
  ConfigDocument document;
  MainFile state = MainFile::Missing;
  std::string notice;  // damage the page has not been told of yet
  // The document as the file held it when last read or saved (before the keyboard in use was put at top level),
  // and when the file was last found changed by another program.
  ConfigDocument as_file;
  std::deque<std::chrono::steady_clock::time_point> outside_changes;
  bool outside_told = false;
};

// Another program that keeps changing the file (a sync tool putting an older copy back) is told once per run (per
// data folder) when it changed it this many times within this while.
constexpr std::size_t kOutsideChangesTold = 3;
constexpr auto kOutsideChangesWindow = std::chrono::minutes(2);
constexpr const char* kOutsideChangesNotice =
    "Otro programa está cambiando dalu-config.json una y otra vez mientras Teko está abierto (¿una herramienta "
    "de sincronización que pone una copia antigua?). Teko lo vuelve a leer cada vez, así que algún ajuste puede "
    "volver atrás; las macros de cada teclado se toman siempre de su propio almacén.";

LoadCache& load_cache() {
  static LoadCache c;
  return c;
}

struct ReadAdjust {
  std::mutex m;
  ConfigReadAdjust adjust;
};

ReadAdjust& read_adjust() {
  static ReadAdjust a;
  return a;
}

std::optional<ConfigDocument> adjusted(const ConfigDocument& doc) {
  ConfigReadAdjust adjust;
  {
    auto& a = read_adjust();
    std::lock_guard lock(a.m);
    adjust = a.adjust;
  }
  if (!adjust) return std::nullopt;
  return adjust(doc);
}

// A document read with parts left out (parse_document's `pruned`): the file as it was is kept in the "json.corrupto"
// sibling, and the log and the page are told what was left out and where the file went.
void tell_pruned(const fs::path& path, const std::string& bytes, const std::vector<std::string>& pruned, std::string* notice) {
  bool made = false;
  const auto copy = config_sibling(path, "json.corrupto");
  auto e = set_aside_damaged(path, bytes, made);
  std::string what;
  for (const auto& p : pruned) what += (what.empty() ? "" : "; ") + p;
  const std::string levels = std::to_string(kJsonMaxDepth);
  tell_damage("[config] " + path.string() + " tenía partes anidadas a más de " + levels + " niveles, que se dejan fuera: " + what +
                  (e.empty() ? " (el archivo tal como estaba, en " + copy.string() + ")" : " (no se pudo guardar una copia: " + e + ")"),
              made);
  if (!notice) return;
  *notice = std::string(pruned.size() == 1 ? "Una parte" : std::to_string(pruned.size()) + " partes") +
            " de la configuración estaba" + (pruned.size() == 1 ? "" : "n") + " anidada" + (pruned.size() == 1 ? "" : "s") +
            " a más de " + levels + " niveles y se ha" + (pruned.size() == 1 ? "" : "n") + " dejado fuera: " + what + ". " +
            (e.empty() ? "El archivo tal como estaba se ha guardado en " + copy.string() + "."
                       : "No se pudo guardar una copia del archivo tal como estaba: " + e + ".");
}

// The parts of a document one of which can be left out alone: each element of an array that is not inside another
// array (a list's entry), and each value that is not inside an array. Each with where it is and its size written.
struct Part {
  Json* parent;
  std::string key;         // in an object
  std::size_t index = 0;   // in an array
  std::string place;       // "macros › 1 («Grande»)"
  std::size_t bytes = 0;
};

std::string short_name(const std::string& name) {
  constexpr std::size_t kShown = 40;
  if (name.size() <= kShown) return name;
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;  // not inside a character
  return name.substr(0, end) + "…";
}

std::vector<Part> parts_of(Json& root) {
  std::vector<Part> out;
  struct Todo {
    Json* value;
    std::string place;
  };
  std::vector<Todo> todo{{&root, ""}};
  auto size_of = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace).size(); };
  while (!todo.empty()) {
    Todo t = std::move(todo.back());
    todo.pop_back();
    const std::string prefix = t.place.empty() ? "" : t.place + " › ";
    if (t.value->is_object()) {
      for (auto it = t.value->begin(); it != t.value->end(); ++it) {
        if (it->is_structured()) todo.push_back({&*it, prefix + it.key()});
        else out.push_back({t.value, it.key(), 0, prefix + it.key(), size_of(*it)});
      }
    } else if (t.value->is_array()) {
      for (std::size_t i = 0; i < t.value->size(); ++i) {
        const auto& v = (*t.value)[i];
        std::string place = prefix + std::to_string(i);
        if (v.is_object())
          if (auto n = v.find("name"); n != v.end() && n->is_string()) place += " («" + short_name(n->get<std::string>()) + "»)";
        out.push_back({t.value, {}, i, std::move(place), size_of(v)});
      }
    }
  }
  return out;
}

// Leaves out of `doc` its largest parts (parts_of), as few as make the document saved over the defaults fit in
// kConfigMaxBytes, and answers where each was; none when it fits already or cannot be made to.
std::optional<std::vector<std::string>> fit_document(Json& doc) {
  std::vector<std::string> left;
  for (int round = 0; round < 8; ++round) {
    const auto size = config_serialize(merge_json(default_config(), doc)).size();
    if (size <= kConfigMaxBytes) return left;
    auto parts = parts_of(doc);
    if (parts.empty()) return std::nullopt;
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.bytes > b.bytes; });
    std::size_t dropped = 0;
    std::vector<const Part*> out;
    for (const auto& p : parts) {
      if (dropped >= size - kConfigMaxBytes) break;
      dropped += p.bytes;
      out.push_back(&p);
    }
    // Marked first, taken out after, so that no index of a part still to mark moves.
    for (const Part* p : out) {
      (p->parent->is_array() ? (*p->parent)[p->index] : (*p->parent)[p->key]) = Json(Json::value_t::discarded);
      left.push_back(p->place);
    }
    for (const Part* p : out) {
      if (p->parent->is_object()) p->parent->erase(p->key);
    }
    std::set<Json*> lists;
    for (const Part* p : out)
      if (p->parent->is_array()) lists.insert(p->parent);
    for (Json* list : lists) std::erase_if(list->get_ref<Json::array_t&>(), [](const Json& x) { return x.is_discarded(); });
  }
  return std::nullopt;
}

// A main file past kConfigMaxBytes and at most kConfigReadMaxBytes that parses: the document without what does not
// fit (fit_document), its file kept in the "json.corrupto" sibling, the log and the page told. None when it could
// not be read or made to fit.
std::optional<ConfigDocument> load_too_large(const fs::path& path, std::string* notice) {
  auto big = read_regular_file(path, kConfigReadMaxBytes);
  if (big.status != FileBytes::Status::Read) return std::nullopt;
  std::size_t padding = 0;
  std::vector<std::string> pruned;
  auto parsed = parse_document(big.bytes, &padding, &pruned);
  auto* doc = std::get_if<Json>(&parsed);
  if (!doc) return std::nullopt;
  auto left = fit_document(*doc);
  if (!left) return std::nullopt;
  for (auto& p : pruned) left->push_back(p + " (anidada a más de " + std::to_string(kJsonMaxDepth) + " niveles)");
  bool made = false;
  const auto copy = config_sibling(path, "json.corrupto");
  auto e = set_aside_damaged(path, big.bytes, made);
  std::string what;
  for (const auto& p : *left) what += (what.empty() ? "" : "; ") + p;
  const std::string mb = std::to_string(kConfigMaxBytes / (1024 * 1024));
  tell_damage("[config] " + path.string() + " ocupa " + std::to_string(big.bytes.size()) + " bytes, más de " + mb + " MB: se deja fuera " + what +
                  (e.empty() ? " (el archivo tal como estaba, en " + copy.string() + ")" : " (no se pudo guardar una copia: " + e + ")"),
              made);
  if (notice) {
    const bool one = left->size() == 1;
    *notice = "La configuración ocupaba más de " + mb + " MB y se ha" + (one ? "" : "n") + " dejado fuera " +
              (one ? "la parte que no cabía" : "las " + std::to_string(left->size()) + " partes que no cabían") + ": " + what + ". " +
              (e.empty() ? "El archivo tal como estaba se ha guardado en " + copy.string() + "."
                         : "No se pudo guardar una copia del archivo tal como estaba: " + e + ".");
  }
  return merge_json(default_config(), *doc);
}

// config_load, also telling what the main file was, so that an update need not read it twice.
ConfigDocument load_uncached(const fs::path& path, MainFile* state, std::string* notice) {
  bool irregular = false;
  bool too_large = false;
  auto bytes = read_bytes(path, &irregular, &too_large);
  if (too_large) {
    if (auto fitted = load_too_large(path, notice)) {
      // The save that follows keeps the file as it was in the "json.corrupto" sibling before writing the document.
      if (state) *state = MainFile::Damaged;
      return std::move(*fitted);
    }
  }
  std::size_t padding = 0;
  std::vector<std::string> pruned;
  ReadResult main = bytes.index() == 1   ? ReadResult(FileNotFound{})
                    : bytes.index() == 2 ? ReadResult(std::get<2>(bytes))
                                         : parse_document(std::get<0>(bytes), &padding, &pruned);
  if (state) *state = classify(main);
  if (auto* v = std::get_if<Json>(&main)) {
    tell_padding(path, padding);
    if (!pruned.empty()) tell_pruned(path, std::get<0>(bytes), pruned, notice);
    return merge_json(default_config(), *v);
  }
  if (std::holds_alternative<FileNotFound>(main)) return default_config();
  const auto& err = std::get<std::string>(main);
  // Where the damaged bytes are kept (a file that could not be read has none to keep).
  std::string kept;
  // The same for the page, in its words.
  std::string where_kept;
  bool made = false;
  if (bytes.index() == 0) {
    const auto copy = config_sibling(path, "json.corrupto");
    auto e = set_aside_damaged(path, std::get<0>(bytes), made);
    kept = e.empty() ? " (copia dañada en " + copy.string() + ")" : " (no se pudo guardar la copia dañada: " + e + ")";
    where_kept = e.empty() ? " El archivo dañado se ha guardado en " + copy.string() + "."
                           : " No se pudo guardar una copia del archivo dañado: " + e + ".";
  } else if (irregular) {
    // Nothing of it is read: it is moved out of the way whole, and the main file counts as missing from now on.
    auto where = move_aside(path, made);
    kept = made ? " (apartado en " + where + ")" : " (no se pudo apartar: " + where + ")";
    where_kept = too_large ? (made ? " El archivo se ha apartado a " + where + "." : " No se pudo apartar el archivo: " + where + ".")
                 : made    ? " Lo que había en su lugar se ha apartado a " + where + "."
                           : " No se pudo apartar lo que había en su lugar: " + where + ".";
    if (made && state) *state = MainFile::Missing;
  }
  // A file too large to read, or whose document does not parse or fit, is told as too large, not as damaged.
  const std::string head = too_large ? "La configuración ocupaba más de " + std::to_string(kConfigMaxBytes / (1024 * 1024)) + " MB y no se ha podido leer"
                                     : "La configuración estaba dañada";
  const std::string damage = "[config] " + path.string() + " " + err;
  const fs::path prev_path = config_sibling(path, "json.prev");
  auto prev = read_config_file(prev_path, &padding);
  if (auto* v = std::get_if<Json>(&prev)) {
    tell_padding(prev_path, padding);
    tell_damage(damage + ": se usa la copia anterior" + kept, made);
    if (notice) *notice = head + ": se ha recuperado la copia anterior." + where_kept;
    return merge_json(default_config(), *v);
  }
  tell_damage(damage + " y no hay copia anterior: se usan los valores por defecto" + kept, made);
  if (notice) *notice = head + (too_large ? ": se ha vuelto a los valores por defecto." : " y se ha vuelto a los valores por defecto.") + where_kept;
  return default_config();
}

ConfigDocument load_classified(MainFile* state) {
  auto path = config_path();
  if (!path) {
    std::cerr << "[config] sin APPDATA: se usan los valores por defecto\n";
    if (state) *state = MainFile::Missing;
    return default_config();
  }
  auto& cache = load_cache();
  std::lock_guard lock(cache.m);
  const fs::path prev_path = config_sibling(*path, "json.prev");
  FileStamp main = stamp_of(*path), prev = stamp_of(prev_path);
  if (cache.valid && cache.path == *path && cache.main == main && cache.prev == prev) {
    if (state) *state = cache.state;
    return cache.document;
  }
  std::string notice;
  MainFile found = MainFile::Missing;
  ConfigDocument doc = load_uncached(*path, &found, &notice);
  if (state) *state = found;
  if (cache.path != *path) {
    cache.outside_changes.clear();
    cache.outside_told = false;
  }
  // Read anew while the program runs: another program changed the file since it was last read or saved here.
  if (cache.valid && cache.path == *path && doc != cache.as_file) {
    const auto now = std::chrono::steady_clock::now();
    auto& seen = cache.outside_changes;
    seen.push_back(now);
    while (now - seen.front() > kOutsideChangesWindow) seen.pop_front();
    if (seen.size() >= kOutsideChangesTold && !cache.outside_told) {
      cache.outside_told = true;
      notice = notice.empty() ? kOutsideChangesNotice : notice + " " + kOutsideChangesNotice;
    }
  }
  cache.as_file = doc;
  if (auto own = adjusted(doc)) doc = std::move(*own);
  cache.valid = true;
  cache.path = *path;
  // Stamped after the read: a main file set aside now reads as missing next time.
  cache.main = stamp_of(*path);
  cache.prev = stamp_of(prev_path);
  cache.document = doc;
  cache.state = found;
  if (!notice.empty()) cache.notice = notice;
  return doc;
}

// After a save the cache holds what was written, so the next access does not read it back. The caller holds
// the cache's lock from before the write: a read on another thread meanwhile would take the program's own write
// for another program's change.
void remember_saved(LoadCache& cache, const fs::path& path, const ConfigDocument& doc) {
  cache.valid = true;
  cache.path = path;
  cache.main = stamp_of(path);
  cache.prev = stamp_of(config_sibling(path, "json.prev"));
  cache.document = doc;
  cache.as_file = doc;
  cache.state = MainFile::Parses;
}

// Puts the current main file at `to`, leaving the main file in place: a hard link when the file system
// has them and the main file has no other name (the old file then lives on under both names until the rename
// replaces the main one), else a copy.
// The new copy is made beside the old one and renamed over it, so a failure keeps the old copy.
std::string keep_copy(const fs::path& from, const fs::path& to) {
  fs::path fresh = to;
  fresh += ".nuevo";
  if (auto e = make_private_copy(from, fresh); !e.empty()) return e;
  std::error_code ec;
  clear_place(to);
  fs::rename(fresh, to, ec);
  std::error_code ignored;
  fs::remove(fresh, ignored);  // left when both names were already the same file
  if (ec) return file_failure("no se pudo guardar", to, ec);
  return {};
}

std::string save_classified(const ConfigDocument& doc, std::optional<MainFile> known) {
  auto path = config_path();
  if (!path) return "sin APPDATA";
  if (!ensure_data_dir(path->parent_path())) return "no se pudo crear la carpeta " + path->parent_path().string();
  const auto text = config_serialize(doc);
  // What could not be read back is never written.
  if (text.size() > kConfigMaxBytes)
    return "la configuración ocuparía más de " + std::to_string(kConfigMaxBytes / (1024 * 1024)) + " MB";
  auto& cache = load_cache();
  std::lock_guard lock(cache.m);
  auto error = write_file_atomic(*path, config_sibling(*path, "json.tmp"), text, [&]() -> std::string {
    MainFile state = known ? *known : probe_main_file(*path);
    if (state == MainFile::Missing) return {};
    return keep_copy(*path, config_sibling(*path, state == MainFile::Parses ? "json.prev" : "json.corrupto"));
  });
  if (error.empty()) remember_saved(cache, *path, merge_json(default_config(), doc));
  return error;
}

}  // namespace

void config_tidy_leftovers() {
  auto path = config_path();
  if (!path) return;
  // A temporary file is rewritten by every save: anything else at its place (a folder, a FIFO, a link, a
  // device) would make every save fail, so it is moved to a free name beside it. A file left by a save that
  // was cut short is simply written over.
  for (const char* ext : {"json.tmp", "json.corrupto.tmp"}) set_aside_odd_temporary(config_sibling(*path, ext), "[config]");
}

void config_set_read_adjust(ConfigReadAdjust adjust) {
  auto& a = read_adjust();
  std::lock_guard lock(a.m);
  a.adjust = std::move(adjust);
}

ConfigDocument config_load() { return load_classified(nullptr); }

std::string config_serialize(const ConfigDocument& doc) {
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string config_save(const ConfigDocument& doc) { return save_classified(doc, std::nullopt); }

ConfigUpdate config_update_checked(const Json& patch) {
  std::lock_guard lock(config_lock());
  // Writers hold the lock, so the main file cannot change between this load and the save.
  if (json_deeper_than(patch, kJsonMaxDepth)) {
    std::string error = "el cambio está anidado a más de " + std::to_string(kJsonMaxDepth) + " niveles";
    std::cerr << "[config] no se pudo guardar: " << error << "\n";
    return {load_classified(nullptr), error};
  }
  MainFile state = MainFile::Missing;
  ConfigUpdate out{merge_json(load_classified(&state), patch), {}};
  out.error = save_classified(out.document, state);
  if (!out.error.empty()) std::cerr << "[config] no se pudo guardar: " << out.error << "\n";
  return out;
}

ConfigDocument config_update(const Json& patch) { return config_update_checked(patch).document; }

std::string config_take_notice() {
  auto& cache = load_cache();
  std::lock_guard lock(cache.m);
  return std::exchange(cache.notice, {});
}

Json config_get() {
  Json doc = config_load();
  auto notice = config_take_notice();
  if (!notice.empty()) doc[kConfigNoticeKey] = notice;
  return doc;
}

std::variant<Json, std::string> config_set(const Json& patch) {
  // The notice is the program's word to the page, never a setting.
  if (patch.is_object() && patch.contains(kConfigNoticeKey)) {
    Json clean = patch;
    clean.erase(kConfigNoticeKey);
    return config_set(clean);
  }
  auto r = config_update_checked(patch);
  if (!r.error.empty()) return "no se pudo guardar la configuración: " + r.error;
  return std::move(r.document);
}

}  // namespace teko
