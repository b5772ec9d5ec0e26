#pragma once
// The filming-mode copy store: an opaque JSON text in "rodaje-copia.json" with the copy it replaced in
// "rodaje-copia.prev.json".
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace teko {

struct RunCopyNone {};
// The text of the first valid copy, RunCopyNone, or an I/O error text.
using RunCopyRead = std::variant<std::string, RunCopyNone, std::system_error>;

RunCopyRead read_run_copy(const std::filesystem::path& folder);
std::string write_run_copy(const std::filesystem::path& folder, const std::string& text);  // empty on success
std::string delete_run_copy(const std::filesystem::path& folder);                        // empty on success
// Run once at start, before the first write: moves aside what a write could not write over at the temporary
// file's place (a folder, a FIFO, a link), as the configuration's are.
void run_copy_tidy_leftovers(const std::filesystem::path& folder);

// Command bodies.
nlohmann::json rodaje_copia_leer();
nlohmann::json rodaje_copia_guardar(const std::string& texto);
nlohmann::json rodaje_copia_borrar();

}  // namespace teko
