/*
 * Decides how a target text is to be opened and which command carries out a power mode, without
 * starting anything. A target is tested in a fixed order: URI scheme, `.desktop` ending, path with
 * a slash, bare name in PATH. The first form that matches settles the answer; if it then cannot be
 * resolved, the plan stays Missing and later forms are not tried.
 */
#include "src/sequences/open_target.hpp"

#include <glib.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace teko {

namespace fs = std::filesystem;

namespace {

bool has_uri_scheme(const std::string& s) {
  auto colon = s.find(':');
  if (colon == std::string::npos || colon < 2) return false;  // "C:" is a drive, not a scheme
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A slash before the colon is refused here, so "dir/a:b" counts as a path and not as a URI.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool ends_with_desktop(const std::string& s) {
  static const std::string ext = ".desktop";
  // The strict comparison keeps a bare ".desktop", which has no name before the ending, from
  // counting as an entry.
  return s.size() > ext.size() && s.compare(s.size() - ext.size(), ext.size(), ext) == 0;
}

// A regular file we may execute that starts as a binary or a script: documents on file systems that
// mark every file executable are opened, not run.
bool is_program(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  if (::access(p.c_str(), X_OK) != 0) return false;
  std::ifstream in(p, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  const auto got = in.gcount();
  // The count of bytes read guards the comparison: a two-byte file can still be a script, but not
  // a binary.
  if (got >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

std::optional<std::string> file_uri(const fs::path& p) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
  if (!uri) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  // GLib allocated the text, so it is copied before being freed.
  std::string out = uri;
  g_free(uri);
  return out;
}

std::optional<fs::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs = path;
  std::size_t start = 0;
  // With "/bin:/usr/bin" (13 characters) the second entry ends at 13 and `start` becomes 14, which
  // ends the loop.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {  // relative PATH entries would depend on the working folder
      fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

OpenPlan plan_open_target(const std::string& target) {
  OpenPlan plan;
  // A NUL inside the text would cut it short once it is passed on as a C string.
  if (target.empty() || target.find('\0') != std::string::npos) return plan;
  if (has_uri_scheme(target)) {
    plan.kind = OpenPlan::Kind::Uri;
    plan.value = target;
    return plan;
  }
  const bool is_path = target.find('/') != std::string::npos;
  if (ends_with_desktop(target)) {
    if (!is_path) {  // a desktop id, found in the applications folders
      plan.kind = OpenPlan::Kind::DesktopEntry;
      plan.value = target;
      return plan;
    }
    std::error_code ec;
    fs::path p = fs::absolute(target, ec);
    if (ec || !fs::is_regular_file(p, ec)) return plan;
    plan.kind = OpenPlan::Kind::DesktopEntry;
    plan.value = p.string();
    return plan;
  }
  if (is_path) {
    std::error_code ec;
    fs::path p = fs::absolute(target, ec);
    if (ec || !fs::exists(p, ec)) return plan;
    if (is_program(p)) {
      plan.kind = OpenPlan::Kind::Program;
      plan.argv = {p.string()};
      return plan;
    }
    auto uri = file_uri(p);
    if (!uri) return plan;
    plan.kind = OpenPlan::Kind::Uri;
    plan.value = *uri;
    return plan;
  }
  if (auto found = find_in_path(target)) {
    plan.kind = OpenPlan::Kind::Program;
    plan.argv = {found->string()};
  }
  return plan;
}

// The mode is compared exactly, case included, and its text never becomes part of the command.
std::optional<std::vector<std::string>> power_command(const std::string& mode) {
  if (mode == "lock") return std::vector<std::string>{"loginctl", "lock-session"};
  if (mode == "sleep") return std::vector<std::string>{"systemctl", "suspend"};
  // An empty session id names the session of the caller, which is this program's.
  if (mode == "logoff") return std::vector<std::string>{"loginctl", "terminate-session", ""};
  if (mode == "restart") return std::vector<std::string>{"systemctl", "reboot"};
  if (mode == "shutdown") return std::vector<std::string>{"systemctl", "poweroff"};
  if (mode == "hibernate") return std::vector<std::string>{"systemctl", "hibernate"};
  return std::nullopt;
}

}  // namespace teko
