#pragma once
// The plugin manifest "plugin.json": validation into a Manifiesto, or the reason it is refused.
// Pure logic: no files, no locks, no network.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

using Json = nlohmann::json;

// The API version this program speaks.
inline constexpr std::uint64_t kPluginApiVersion = 2;
// The largest "plugin.json" read, and the most characters of any text a manifest shows or names (names,
// descriptions, labels, hints, options, ops).
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
inline constexpr std::size_t kMaxManifestText = 400;

struct RangoValor {
  double min = 0;
  double max = 0;
  double step = 1;
  double default_value = 0;
};

struct AccionPlugin {
  std::string op;
  std::string label;
  std::vector<std::string> targets;  // never empty: ["key"] by default
  double step = 0;
  std::string hint;
  std::optional<RangoValor> value;
};

struct VistaPlugin {
  std::string op;
  std::string label;
  std::string icon;
};

struct OpcionCampo {
  std::string value;
  std::string label;
};

struct CampoAjuste {
  std::string key;
  std::string type;  // "text", "password", "number", "toggle" or "select"
  std::string label;
  std::string placeholder;
  std::string hint;
  std::vector<OpcionCampo> options;
};

struct AjustesPlugin {
  std::string description;
  std::vector<CampoAjuste> fields;
};

enum class TipoPlugin { Http, Process };

struct Manifiesto {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string icon;
  std::vector<AccionPlugin> actions;
  std::vector<VistaPlugin> views;
  std::optional<AjustesPlugin> settings;
  // The whole document as read, shared by every copy (copies are handed out for each action and read).
  std::shared_ptr<const Json> document;
  const Json& doc() const;
  TipoPlugin kind = TipoPlugin::Http;
  bool has_test = false;
};

struct ErrorManifiesto {
  enum class Kind { BadId, MissingName, WrongApiVersion, WrongKind, Unreadable, BadFieldType, TooLarge, TextTooLong };
  Kind kind;
  std::string text;          // the id, kind, reason, field type or field name it carries
  std::uint64_t version = 0;  // WrongApiVersion: the version found
  std::string detail = {};    // Unreadable: the JSON reader's own message, for the log only
};

using ManifestResult = std::variant<Manifiesto, ErrorManifiesto>;

// A non-negative JSON integer (no fraction, no exponent), or none.
std::optional<std::uint64_t> json_unsigned(const Json* value);
// A non-empty string as it stands, a number as its JSON text, anything else (or none) the default.
std::string text_or_default(const Json* value, std::string_view fallback);
// 2 to 39 characters of a-z, 0-9 and "-", the first not "-".
bool validate_plugin_id(std::string_view id);
// Refuses any text of more than kMaxManifestText characters, naming the field.
ManifestResult parse_manifest(const Json& document);
// Parses the file's bytes as one JSON value, then validates it. A byte-order mark is refused, and so is a
// file of more than kMaxManifestBytes.
ManifestResult parse_manifest_bytes(std::string_view bytes);
std::string fmt_manifest_error(const ErrorManifiesto& error);

}  // namespace teko
