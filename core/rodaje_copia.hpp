#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace teko {

// The filming-mode copy store: "rodaje-copia.json" in the data folder with its safety copy.
nlohmann::json rodaje_copia_leer();                          // {"ok", "data"} / {"ok": false, "data": null, "error"}
nlohmann::json rodaje_copia_guardar(const std::string& texto);  // OkReply
nlohmann::json rodaje_copia_borrar();                        // OkReply

}  // namespace teko
