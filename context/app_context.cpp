/*
 * Holds the fixed tables and start-up settings of the program and gives access to the interface
 * files packed into it. build_app_context gathers names, window settings, update sources, the
 * drawn icon and the packed file list into one value. Calls from a page are decided by
 * command_permitted, which looks the name up in the same table that says how each command is run.
 * Page files take two steps: find_asset maps a request path to its packed entry, then asset_bytes
 * unpacks it. Nothing here changes after construction, so these functions share no mutable state.
 */
#include "context/app_context.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "teko/version.hpp"

namespace teko {

namespace {

// This table is both the allow list and the source of each command's kind. A name missing here is
// refused by command_permitted, so a new command needs its row before a page can call it.
constexpr CommandSpec kCommands[] = {
    {"config_get", CommandKind::Sync},
    {"config_set", CommandKind::Sync},
    {"autostart_get", CommandKind::Sync},
    {"autostart_set", CommandKind::Sync},
    {"rodaje_copia_leer", CommandKind::Sync},
    {"rodaje_copia_guardar", CommandKind::Sync},
    {"rodaje_copia_borrar", CommandKind::Sync},
    {"window_close", CommandKind::Sync},
    {"window_minimize", CommandKind::Sync},
    {"window_maximize", CommandKind::Sync},
    {"mouse_get_position", CommandKind::Sync},
    {"app_avisos", CommandKind::Sync},
    {"serial_send", CommandKind::Sync},
    {"serial_send_bytes", CommandKind::Sync},
    {"serial_get_info", CommandKind::Sync},
    {"serial_get_status", CommandKind::Sync},
    {"serial_reconnect", CommandKind::Sync},
    {"serial_list_devices", CommandKind::Sync},
    {"serial_select_device", CommandKind::Sync},
    {"serial_refresh_mirror", CommandKind::Sync},
    {"updater_get", CommandKind::Sync},
    {"updater_check", CommandKind::Sync},
    {"updater_install", CommandKind::Sync},
    {"updater_ocupado", CommandKind::Sync},
    {"firmware_get", CommandKind::Sync},
    {"firmware_cancel", CommandKind::Sync},
    {"firmware_idle_ms", CommandKind::Sync},
    {"firmware_check", CommandKind::Async},
    {"firmware_update", CommandKind::Async},
    {"tips_sync", CommandKind::Async},
    {"tips_video_src", CommandKind::Async},
    {"backup_save", CommandKind::Async},
    {"backup_load", CommandKind::Async},
    {"plugins_list", CommandKind::Sync},
    {"plugins_install", CommandKind::Async},
    {"plugins_uninstall", CommandKind::Sync},
    {"plugins_set_enabled", CommandKind::Sync},
    {"plugins_get_settings", CommandKind::Sync},
    {"plugins_set_settings", CommandKind::Sync},
    {"plugins_test", CommandKind::Async},
    {"plugins_read", CommandKind::Deferred},
    {"plugins_read_cancel", CommandKind::Sync},
    {"plugins_open_folder", CommandKind::Sync},
    {"recorder_toggle", CommandKind::Async},
    {"recorder_stop", CommandKind::Sync},
    {"recorder_status", CommandKind::Sync},
    {"recorder_finish", CommandKind::Async},
    {"recorder_set_hotkey", CommandKind::Sync},
    {"recorder_capture_start", CommandKind::Sync},
    {"recorder_capture_peek", CommandKind::Sync},
    {"recorder_capture_stop", CommandKind::Async},
    {"foreground_available", CommandKind::Sync},
    {"foreground_current", CommandKind::Sync},
    {"foreground_start", CommandKind::Sync},
    {"foreground_stop", CommandKind::Sync},
    {"apps_list_installed", CommandKind::Async},
    {"dialog_pick_app_or_file", CommandKind::Async},
};

// event_names returns a view of this static array, so the names remain valid for the whole run and
// nobody has to free or copy them.
constexpr std::string_view kEvents[] = {
    "serial:connected", "serial:disconnected", "serial:searching", "serial:data",
    "serial:devices",   "serial:telemetria",   "serial:error",     "recorder:state",
    "foreground:change", "foreground:error",   "updater:state",    "firmware:state",
    "serial:denied",     "app:aviso",
};

// Minisign public key file of the release signing key, Base64 of the whole file.
constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUNENTFFOTdERkU5QjEzRgpSV1Evc2VuZmx4N1ZyUEN1SHZw"
    "Wmo3SmUrTndVMy9YM3lRRy9rNEVNU055V2NYREFoT2szN2dhWQo=";

}  // namespace

std::span<const CommandSpec> app_commands() { return kCommands; }

// Scans the table from the start and compares whole names, case included. The result points into
// static storage, so it stays valid and must not be freed; an unknown or empty name gives nullptr.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The three conditions must hold together: a listed command is still refused when it comes from
// another window or from content that is not the application's own.
bool command_permitted(std::string_view window_label, bool own_content, std::string_view command) {
  return window_label == "main" && own_content && find_command(command) != nullptr;
}

std::span<const std::string_view> event_names() { return kEvents; }

std::vector<std::uint8_t> draw_window_icon() {
  constexpr int n = kWindowIconSize;
  // Four zeroed bytes per pixel, 32 × 32 × 4 = 4096 in all, so whatever no shape covers stays
  // fully transparent.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4, 0);
  // Lays one colour over the pixel already stored, with opacity a. It does not check x and y, so
  // callers must keep both within 0 to n - 1.
  auto blend = [&](int x, int y, std::array<double, 3> rgb, double a) {
    if (a <= 0) return;
    a = std::min(a, 1.0);
    auto* p = &px[(static_cast<std::size_t>(y) * n + x) * 4];
    double da = p[3] / 255.0;
    // Resulting opacity: the new layer plus the part of the old one that shows through. On an
    // empty pixel da is 0 and the new layer's opacity is kept as it is.
    double oa = a + da * (1 - a);
    for (int c = 0; c < 3; ++c) {
      // Colours are stored unmultiplied by alpha, hence the division by oa. White at 0.5 over an
      // opaque 22 gives (255 × 0.5 + 22 × 0.5) / 1 = 138.5, stored as 139; without the division,
      // edge pixels over transparency would come out too dark.
      double v = (rgb[c] * a + p[c] * da * (1 - a)) / (oa > 0 ? oa : 1);
      p[c] = static_cast<std::uint8_t>(std::lround(v));
    }
    p[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
  };
  // Coverage of a pixel by a shape, sampled 4×4.
  auto cover = [](int x, int y, auto inside) {
    // The samples sit at offsets 0.125, 0.375, 0.625 and 0.875 on each axis. The share that falls
    // inside becomes the opacity, which smooths the edges: 8 hits of 16 give 0.5.
    int hits = 0;
    for (int sy = 0; sy < 4; ++sy)
      for (int sx = 0; sx < 4; ++sx)
        if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0)) ++hits;
    return hits / 16.0;
  };
  const double r = 7;  // corner radius of the square
  auto in_square = [&](double fx, double fy) {
    // Finds the nearest point of the inner square from 7 to 25 and accepts samples within 7 of it,
    // which rounds the corners alone. At (0.125, 16) the distance is 6.875, inside; at (0.125,
    // 0.125) it is about 9.7, outside.
    double cx = std::clamp(fx, r, n - r), cy = std::clamp(fy, r, n - r);
    return std::hypot(fx - cx, fy - cy) <= r;
  };
  auto in_ring = [](double fx, double fy) {
    // A band 3 pixels wide around (15, 17), between radii 6.5 and 9.5.
    double d = std::hypot(fx - 15.0, fy - 17.0);
    return d <= 9.5 && d >= 6.5;
  };
  auto in_dot = [](double fx, double fy) { return std::hypot(fx - 24.0, fy - 8.0) <= 4.0; };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Painting order is back to front. The centres of ring and dot are about 12.7 apart while
      // their radii add up to 13.5, so they overlap slightly and the dot has to come last to stay
      // whole.
      blend(x, y, {22, 22, 32}, cover(x, y, in_square));
      blend(x, y, {255, 255, 255}, cover(x, y, in_ring));
      blend(x, y, {0, 224, 255}, cover(x, y, in_dot));
    }
  return px;
}

// Each call draws the icon anew, but interface_files is a view of the embedded table and copies no
// file data. Both version fields are filled from kVersion, so they cannot drift apart.
AppContext build_app_context() {
  AppContext c;
  c.product_name = "Teko";
  c.version = kVersion;
  c.identifier = "com.dalu.gui";
  c.main_window = MainWindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Teko - Panel de control Dalu V4",
      .width = 1280,
      .height = 820,
      .min_width = 1024,
      .min_height = 700,
      .decorations = false,
      .visible = false,
      .resizable = true,
      .maximized = false,
      .background = {10, 10, 15, 255},
  };
  c.installer_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.updater = UpdaterSettings{
      .endpoints = {"https://www.dalu.es/descargas/latest.json",
                    "https://github.com/dalu-teclados/dalu-gui/releases/latest/download/latest.json"},
      .public_key = kUpdaterPublicKey,
      .install_mode = "passive",
      .firmware_releases = {"https://www.dalu.es/descargas/releases.json",
                            "https://api.github.com/repos/dalu-teclados/dalu-firmware/releases?per_page=50"},
  };
  c.package = PackageInfo{
      .name = "Teko",
      .version = kVersion,
      .authors = "",
      .package_name = "dalu-app",
      .description =
          "La cáscara de escritorio de DaluGUI: ventana, puerto serie y todo lo que solo puede hacer el PC.",
  };
  c.window_icon_rgba = draw_window_icon();
  c.interface_files = embedded_assets();
  return c;
}

// Drops every leading slash, so "/main.js" and "//main.js" both look for "main.js", and "/" or an
// empty path ends up at "index.html". The rest must match exactly; a query string is not cut off
// here.
const EmbeddedAsset* find_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // Entries with a null path are skipped before the comparison, because building a string view
  // from a null pointer is undefined.
  for (const auto& a : embedded_assets())
    if (a.path && path == a.path) return &a;
  return nullptr;
}

// Unpacks in a single call into a buffer of the recorded size, so that size must be right: a
// stream that turns out longer or shorter is refused as damaged, never returned in part.
std::optional<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  z_stream zs{};
  // In zlib, 15 selects the largest window and adding 16 makes it expect a gzip header and
  // trailer. If this fails there is no stream state to release, so returning without inflateEnd
  // leaks nothing.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  // zlib's input pointer is not const by default, although inflate only reads through it; the cast
  // does not lead to writes into the embedded data.
  zs.next_in = const_cast<Bytef*>(asset.gz);
  zs.avail_in = static_cast<uInt>(asset.gz_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END is reached only after the gzip trailer's checksum and length have been verified.
  // Running out of output space gives another code, which catches a stream longer than asset.size.
  int rc = inflate(&zs, Z_FINISH);
  bool ok = rc == Z_STREAM_END && zs.total_out == asset.size;
  // Runs before the result is judged, so zlib's state is released on failure as well as on
  // success.
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace teko
