#pragma once
// Starting programs and opening things on the Linux desktop, never through a shell: URIs with the
// desktop's default handler (GIO), `.desktop` entries as the desktop launches them (GDesktopAppInfo),
// programs with an argument vector (g_spawn_async, reaped by GLib).
#include "src/sequences/facilities.hpp"

namespace teko {

class GioLauncher : public Launcher {
 public:
  Result<> open_uri(const std::string& uri) override;
  Result<> launch_desktop_entry(const std::string& file_or_id) override;
  Result<> spawn(const std::vector<std::string>& argv) override;
};

}  // namespace teko
