/*
 * Keeps a JSON text on disk in two generations, so that a damaged current file still leaves the
 * previous one to read. The reader takes the first file holding valid JSON; the writer gives
 * write_file_atomic a step that saves a valid current copy under the previous name. The
 * rodaje_copia_* commands find the data folder and turn the results into JSON replies. Between
 * these functions an empty error text means success.
 */
#include "core/rodaje_copia.hpp"

#include <cerrno>
#include <cstddef>

#include "core/data_dir.hpp"
#include "core/os_error_text.hpp"
#include "core/utf8.hpp"

namespace teko {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kCurrent = "rodaje-copia.json";
constexpr const char* kPrevious = "rodaje-copia.prev.json";
constexpr const char* kTemp = "rodaje-copia.json.tmp";

// json::accept checks the syntax without building the value or throwing.
bool is_valid_copy(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  return json::accept(text);
}

// With neither member set the file does not exist; read_file sets at most one of them.
struct FileRead {
  std::optional<std::string> text;  // none: not found
  std::optional<std::system_error> error;
};

// The filming copy is a complete keyboard snapshot: a few MB at most.
constexpr std::size_t kCopyMaxBytes = 32 * 1024 * 1024;

FileRead read_file(const fs::path& p) {
  auto r = read_regular_file(p, kCopyMaxBytes);
  switch (r.status) {
    case FileBytes::Status::NotFound: return {};
    case FileBytes::Status::Read: break;
    case FileBytes::Status::NotRegular:
      return {std::nullopt, std::system_error(std::make_error_code(std::errc::invalid_argument))};
    case FileBytes::Status::TooLarge:
      return {std::nullopt, std::system_error(std::make_error_code(std::errc::file_too_large))};
    case FileBytes::Status::Failed: return {std::nullopt, std::system_error(EIO, std::generic_category())};
  }
  // The text ends up as a string in a JSON reply, and the library's dump throws by default on
  // invalid UTF-8.
  if (!is_valid_utf8(r.bytes))
    return {std::nullopt, std::system_error(std::make_error_code(std::errc::illegal_byte_sequence))};
  return {std::move(r.bytes), std::nullopt};
}

json ok_reply(const std::string& error) {
  if (error.empty()) return {{"ok", true}};
  return {{"ok", false}, {"error", error}};
}

}  // namespace

RunCopyRead read_run_copy(const fs::path& folder) {
  // A current copy that cannot be read or decoded does not hide a good previous one; the first error is
  // answered only when neither copy serves.
  std::optional<std::system_error> first_error;
  for (const char* name : {kCurrent, kPrevious}) {
    auto r = read_file(folder / name);
    if (r.error) {
      if (!first_error) first_error = r.error;
      continue;
    }
    // A file that reads well but holds broken JSON is passed over without recording an error; if
    // both are like that, the answer is RunCopyNone.
    if (r.text && is_valid_copy(*r.text)) return *r.text;
  }
  if (first_error) return *first_error;
  return RunCopyNone{};
}

std::string write_run_copy(const fs::path& folder, const std::string& text) {
  if (!ensure_data_dir(folder)) return "no se pudo crear la carpeta " + folder.string();
  // The callback reads kCurrent to make the previous copy, so it depends on running while that
  // file still holds the old text.
  return write_file_atomic(folder / kCurrent, folder / kTemp, text, [&]() -> std::string {
    auto current = read_file(folder / kCurrent);
    // A missing, unreadable or broken current copy is not carried over, so it cannot push out a
    // good previous one.
    if (!current.text || !is_valid_copy(*current.text)) return {};
    // Made beside the previous copy and renamed over it: a link standing at that name is replaced, never written
    // through.
    fs::path fresh = folder / kPrevious;
    fresh += ".nuevo";
    if (auto e = make_private_copy(folder / kCurrent, fresh); !e.empty()) return e;
    std::error_code ec;
    fs::rename(fresh, folder / kPrevious, ec);
    if (ec) {
      // A separate code keeps the rename's own error in ec for the message.
      std::error_code ignored;
      fs::remove(fresh, ignored);
      return file_failure("no se pudo guardar la copia anterior en", folder / kPrevious, ec);
    }
    return {};
  });
}

std::string delete_run_copy(const fs::path& folder) {
  for (const char* name : {kCurrent, kPrevious, kTemp}) {
    std::error_code ec;
    // A file that does not exist is no error for fs::remove, so deleting twice succeeds. The first
    // real failure ends the loop and leaves the later names in place.
    fs::remove(folder / name, ec);
    if (ec) return file_failure("no se pudo borrar", folder / name, ec);
  }
  return {};
}

void run_copy_tidy_leftovers(const fs::path& folder) { set_aside_odd_temporary(folder / kTemp, "[rodaje]"); }

json rodaje_copia_leer() {
  auto dir = data_dir();
  if (!dir) return {{"ok", false}, {"data", nullptr}, {"error", "sin APPDATA"}};
  auto r = read_run_copy(*dir);
  if (auto* text = std::get_if<std::string>(&r)) return {{"ok", true}, {"data", *text}};
  // No copy is a success with null data, which tells it apart from a failed read.
  if (std::holds_alternative<RunCopyNone>(r)) return {{"ok", true}, {"data", nullptr}};
  const auto code = std::get<std::system_error>(r).code();
  // The reader answers "invalid argument" for what is not a regular file.
  const std::string why =
      code == std::errc::invalid_argument ? std::string("no es un archivo normal") : os_error_text(code);
  return {{"ok", false}, {"data", nullptr}, {"error", "no se pudo leer la copia del modo grabación: " + why}};
}

json rodaje_copia_guardar(const std::string& texto) {
  auto dir = data_dir();
  if (!dir) return ok_reply("sin APPDATA");
  return ok_reply(write_run_copy(*dir, texto));
}

json rodaje_copia_borrar() {
  auto dir = data_dir();
  if (!dir) return ok_reply("sin APPDATA");
  return ok_reply(delete_run_copy(*dir));
}

}  // namespace teko
