/*
 * Turns starting with the desktop session on and off by writing, reading and deleting one desktop
 * entry file. That file is the sole state: autostart_get compares the program it names with the
 * given one, and autostart_set changes it and then reads it back. Writing quotes the path for the
 * command line and then escapes it for the key file; reading undoes the two layers in reverse
 * order. fix_autostart_entry repairs an existing entry but does not create one. Failures are
 * logged to standard error rather than thrown by the explicit checks.
 */
#include "core/autostart.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/data_dir.hpp"

namespace teko {

namespace fs = std::filesystem;

namespace {

// Forms the file name of the entry, so changing it would leave entries written earlier behind,
// unseen by the code here.
constexpr const char* kEntryName = "DaluGUI";

// Text made of blanks alone gives an empty string.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Exec values quote with double quotes; inside them `"`, `` ` ``, `$` and `\` take a backslash, and a
// literal "%" is written "%%". The key file format escapes the backslash once more.
std::string quote_exec_arg(const std::string& s) {
  // First of two layers: /opt/a$b becomes "/opt/a\$b" here, and escape_keyfile then doubles the
  // backslash in the file. exe_path_of_run_value undoes this layer.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string escape_keyfile(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Handles the escapes \s, \n, \t and \r; before any other character, the backslash is dropped and
// the character kept, which also covers a doubled backslash. A lone backslash at the very end
// stays.
std::string unescape_keyfile(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      if (n == 's') out += ' ';
      else if (n == 'n') out += '\n';
      else if (n == 't') out += '\t';
      else if (n == 'r') out += '\r';
      else out += n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower_ascii(std::string s) {
  // tolower is undefined for negative values, so bytes above 127 must pass through unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A variable that is set but empty counts as unset, which prevents an entry path relative to the
// current folder.
std::optional<fs::path> autostart_entry_path() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x) return fs::path(x) / "autostart" / (std::string(kEntryName) + ".desktop");
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h) / ".config" / "autostart" / (std::string(kEntryName) + ".desktop");
  return std::nullopt;
}

// An unreadable link gives an empty path, which same_exe_path does not match with any stored
// program.
fs::path running_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Returns the command line with the key file layer removed but its quotes still in place. If Exec
// appears twice the later one wins, and an empty Exec counts as no entry.
std::optional<std::string> read_run_value() {
  auto path = autostart_entry_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  bool in_entry = false;
  std::optional<std::string> exec;
  while (std::getline(in, line)) {
    auto t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Keys count only inside this group; an Exec under another heading, such as a desktop
      // action, is ignored.
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    auto key = trim(t.substr(0, eq));
    if (key == "Exec") exec = unescape_keyfile(trim(t.substr(eq + 1)));
    // An entry switched off by the desktop's own settings does not start the program.
    if (key == "Hidden" && trim(t.substr(eq + 1)) == "true") return std::nullopt;
  }
  // getline also stops in a failed state at a normal end of file, so bad() is what separates a
  // real read error from simply having read everything.
  if (in.bad()) {
    std::cerr << "[autoarranque] no se pudo leer el valor «" << kEntryName << "»: " << path->string() << "\n";
    return std::nullopt;
  }
  if (!exec || exec->empty()) return std::nullopt;
  return exec;
}

// Replaces the whole file and returns nothing, so a caller that needs the outcome must read the
// entry back, as autostart_set does.
void write_run_value(const fs::path& exe) {
  auto path = autostart_entry_path();
  if (!path) {
    std::cerr << "[autoarranque] no se pudo abrir la carpeta de autoarranque: sin XDG_CONFIG_HOME ni HOME\n";
    return;
  }
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    std::cerr << "[autoarranque] no se pudo abrir " << path->parent_path().string() << ": " << ec.message() << "\n";
    return;
  }
  std::string exec = quote_exec_arg(exe.string()) + " --hidden";
  std::string text = "[Desktop Entry]\nType=Application\nName=Teko\nComment=Panel de control Dalu V4\nExec=" +
                     escape_keyfile(exec) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Appending to the entry's own path keeps the temporary file in the same folder. Its name does
  // not end in ".desktop", so a leftover would not be taken for an entry.
  fs::path tmp = *path;
  tmp += ".tmp";
  auto err = write_file_atomic(*path, tmp, text);
  if (!err.empty()) std::cerr << "[autoarranque] no se pudo escribir «" << kEntryName << "»: " << err << "\n";
}

// In a quoted value, reads up to the closing quote and drops the arguments: "/opt/50%%/teko"
// --hidden gives /opt/50%/teko. An unquoted value ends at its first space and is not unescaped.
std::string exe_path_of_run_value(const std::string& data) {
  auto t = trim(data);
  if (!t.empty() && t[0] == '"') {
    std::string out;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) {
        out += t[++i];
      } else if (t[i] == '"') {
        break;
      } else if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') {
        out += '%';
        ++i;
      } else {
        out += t[i];
      }
    }
    return out;
  }
  auto sp = t.find(' ');
  return sp == std::string::npos ? t : t.substr(0, sp);
}

// Two existing files are compared after links are resolved, so a symlink and its target count as
// the same. If either cannot be resolved, for example because it was deleted, the texts are
// compared without regard to ASCII case.
bool same_exe_path(const std::string& a, const std::string& b) {
  if (a.empty()) return false;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a.size() == b.size() && lower_ascii(a) == lower_ascii(b);
}

bool is_build_tree_exe(const fs::path& exe) {
  std::error_code ec;
  // The empty test matters: without it an unknown program path would look for CMakeCache.txt in
  // the current folder.
  return !exe.empty() && fs::is_regular_file(exe.parent_path() / "CMakeCache.txt", ec);
}

bool autostart_get(const fs::path& exe) {
  auto v = read_run_value();
  return v && same_exe_path(exe_path_of_run_value(*v), exe.string());
}

// Returns the state found afterwards, not the one asked for, so a failed write or delete shows in
// the result. Deleting an entry that does not exist is no error.
bool autostart_set(bool enabled, const fs::path& exe) {
  if (enabled) {
    write_run_value(exe);
  } else if (auto path = autostart_entry_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) std::cerr << "[autoarranque] no se pudo borrar «" << kEntryName << "»: " << ec.message() << "\n";
  }
  return autostart_get(exe);
}

void fix_autostart_entry(const fs::path& exe) {
  auto v = read_run_value();
  // No usable entry means autostart is off, and it is left that way.
  if (!v) return;
  if (same_exe_path(exe_path_of_run_value(*v), exe.string())) {
    // The path is already right, so only the flag can be missing. It must appear as a whole word;
    // without it the entry is written again.
    std::istringstream words(*v);
    std::string w;
    while (words >> w)
      if (w == "--hidden") return;
    write_run_value(exe);
    return;
  }
  // A path with any folder called "target", in any case, as in /home/u/app/target/debug/app, does
  // not take over the entry.
  for (const auto& part : exe)
    if (lower_ascii(part.string()) == "target") return;
  // A development build, run from its build folder (CMake's cache lies beside it), leaves the entry to the
  // installed copy it names.
  if (is_build_tree_exe(exe)) return;
  std::cerr << "[autoarranque] la entrada apuntaba a otra copia (" << *v << "); se pasa a esta\n";
  write_run_value(exe);
}

}  // namespace teko
