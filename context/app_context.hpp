#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_assets.hpp"

namespace teko {

// Settings of the one window, labelled "main".
struct MainWindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool decorations;
  bool visible;
  bool resizable;
  bool maximized;
  std::array<std::uint8_t, 4> background;  // RGBA
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // Base64 of a minisign public key file
  std::string install_mode;
  // The firmware release listing: the download site, then the code host's listing of the project.
  std::vector<std::string> firmware_releases;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string package_name;
  std::string description;
};

// A command the page may call, and where the dispatcher runs it: on the main loop (Sync), on the blocking
// pool (Async), or handed to its service, which answers later from threads of its own (Deferred).
enum class CommandKind { Sync, Async, Deferred };
struct CommandSpec {
  std::string_view name;
  CommandKind kind;
};

inline constexpr int kWindowIconSize = 32;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  MainWindowConfig main_window;
  std::vector<std::string> installer_icons;
  UpdaterSettings updater;
  PackageInfo package;
  std::vector<std::uint8_t> window_icon_rgba;  // kWindowIconSize² RGBA pixels, row by row from the top
  std::span<const EmbeddedAsset> interface_files;
};

AppContext build_app_context();

// The application's own commands, the only ones the page may call.
std::span<const CommandSpec> app_commands();
const CommandSpec* find_command(std::string_view name);

// The allow/deny decision for a call from a page. Only the window "main" showing the application's own
// content may call, and only the application's commands (exact, case-sensitive names).
bool command_permitted(std::string_view window_label, bool own_content, std::string_view command);

// The 12 event names shared by backend and interface.
std::span<const std::string_view> event_names();

// The application's logo as 32×32 RGBA: a white open circle with a cyan dot at its upper right on a dark
// rounded square.
std::vector<std::uint8_t> draw_window_icon();

}  // namespace teko
