#include "core/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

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

// The file's bytes, or why they could not be read (FileNotFound or the system's error text).
std::variant<std::string, FileNotFound, std::string> read_bytes(const fs::path& path) {
  using R = std::variant<std::string, FileNotFound, std::string>;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return R(std::in_place_index<1>);
    int err = errno;
    return R(std::in_place_index<2>, std::strerror(err ? err : EIO));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return R(std::in_place_index<2>, std::strerror(EIO));
  return R(std::in_place_index<0>, std::move(text));
}

// A document is an object the JSON library can hold; anything else is a damaged file.
ReadResult parse_document(const std::string& text) {
  auto parsed = parse_json_bounded(text);
  if (auto* err = std::get_if<std::string>(&parsed)) return "está corrupto (" + *err + ")";
  auto& doc = std::get<Json>(parsed);
  if (!doc.is_object()) return std::string("está corrupto (no es un objeto JSON)");
  return std::move(doc);
}

}  // namespace

ReadResult read_config_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (bytes.index() == 1) return FileNotFound{};
  if (bytes.index() == 2) return std::get<2>(bytes);
  return parse_document(std::get<0>(bytes));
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

// Keeps the damaged main file's bytes in the "json.corrupto" sibling (0600, written atomically), unless that
// copy already holds them. Sets `made` when it wrote the copy now. Empty on success, else the error text.
std::string set_aside_damaged(const fs::path& main, const std::string& bytes, bool& made) {
  static std::mutex m;  // readers load without config_lock
  std::lock_guard lock(m);
  made = false;
  const fs::path kept = config_sibling(main, "json.corrupto");
  auto old = read_bytes(kept);
  if (old.index() == 0 && std::get<0>(old) == bytes) return {};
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

// config_load, also telling what the main file was, so that an update need not read it twice.
ConfigDocument load_classified(MainFile* state) {
  auto path = config_path();
  if (!path) {
    std::cerr << "[config] sin APPDATA: se usan los valores por defecto\n";
    if (state) *state = MainFile::Missing;
    return default_config();
  }
  auto bytes = read_bytes(*path);
  ReadResult main = bytes.index() == 1   ? ReadResult(FileNotFound{})
                    : bytes.index() == 2 ? ReadResult(std::get<2>(bytes))
                                         : parse_document(std::get<0>(bytes));
  if (state) *state = classify(main);
  if (auto* v = std::get_if<Json>(&main)) return merge_json(default_config(), *v);
  if (std::holds_alternative<FileNotFound>(main)) return default_config();
  const auto& err = std::get<std::string>(main);
  // Where the damaged bytes are kept (a file that could not be read has none to keep).
  std::string kept;
  bool made = false;
  if (bytes.index() == 0) {
    const auto copy = config_sibling(*path, "json.corrupto");
    auto e = set_aside_damaged(*path, std::get<0>(bytes), made);
    kept = e.empty() ? " (copia dañada en " + copy.string() + ")" : " (no se pudo guardar la copia dañada: " + e + ")";
  }
  auto prev = read_config_file(config_sibling(*path, "json.prev"));
  if (auto* v = std::get_if<Json>(&prev)) {
    tell_damage("[config] " + path->string() + " " + err + ": se usa la copia anterior" + kept, made);
    return merge_json(default_config(), *v);
  }
  tell_damage("[config] " + path->string() + " " + err + " y no hay copia anterior: se usan los valores por defecto" +
                  kept,
              made);
  return default_config();
}

// Puts the current main file at `to`, leaving the main file in place: a hard link when the file system
// has them (the old file then lives on under both names until the rename replaces the main one), else a copy.
// The new copy is made beside the old one and renamed over it, so a failure keeps the old copy.
std::string keep_copy(const fs::path& from, const fs::path& to) {
  fs::path fresh = to;
  fresh += ".nuevo";
  std::error_code ec;
  fs::remove(fresh, ec);
  ec.clear();
  fs::create_hard_link(from, fresh, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(from, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(fresh, ignored);
      return "no se pudo copiar " + from.string() + " a " + to.string() + ": " + ec.message();
    }
  }
  // A link shares the old file's mode, a copy takes it: either way the copy is the user's alone.
  if (::chmod(fresh.c_str(), 0600) != 0) {
    std::string e = "no se pudo proteger " + to.string() + ": " + std::strerror(errno);
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return e;
  }
  fs::rename(fresh, to, ec);
  std::error_code ignored;
  fs::remove(fresh, ignored);  // left when both names were already the same file
  if (ec) return "no se pudo guardar " + to.string() + ": " + ec.message();
  return {};
}

std::string save_classified(const ConfigDocument& doc, std::optional<MainFile> known) {
  auto path = config_path();
  if (!path) return "sin APPDATA";
  if (!ensure_data_dir(path->parent_path())) return "no se pudo crear la carpeta " + path->parent_path().string();
  const auto text = config_serialize(doc);
  return write_file_atomic(*path, config_sibling(*path, "json.tmp"), text, [&]() -> std::string {
    MainFile state = known ? *known : probe_main_file(*path);
    if (state == MainFile::Missing) return {};
    return keep_copy(*path, config_sibling(*path, state == MainFile::Parses ? "json.prev" : "json.corrupto"));
  });
}

}  // namespace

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

Json config_get() { return config_load(); }

std::variant<Json, std::string> config_set(const Json& patch) {
  auto r = config_update_checked(patch);
  if (!r.error.empty()) return "no se pudo guardar la configuración: " + r.error;
  return std::move(r.document);
}

}  // namespace teko
