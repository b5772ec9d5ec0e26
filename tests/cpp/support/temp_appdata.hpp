#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace teko::testing {

// A path's permission bits (through a symbolic link, those of the file it names).
inline std::filesystem::perms file_mode(const std::filesystem::path& p) {
  return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

// How a test puts a link at a place of the data folder: `at` made a symbolic link to `to`, or a second name of it.
using LinkMaker = void (*)(const std::filesystem::path& to, const std::filesystem::path& at);
inline void symbolic_link(const std::filesystem::path& to, const std::filesystem::path& at) {
  std::filesystem::create_symlink(to, at);
}
inline void second_name(const std::filesystem::path& to, const std::filesystem::path& at) {
  std::filesystem::create_hard_link(to, at);
}

// A fresh, empty APPDATA for one test; restores the environment afterwards.
class TempAppData {
 public:
  TempAppData() {
    char tmpl[] = "/tmp/teko-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("APPDATA");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("APPDATA", root_.c_str(), 1);
  }
  ~TempAppData() {
    if (had_old_)
      ::setenv("APPDATA", old_.c_str(), 1);
    else
      ::unsetenv("APPDATA");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempAppData(const TempAppData&) = delete;
  TempAppData& operator=(const TempAppData&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path dir() const { return root_ / "DaluGUI"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }

 private:
  std::filesystem::path root_;
  std::string old_;
  bool had_old_ = false;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace teko::testing
