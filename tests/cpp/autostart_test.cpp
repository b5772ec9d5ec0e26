/*
 * Checks how the program registers itself to start at login through a desktop entry under
 * XDG_CONFIG_HOME. The Autostart fixture points that variable to a temporary folder before a test
 * body runs, so the functions under test find their entry there and the user's own stays out of
 * reach. A test plants an entry with write_exec or autostart_set, then reads it back through
 * autostart_get, read_run_value or the file itself. The start-up check, fix_autostart_entry, is
 * judged by the entry it leaves behind and by what it prints to stderr.
 */
#include <gtest/gtest.h>

#include "core/autostart.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using teko::testing::read_text;
using teko::testing::TempAppData;
using teko::testing::write_text;

// A temporary XDG_CONFIG_HOME and two "installed" executables.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the setenv below may invalidate the pointer from getenv;
    // nullopt keeps "unset" apart from "set but empty".
    old_xdg_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (tmp_.root() / "config").c_str(), 1);
    // The space in the folder name makes the tests depend on the path being quoted in the entry.
    exe_ = tmp_.root() / "Mis Programas" / "teko";
    other_ = tmp_.root() / "otra" / "teko";
    write_text(exe_, "bin");
    write_text(other_, "bin");
  }
  void TearDown() override {
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path entry() const { return *autostart_entry_path(); }
  // Writes exec as it is, so callers add the quotes around a path themselves.
  void write_exec(const std::string& exec) { write_text(entry(), "[Desktop Entry]\nType=Application\nExec=" + exec + "\n"); }

  TempAppData tmp_;
  std::optional<std::string> old_xdg_;
  fs::path exe_, other_;
};

TEST_F(Autostart, SetGetAndRemove) {
  EXPECT_FALSE(autostart_get(exe_));
  EXPECT_TRUE(autostart_set(true, exe_));
  EXPECT_EQ(read_run_value(), "\"" + exe_.string() + "\" --hidden");
  EXPECT_NE(read_text(entry()).find("Exec=\"" + exe_.string() + "\" --hidden\n"), std::string::npos);
  // The answer is about the executable asked for: an entry naming another copy reads as off.
  EXPECT_FALSE(autostart_get(other_));
  CaptureStderr();
  // The result is the state afterwards, not success, so turning it off answers false.
  EXPECT_FALSE(autostart_set(false, exe_));
  EXPECT_FALSE(autostart_set(false, exe_)) << "removing a missing entry is no failure";
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, PathsWithShellCharactersRoundTrip) {
  // Quotes, dollar, backtick, backslash and percent have special meaning in an Exec line and need
  // escaping there; reading the value must undo it exactly.
  auto odd = tmp_.root() / "a \"b\" $c `d` \\e 100%" / "teko";
  write_text(odd, "bin");
  EXPECT_TRUE(autostart_set(true, odd));
  EXPECT_EQ(exe_path_of_run_value(*read_run_value()), odd.string());
}

TEST_F(Autostart, ExecutablePartOfAValue) {
  struct Case {
    const char* data;
    const char* exe;
  } cases[] = {
      {"\"/opt/teko/teko\" --hidden", "/opt/teko/teko"},
      {"  \"/opt/mis programas/teko\"  --hidden ", "/opt/mis programas/teko"},
      {"\"/opt/sin/cierre", "/opt/sin/cierre"},
      {"/usr/bin/teko --hidden", "/usr/bin/teko"},
      {"/usr/bin/teko", "/usr/bin/teko"},
  };
  // A quoted path runs to its closing quote, or to the end if there is none; an unquoted one stops
  // at the first space.
  for (const auto& c : cases) EXPECT_EQ(exe_path_of_run_value(c.data), c.exe) << c.data;
}

TEST_F(Autostart, SameExecutable) {
  // The texts differ by a "." component, yet both lead to the same existing file.
  EXPECT_TRUE(same_exe_path((exe_.parent_path() / "." / "teko").string(), exe_.string()));
  EXPECT_FALSE(same_exe_path(other_.string(), exe_.string()));
  EXPECT_TRUE(same_exe_path("/no/Existe/TEKO", "/no/existe/teko")) << "texts compared ignoring case";
  EXPECT_FALSE(same_exe_path("", exe_.string()));
}

TEST_F(Autostart, StartUpCheck) {
  // No entry: nothing is created.
  fix_autostart_entry(exe_);
  EXPECT_FALSE(fs::exists(entry()));

  // This executable without "--hidden": counts as on and is rewritten with it.
  write_exec("\"" + exe_.string() + "\"");
  EXPECT_TRUE(autostart_get(exe_));
  fix_autostart_entry(exe_);
  EXPECT_EQ(read_run_value(), "\"" + exe_.string() + "\" --hidden");

  // Another copy: re-pointed with the message.
  write_exec("\"" + other_.string() + "\" --hidden");
  EXPECT_FALSE(autostart_get(exe_));
  CaptureStderr();
  fix_autostart_entry(exe_);
  EXPECT_EQ(GetCapturedStderr(), "[autoarranque] la entrada apuntaba a otra copia (\"" + other_.string() +
                                     "\" --hidden); se pasa a esta\n");
  EXPECT_TRUE(autostart_get(exe_));

  // A development build under a "Target" folder leaves another copy's entry alone.
  auto dev = tmp_.root() / "Target" / "debug" / "teko";
  write_text(dev, "bin");
  write_exec("\"" + other_.string() + "\" --hidden");
  fix_autostart_entry(dev);
  // The entry still names the other copy, although the check ran for dev.
  EXPECT_EQ(read_run_value(), "\"" + other_.string() + "\" --hidden");

  // So does the build run from its CMake build folder, beside an installed copy's entry; the installed copy,
  // started once, takes back an entry that names the build.
  auto build = tmp_.root() / "teko" / "build" / "teko";
  write_text(build, "bin");
  write_text(build.parent_path() / "CMakeCache.txt", "CMAKE_PROJECT_NAME:STATIC=teko\n");
  write_exec("\"" + exe_.string() + "\" --hidden");
  CaptureStderr();
  fix_autostart_entry(build);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(read_run_value(), "\"" + exe_.string() + "\" --hidden");
  write_exec("\"" + build.string() + "\" --hidden");
  CaptureStderr();
  fix_autostart_entry(exe_);
  // Ends the capture; the text itself is not checked here.
  GetCapturedStderr();
  EXPECT_EQ(read_run_value(), "\"" + exe_.string() + "\" --hidden");
}

TEST_F(Autostart, DisabledEntryCountsAsOff) {
  // The Exec line names this very executable, so Hidden=true alone turns the answer to off.
  write_text(entry(), "[Desktop Entry]\nExec=\"" + exe_.string() + "\" --hidden\nHidden=true\n");
  EXPECT_FALSE(autostart_get(exe_));
}

}  // namespace
}  // namespace teko
