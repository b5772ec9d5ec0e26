/*
 * Builds the file chooser's request for picking a program or a file and turns the choice into the
 * JSON reply for the page. The caller passes in the starting folder, which documents_folder can
 * supply.
 */
#include "src/dialog/file_dialog.hpp"

#include <glib.h>

#include <filesystem>

#include "core/utf8.hpp"

namespace teko {

namespace {

DialogFilter programs_filter() {
  return {"Programas",
          {"application/x-executable", "application/x-pie-executable", "application/x-shellscript",
           "application/x-desktop"},
          {"*.desktop", "*.AppImage", "*.sh"}};
}

DialogFilter all_files_filter() { return {"Todos los archivos", {}, {"*"}}; }

// Paths are bytes on Linux: a name that is not UTF-8 comes through with U+FFFD in place of its bad bytes.
std::string lossy_utf8(const std::string& path) {
  // JSON text must be UTF-8, and nlohmann's dump throws on other bytes by default.
  if (is_valid_utf8(path)) return path;
  std::string out;
  for (char32_t cp : code_points(path)) append_utf8(out, cp);
  return out;
}

}  // namespace

OpenFileRequest pick_request(const nlohmann::json& kind, const std::string& documents) {
  // The type is tested first because get_ref throws on a non-string; null or a number therefore
  // means a program.
  const bool file = kind.is_string() && kind.get_ref<const std::string&>() == "file";
  OpenFileRequest r;
  r.title = file ? "Elegir archivo" : "Elegir aplicación";
  r.filters = file ? std::vector<DialogFilter>{all_files_filter(), programs_filter()}
                   : std::vector<DialogFilter>{programs_filter(), all_files_filter()};
  r.folder = documents;
  return r;
}

nlohmann::json dialog_pick_app_or_file(FileDialog& dialog, const nlohmann::json& kind, const std::string& documents) {
  auto path = dialog.open_one(pick_request(kind, documents));
  // An empty path counts as a cancel too.
  if (!path || path->empty()) return {{"ok", false}, {"canceled", true}};
  return {{"ok", true}, {"path", lossy_utf8(*path)}};
}

std::string documents_folder() {
  // GLib owns this string and may answer null when no such folder is configured.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  std::error_code ec;
  if (dir && *dir && std::filesystem::is_directory(dir, ec)) return dir;
  return {};
}

}  // namespace teko
