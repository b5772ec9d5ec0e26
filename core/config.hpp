#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace teko {

using Json = nlohmann::json;
// All user settings: one JSON object whose keys stay sorted at every level.
using ConfigDocument = Json;

// The largest configuration file read or written. From a larger one, of at most kConfigReadMaxBytes, what fits is
// kept: its largest parts are left out until it does. A larger one still is set aside unread.
inline constexpr std::size_t kConfigMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kConfigReadMaxBytes = 4 * kConfigMaxBytes;

// The key of `config_get`'s answer that tells the page, once, that the stored configuration was damaged and
// what was used instead. It is never stored.
inline constexpr const char* kConfigNoticeKey = "avisoConfiguracion";

// Held by every writer of the configuration across its load, change and save.
std::mutex& config_lock();

// `dalu-config.json` in the data folder; none when there is no data folder.
std::optional<std::filesystem::path> config_path();

// The sibling of the main file with "json" replaced by `ext` ("json.prev", "json.tmp", "json.corrupto").
std::filesystem::path config_sibling(const std::filesystem::path& main, const char* ext);

struct FileNotFound {};
// The parsed document, FileNotFound, or an error text: "está corrupto (...)" for text that does not parse,
// that the JSON library cannot hold (numbers out of range, nesting past kJsonMaxDepth) or whose root is not
// an object. A whole document followed by nothing but NUL bytes and white space (what a crash while writing can
// leave) reads as that document; `padding`, when given, is then set to the number of bytes from the first NUL on.
using ReadResult = std::variant<Json, FileNotFound, std::string>;
ReadResult read_config_file(const std::filesystem::path& path, std::size_t* padding = nullptr);

ConfigDocument default_config();

// Objects merge key by key; every other value, and the two mirror keys at any depth, replace.
// A patch nested deeper than kJsonMaxDepth is not merged (the base is answered).
Json merge_json(const Json& base, const Json& patch);

// The stored document over the defaults, falling back to the ".prev" copy, then to the defaults. A damaged
// main file is kept byte for byte in the ".corrupto" sibling and said on standard error and in the log; a
// folder, FIFO, device or file past kConfigReadMaxBytes at its place is not read but moved aside to that name. A
// document past kConfigMaxBytes is used without its largest parts (list entries, or settings), as few as make it
// fit, the file kept in the ".corrupto" sibling; the page is told it was too large, what was left out and where the
// file went. A document padded with NUL bytes is used, and the log says so.
// The document is read once and kept: the file is read again only when it changed.
ConfigDocument config_load();

// What a document read anew from the file goes through before anyone reads it: the changed document, or none to
// keep it as read. Set by whoever makes part of the file follow the program's own state (the macro sets of the
// keyboard in use); none until then.
using ConfigReadAdjust = std::function<std::optional<ConfigDocument>(const ConfigDocument&)>;
void config_set_read_adjust(ConfigReadAdjust adjust);

// Run once at start, before the first save: moves aside what a save could not write over at the temporary
// files' places (a folder, a FIFO, a link). Later, such a thing makes the save fail and say so.
void config_tidy_leftovers();

// The saved form: two-space indent, sorted keys, UTF-8, no newline after the closing brace.
std::string config_serialize(const ConfigDocument& doc);

// Empty on success, else the error text.
std::string config_save(const ConfigDocument& doc);

struct ConfigUpdate {
  ConfigDocument document;  // the merged document, saved or not
  std::string error;        // empty when saved
};
// Load, merge the patch, save, under `config_lock`. A failed save is printed and reported in `error`.
ConfigUpdate config_update_checked(const Json& patch);
// As above for callers that only need the merged document.
ConfigDocument config_update(const Json& patch);

// The damage notice not yet given to the page (empty when none), cleared by the call.
std::string config_take_notice();

// Command bodies. `config_set` answers the merged document, or the error text when it was not saved.
Json config_get();
std::variant<Json, std::string> config_set(const Json& patch);

}  // namespace teko
