#include "src/backup/backup_files.hpp"

#include <glib.h>

#include <ctime>
#include <filesystem>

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

// The largest backup read: a complete keyboard with every icon is a few MB.
constexpr std::size_t kBackupMaxBytes = 16 * 1024 * 1024;

// Where a save under way notes its temporary file, so that one left by a killed save is removed at the next.
std::optional<std::filesystem::path> pending_note() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / "copia-en-curso";
}

// Removes the temporary file a killed save left behind, if any. Says nothing: the user's files are untouched.
void remove_left_temporary() {
  auto note = pending_note();
  if (!note) return;
  auto r = read_regular_file(*note, 4096);
  if (r.status == FileBytes::Status::Read) {
    std::filesystem::path left(r.bytes);
    std::error_code ec;
    // Only what this program names: an absolute "....tmp" regular file.
    if (left.is_absolute() && left.extension() == ".tmp" && std::filesystem::is_regular_file(left, ec))
      std::filesystem::remove(left, ec);
  }
  std::error_code ec;
  std::filesystem::remove(*note, ec);
}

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
  remove_left_temporary();
  auto note = pending_note();
  if (note && ensure_data_dir(note->parent_path())) {
    auto note_tmp = *note;
    note_tmp += ".tmp";
    // Without the note, only a killed save's leftover would stay behind: the save goes on either way.
    if (!write_file_atomic(*note, note_tmp, tmp.string()).empty()) note.reset();
  }
  auto err = write_file_atomic(*path, tmp, text);
  if (!err.empty()) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
  if (note) {
    std::error_code ec;
    std::filesystem::remove(*note, ec);
  }
  if (!err.empty()) return failed(err);
  return Json{{"ok", true}, {"path", path->string()}};
}

Json backup_load(Dialogs& dialogs, const std::string& folder) {
  const auto path = local_file(dialogs.open_file_in(folder, "Restaurar copia de seguridad", backup_filters()));
  if (!path) return canceled();
  auto read = read_regular_file(*path, kBackupMaxBytes);
  switch (read.status) {
    case FileBytes::Status::Read: break;
    case FileBytes::Status::TooLarge: return failed("El archivo ocupa más de 16 MB: no es una copia de seguridad");
    case FileBytes::Status::NotRegular: return failed(path->string() + " no es un archivo");
    default: return failed("No se pudo abrir " + path->string());
  }
  const std::string text = std::move(read.bytes);
  if (!is_valid_utf8(text)) return failed("El archivo no es texto UTF-8 válido");
  // The parser's own message (in English, about bytes and tokens) is no use to the user.
  auto parsed = parse_json_bounded(text);
  if (std::holds_alternative<std::string>(parsed)) return failed(kUnreadableBackup);
  return Json{{"ok", true}, {"data", std::move(std::get<Json>(parsed))}, {"path", path->string()}};
}

}  // namespace teko
