#include "src/backup/backup_files.hpp"

#include <glib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "core/data_dir.hpp"
#include "core/utf8.hpp"
#include "core/json_bounded.hpp"

namespace teko {

namespace {

const std::vector<FileFilter>& backup_filters() {
  static const std::vector<FileFilter> filters{{"Copia de seguridad Dalu", {"*.json"}}};
  return filters;
}

Json canceled() { return Json{{"ok", false}, {"canceled", true}}; }
Json failed(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

const char* const kUnreadableBackup =
    "El archivo no es una copia de Dalu que se pueda leer: está cortado o dañado, o no es una copia";

// A dialog's answer that names a local file; none otherwise.
std::optional<std::filesystem::path> local_file(const std::optional<std::string>& picked) {
  if (!picked || picked->empty()) return std::nullopt;
  std::filesystem::path path(*picked);
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  return path;
}

}  // namespace

std::string backup_timestamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M", &utc);
  return buf;
}

std::string backup_file_name(std::chrono::system_clock::time_point now) {
  return "dalu-backup-" + backup_timestamp(now) + ".json";
}

std::string backup_start_folder() {
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && *docs) {
    std::error_code ec;
    if (std::filesystem::is_directory(docs, ec)) return docs;
  }
  if (const char* home = g_get_home_dir(); home && *home) return home;
  return {};
}

Json backup_save(Dialogs& dialogs, const Json& data, std::chrono::system_clock::time_point now,
                 const std::string& folder) {
  const auto path = local_file(dialogs.save_file_in(folder, "Guardar copia de seguridad", backup_file_name(now),
                                                    backup_filters()));
  if (!path) return canceled();
  std::string text;
  try {
    text = config_serialize(data);
  } catch (const std::exception&) {
    return failed("La copia tiene textos que no se pueden guardar en un archivo");
  }
  auto tmp = *path;
  tmp += ".tmp";
  if (auto err = write_file_atomic(*path, tmp, text); !err.empty()) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return failed(err);
  }
  return Json{{"ok", true}, {"path", path->string()}};
}

Json backup_load(Dialogs& dialogs, const std::string& folder) {
  const auto path = local_file(dialogs.open_file_in(folder, "Restaurar copia de seguridad", backup_filters()));
  if (!path) return canceled();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return failed("No se pudo abrir " + path->string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return failed("No se pudo leer " + path->string());
  const std::string text = buf.str();
  if (!is_valid_utf8(text)) return failed("El archivo no es texto UTF-8 válido");
  // The parser's own message (in English, about bytes and tokens) is no use to the user.
  auto parsed = parse_json_bounded(text);
  if (std::holds_alternative<std::string>(parsed)) return failed(kUnreadableBackup);
  return Json{{"ok", true}, {"data", std::move(std::get<Json>(parsed))}, {"path", path->string()}};
}

}  // namespace teko
