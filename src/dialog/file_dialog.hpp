#pragma once
// The open-file chooser that picks the program or file an "open" action starts, as a facility (the
// desktop's chooser in src/platform/gtk_file_dialog, a recording fake in the tests), and the command body
// that asks it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

struct DialogFilter {
  std::string name;
  std::vector<std::string> mime_types;
  std::vector<std::string> patterns;  // "*.sh"
  bool operator==(const DialogFilter&) const = default;
};

struct OpenFileRequest {
  std::string title;
  std::vector<DialogFilter> filters;  // the first one is selected
  std::string folder;                 // where it starts; empty: the chooser's own choice
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows the chooser and waits for its answer: the chosen path, or none when the user closed or
  // cancelled it. Called from a blocking-pool thread, never from the main loop's.
  virtual std::optional<std::string> open_one(const OpenFileRequest& request) = 0;
};

// The request for a kind: "file" (exactly) for any file, anything else for a program.
OpenFileRequest pick_request(const nlohmann::json& kind, const std::string& documents_folder);

// The reply of dialog_pick_app_or_file: {"ok": true, "path"} or {"ok": false, "canceled": true}. Never fails.
nlohmann::json dialog_pick_app_or_file(FileDialog& dialog, const nlohmann::json& kind,
                                       const std::string& documents_folder);

// The user's Documents folder when it exists, else empty.
std::string documents_folder();

}  // namespace teko
