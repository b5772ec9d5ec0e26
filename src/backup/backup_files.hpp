#pragma once
// Backup files: the backend only moves a backup document between the interface and a file the user picks.
// Both commands answer an OkReply-shaped object: {"ok": true, "path"|"data": ...}, {"ok": false, "canceled":
// true} when the dialog was closed without a choice, or {"ok": false, "error": text}.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "src/contracts/facilities.hpp"

namespace teko {

// "%Y-%m-%d-%H-%M" of `now` in UTC.
std::string backup_timestamp(std::chrono::system_clock::time_point now);

// The proposed name of a new backup: "dalu-backup-" + timestamp + ".json".
std::string backup_file_name(std::chrono::system_clock::time_point now);

// Where the dialogs open: the user's Documents folder, else the home folder, else empty.
std::string backup_start_folder();

// Asks for a file name and writes `data` there (the configuration's own writer). The file is written to a
// temporary sibling with mode 0600 and renamed over the chosen one, so a failed write leaves an earlier
// backup in place.
Json backup_save(Dialogs& dialogs, const Json& data, std::chrono::system_clock::time_point now,
                 const std::string& folder);

// Asks for a file and answers its parsed JSON value, whatever it holds, and the file's path. A file that does
// not parse answers the program's own text, never the parser's.
Json backup_load(Dialogs& dialogs, const std::string& folder);

}  // namespace teko
