#include "core/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "core/data_dir.hpp"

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

ReadResult read_config_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return FileNotFound{};
    int err = errno;
    return std::string(std::strerror(err ? err : EIO));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string(std::strerror(EIO));
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return std::string("está corrupto (") + e.what() + ")";
  }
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

Json merge_json(const Json& base, const Json& patch) {
  Json result = base.is_object() ? base : Json::object();
  if (!patch.is_object()) return result;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const auto& key = it.key();
    const auto& v = it.value();
    if (v.is_object() && key != "deviceMirror" && key != "deviceMirrors") {
      auto found = result.find(key);
      result[key] = merge_json(found != result.end() ? *found : Json::object(), v);
    } else {
      result[key] = v;
    }
  }
  return result;
}

namespace {

// What a save must do with the current main file before replacing it.
enum class MainFile { Missing, Parses, Damaged };

MainFile classify(const ReadResult& r) {
  if (std::holds_alternative<FileNotFound>(r)) return MainFile::Missing;
  return std::holds_alternative<Json>(r) ? MainFile::Parses : MainFile::Damaged;
}

// Classifies the main file without building its document.
MainFile probe_main_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    return !fs::exists(path, ec) && !ec ? MainFile::Missing : MainFile::Damaged;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return MainFile::Damaged;
  return Json::accept(text) ? MainFile::Parses : MainFile::Damaged;
}

// config_load, also telling what the main file was, so that an update need not read it twice.
ConfigDocument load_classified(MainFile* state) {
  auto path = config_path();
  if (!path) {
    std::cerr << "[config] sin APPDATA: se usan los valores por defecto\n";
    if (state) *state = MainFile::Missing;
    return default_config();
  }
  auto main = read_config_file(*path);
  if (state) *state = classify(main);
  if (auto* v = std::get_if<Json>(&main)) return merge_json(default_config(), *v);
  if (std::holds_alternative<FileNotFound>(main)) return default_config();
  const auto& err = std::get<std::string>(main);
  auto prev = read_config_file(config_sibling(*path, "json.prev"));
  if (auto* v = std::get_if<Json>(&prev)) {
    std::cerr << "[config] " << path->string() << " " << err << ": se usa la copia anterior\n";
    return merge_json(default_config(), *v);
  }
  std::cerr << "[config] " << path->string() << " " << err
            << " y no hay copia anterior: se usan los valores por defecto\n";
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
    fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write, ec);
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
