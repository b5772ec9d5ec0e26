/*
 * Turns the sub-folders of the plugins directory into a map of manifests or load errors, and turns
 * those entries, together with the stored configuration, into the JSON rows the interface lists.
 * scan_plugins reads the manifests and settles which folder keeps a contested key.
 * plugin_list_entry then joins an entry with the enabled flag and settings stored under the same
 * key in the configuration's "plugins" object. A folder that fails to load stays in the map as its
 * error text, so it still gets a row. Nothing here takes a lock or remembers anything between
 * calls.
 */
#include "src/plugins/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "core/collate.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {

// Whole numbers below 9e18 in magnitude are written as integers.
Json summary_number(double v) {
  // The bound lies just under 2^63 (about 9.22e18), beyond which the cast to int64 would be
  // undefined. So 5.0 is written as 5, while 0.5, 1e19 and NaN stay doubles.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9e18) return static_cast<std::int64_t>(v);
  return v;
}

const Json* stored_plugin(const Json& config, const std::string& key) {
  // The result points into config, so it holds only while config is alive and unchanged. The entry
  // itself may be of another type than object; callers check that.
  if (!config.is_object()) return nullptr;
  auto p = config.find("plugins");
  if (p == config.end() || !p->is_object()) return nullptr;
  auto e = p->find(key);
  return e == p->end() ? nullptr : &*e;
}

bool is_plain_directory(const fs::path& p) {
  // lstat does not follow links, so a link to a directory is refused here, as is a path that
  // cannot be examined.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path plugins_dir() {
  if (auto d = data_dir()) return *d / "plugins";
  return fs::path("DaluGUI") / "plugins";
}

std::variant<Manifiesto, std::string> read_plugin_manifest(const fs::path& folder) {
  const fs::path file = folder / "plugin.json";
  // Never more than the bound is read: a larger file is refused by its size, whatever it holds.
  auto read = read_regular_file(file, kMaxManifestBytes);
  if (read.status == FileBytes::Status::TooLarge) return fmt_manifest_error({ErrorManifiesto::Kind::TooLarge, ""});
  // A file that cannot be read for another reason gets the same text as a missing one.
  if (read.status != FileBytes::Status::Read) return std::string("no se encuentra plugin.json");
  const std::string& bytes = read.bytes;
  auto r = parse_manifest_bytes(bytes);
  if (auto* e = std::get_if<ErrorManifiesto>(&r)) {
    if (!e->detail.empty()) append_log("[plugins] " + log_safe(file.string()) + ": " + log_safe(e->detail));
    return fmt_manifest_error(*e);
  }
  return std::get<Manifiesto>(std::move(r));
}

PluginRegistry scan_plugins(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overloads nothing is thrown: a missing folder gives an empty registry, and
  // an error halfway ends the loop with the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (is_plain_directory(it->path())) names.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting makes the choice between folders with one key the same
  // on each scan.
  std::sort(names.begin(), names.end());
  PluginRegistry reg;
  for (const auto& name : names) {
    PluginEntry entry{dir / name, read_plugin_manifest(dir / name)};
    // Folder "b" whose manifest has the id "a" is filed under "a" and competes with a folder of
    // that name. A broken "b" stays under "b".
    std::string key = entry.valid() ? entry.valid()->id : name;
    if (key.empty()) continue;
    auto it = reg.find(key);
    if (it != reg.end()) {
      // If folders "a" and "z" both hold a valid manifest with id "a", "a" comes first and is
      // named as the key, so "z" does not replace it. If they are "x" and "z", neither has the
      // key's name and the later "z" wins.
      const bool old_valid = it->second.valid() != nullptr;
      const bool new_valid = entry.valid() != nullptr;
      const bool old_named = it->second.folder.filename() == key;
      const bool new_named = name == key;
      // Names come in ascending order, so the newcomer is the later name.
      bool replace = new_valid != old_valid ? new_valid : (old_named != new_named ? new_named : true);
      if (!replace) continue;
    }
    reg.insert_or_assign(key, std::move(entry));
  }
  return reg;
}

bool plugin_enabled(const Json& config, const std::string& key) {
  const Json* p = stored_plugin(config, key);
  // A plugin with no stored entry counts as enabled, so a newly added folder works before anything
  // is saved for it.
  if (!p || !p->is_object()) return true;
  auto e = p->find("enabled");
  return !(e != p->end() && e->is_boolean() && !e->get<bool>());
}

Json plugin_settings_values(const Json& config, const std::string& key, const Manifiesto& m) {
  // With a default of 80 for "port" and {"port": 81, "old": 1} stored, the result is {"port": 81,
  // "old": 1}: stored values win, and stored keys that the manifest does not declare are kept.
  Json values = Json::object();
  auto s = m.doc().find("settings");
  if (s != m.doc().end() && s->is_object()) {
    auto fields = s->find("fields");
    if (fields != s->end() && fields->is_array()) {
      for (const auto& f : *fields) {
        if (!f.is_object()) continue;
        auto k = f.find("key");
        auto d = f.find("default");
        // A field without a default gets no key until a value is stored for it.
        if (k != f.end() && k->is_string() && d != f.end()) values[k->get<std::string>()] = *d;
      }
    }
  }
  if (const Json* p = stored_plugin(config, key); p && p->is_object()) {
    auto stored = p->find("settings");
    if (stored != p->end() && stored->is_object())
      for (auto it = stored->begin(); it != stored->end(); ++it) values[it.key()] = it.value();
  }
  return values;
}

Json plugin_summary(const Manifiesto& m, bool enabled, Json values) {
  Json actions = Json::array();
  for (const auto& a : m.actions) {
    // Stays null for an action without a range, so the "value" key is present either way.
    Json range = nullptr;
    if (a.value)
      range = {{"min", summary_number(a.value->min)},
               {"max", summary_number(a.value->max)},
               {"step", summary_number(a.value->step)},
               {"default", summary_number(a.value->default_value)}};
    actions.push_back({{"op", a.op},
                       {"label", a.label},
                       {"targets", a.targets},
                       {"step", summary_number(a.step)},
                       {"hint", a.hint},
                       {"value", range}});
  }
  Json views = Json::array();
  for (const auto& v : m.views) views.push_back({{"op", v.op}, {"label", v.label}, {"icon", v.icon}});
  Json settings = nullptr;
  if (m.settings) {
    Json fields = Json::array();
    for (const auto& f : m.settings->fields) {
      Json options = Json::array();
      for (const auto& o : f.options) options.push_back({{"value", o.value}, {"label", o.label}});
      fields.push_back({{"key", f.key},
                        {"label", f.label},
                        {"type", f.type},
                        {"placeholder", f.placeholder},
                        {"hint", f.hint},
                        {"options", options}});
    }
    settings = {{"description", m.settings->description}, {"hasTest", m.has_test}, {"fields", fields}};
  }
  return {{"id", m.id},
          {"name", m.name},
          {"version", m.version},
          {"description", m.description},
          {"author", m.author},
          {"icon", m.icon},
          {"enabled", enabled},
          {"error", nullptr},
          {"actions", actions},
          {"views", views},
          {"hasRead", !m.views.empty()},
          {"settings", settings},
          {"values", std::move(values)}};
}

Json broken_plugin_summary(const std::string& key, const std::string& error) {
  // The keys are the same as in plugin_summary, so the two must be changed together. The non-null
  // "error" tells a broken plugin apart, and it shows as disabled whatever the configuration says.
  return {{"id", key},          {"name", key},       {"version", "\u2014"},     {"description", ""},
          {"author", ""},       {"icon", "plug"},    {"enabled", false},        {"error", error},
          {"actions", Json::array()}, {"views", Json::array()}, {"hasRead", false}, {"settings", nullptr},
          {"values", Json::object()}};
}

Json plugin_list_entry(const std::string& key, const PluginEntry& entry, const Json& config) {
  if (const Manifiesto* m = entry.valid())
    return plugin_summary(*m, plugin_enabled(config, key), plugin_settings_values(config, key, *m));
  // With valid() null the variant holds its other alternative, the error text.
  return broken_plugin_summary(key, std::get<std::string>(entry.manifest));
}

void sort_plugin_summaries(std::vector<Json>& s) {
  std::stable_sort(s.begin(), s.end(), [](const Json& a, const Json& b) {
    // value() throws on an element that is not an object, so the list must hold summaries as built
    // above.
    return compare_names_es(a.value("name", ""), b.value("name", "")) < 0;
  });
}

}  // namespace teko
