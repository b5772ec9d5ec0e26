#pragma once
// The registry of installed plugins: the scan of the plugins folder, the settings values and the
// summaries the interface lists.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/acumulador.hpp"
#include "core/plugins/manifiesto.hpp"

namespace teko {

// A plugin folder as read: its manifest, or the text of its load error.
struct PluginEntry {
  std::filesystem::path folder;
  std::variant<Manifiesto, std::string> manifest;
  // Tells this installation from a later one of the same key (set by the service, never reused).
  std::uint64_t generation = 0;
  const Manifiesto* valid() const { return std::get_if<Manifiesto>(&manifest); }
};

// Keyed by the manifest's id, or by the folder's name for a plugin that failed to load.
using PluginRegistry = std::unordered_map<std::string, PluginEntry>;

// The registry and the coalescer behind one mutex; held only for a lookup, a push or a change.
struct Estado {
  std::mutex mutex;
  PluginRegistry registry;
  Acumulador acumulador;
};

// "plugins" in the data folder (relative "DaluGUI/plugins" when there is none).
std::filesystem::path plugins_dir();
// The manifest of a folder's "plugin.json", or the error text.
std::variant<Manifiesto, std::string> read_plugin_manifest(const std::filesystem::path& folder);
// Every sub-folder (not a link, not a name starting with ".") in byte order of names. Of two folders with
// one key a valid plugin beats a broken one, then the folder named as the key, then the later name.
PluginRegistry scan_plugins(const std::filesystem::path& dir);

// Only a JSON false disables a plugin.
bool plugin_enabled(const Json& config, const std::string& key);
// Field defaults overlaid with the stored settings.
Json plugin_settings_values(const Json& config, const std::string& key, const Manifiesto& m);
Json plugin_summary(const Manifiesto& m, bool enabled, Json values);
Json broken_plugin_summary(const std::string& key, const std::string& error);
Json plugin_list_entry(const std::string& key, const PluginEntry& entry, const Json& config);
// Stable sort by "name" in Spanish order.
void sort_plugin_summaries(std::vector<Json>& summaries);

}  // namespace teko
