#include "core/macro_sets.hpp"

#include <array>
#include <iostream>
#include <mutex>
#include <utility>

namespace teko {

namespace {

// The keys that move with a keyboard, in order, with their value when a stored set lacks them.
const std::array<std::pair<const char*, Json>, 4>& set_keys() {
  static const std::array<std::pair<const char*, Json>, 4> keys = {{
      {"macros", Json::array()},
      {"macroStore", Json::object()},
      {"macrosRetiradas", Json::array()},
      {"macrosOnDevice", nullptr},
  }};
  return keys;
}

// The keyboard last made the one in use, with the configuration file it was named in.
struct InUse {
  std::mutex m;
  std::optional<std::filesystem::path> file;
  std::string serial;
};

InUse& in_use() {
  static InUse u;
  return u;
}

}  // namespace

std::optional<std::string> preferred_keyboard(const ConfigDocument& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("tecladoDeLasMacros");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Json> macros_for_keyboard(const ConfigDocument& doc, const std::string& serial) {
  const Json* set = &doc;
  auto current = preferred_keyboard(doc);
  if (current && *current != serial) {
    auto pt = doc.find("porTeclado");
    if (pt == doc.end() || !pt->is_object()) return std::nullopt;
    auto member = pt->find(serial);
    if (member == pt->end()) return std::nullopt;
    set = &*member;
  }
  if (!set->is_object()) return std::nullopt;
  auto m = set->find("macros");
  if (m == set->end() || !m->is_array()) return std::nullopt;
  return *m;
}

std::optional<ConfigDocument> swap_keyboard_macros(const ConfigDocument& doc, const std::string& serial) {
  auto old = preferred_keyboard(doc);
  if (old && *old == serial) return std::nullopt;
  Json out = doc.is_object() ? doc : Json::object();
  if (old) {
    Json outgoing = Json::object();
    for (const auto& [key, _] : set_keys())
      if (out.contains(key)) outgoing[key] = out[key];
    Json por = out.contains("porTeclado") && out["porTeclado"].is_object() ? out["porTeclado"] : Json::object();
    por[*old] = std::move(outgoing);
    Json incoming;
    bool have_incoming = false;
    if (auto it = por.find(serial); it != por.end()) {
      incoming = std::move(*it);
      por.erase(it);
      have_incoming = true;
    }
    for (const auto& [key, missing] : set_keys()) {
      if (have_incoming && incoming.is_object() && incoming.contains(key))
        out[key] = incoming[key];
      else
        out[key] = missing;
    }
    out["porTeclado"] = std::move(por);
  }
  out["tecladoDeLasMacros"] = serial;
  return out;
}

namespace {

// The document with the set of the keyboard in use at top level, when it names another keyboard's set there;
// none when it already is, or before any keyboard was in use with this data folder.
std::optional<ConfigDocument> with_keyboard_in_use(const ConfigDocument& doc) {
  std::string serial;
  {
    auto& u = in_use();
    std::lock_guard l(u.m);
    if (!u.file || u.file != config_path()) return std::nullopt;
    serial = u.serial;
  }
  return swap_keyboard_macros(doc, serial);
}

}  // namespace

void save_keyboard_change(const std::string& serial) {
  static std::once_flag adjusting;
  std::call_once(adjusting, [] { config_set_read_adjust(with_keyboard_in_use); });
  std::lock_guard lock(config_lock());
  auto swapped = swap_keyboard_macros(config_load(), serial);
  {
    auto& u = in_use();
    std::lock_guard l(u.m);
    u.file = config_path();
    u.serial = serial;
  }
  if (!swapped) return;
  auto err = config_save(*swapped);
  if (!err.empty()) std::cerr << "[config] no se pudo guardar el cambio de teclado: " << err << "\n";
}

}  // namespace teko
