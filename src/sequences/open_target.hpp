#pragma once
// How an "open_app" target and a power mode become a start of a program, decided before anything runs:
// the target or the mode only ever chooses among these forms and fills an argument; no shell is involved.
#include <optional>
#include <string>
#include <vector>

namespace teko {

struct OpenPlan {
  enum class Kind {
    Uri,           // `value` opened with the desktop's default handler (files and folders as file:// URIs)
    DesktopEntry,  // `value` is a `.desktop` file path or a desktop id, launched as the desktop does
    Program,       // `argv` started directly
    Missing,       // nothing to open
  };
  Kind kind = Kind::Missing;
  std::string value;
  std::vector<std::string> argv;
  friend bool operator==(const OpenPlan&, const OpenPlan&) = default;
};

// A URI with a scheme of two or more characters ("https:", "mailto:", "file:") opens with its handler;
// a name ending in ".desktop" is an application entry; a path (holding a slash, relative to the working
// folder) names a folder or file, which opens with its handler unless it is an executable program
// (executable and starting as a binary or a script), which runs without arguments; a bare name is a
// program looked up in PATH.
OpenPlan plan_open_target(const std::string& target);

// The argument vector of a power mode ("lock", "sleep", "logoff", "restart", "shutdown", "hibernate"),
// or none for any other text.
std::optional<std::vector<std::string>> power_command(const std::string& mode);

}  // namespace teko
