/*
 * Checks log_stamp directly and append_log through what it leaves behind: dalu.log, its rotated
 * copy dalu.log.1 and the echo on standard error. The append_log tests make a TempAppData, put
 * files in place, capture standard error around the calls and then read the files back. Capturing
 * is process-wide, so each CaptureStderr has to be ended by GetCapturedStderr before another
 * begins. Whole lines are recognised with kLine.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/temp_appdata.hpp"

namespace teko {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using teko::testing::read_text;
using teko::testing::TempAppData;
using teko::testing::write_text;

// The dot does not match a newline, so a full match proves exactly one line: stamp, space, message
// as group 1, newline.
const std::regex kLine(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} (.*)\n)");

TEST(Log, StampIsLocalTimeWithMilliseconds) {
  // Tests run with TZ=Europe/Madrid: 2024-07-01T10:00:00.007Z is 12:00 local (summer time), and
  // 2024-01-15T23:30:59.999Z is past midnight there.
  using namespace std::chrono;
  auto at = [](sys_days d, hours h, minutes m, seconds s, milliseconds ms) { return system_clock::time_point(d + h + m + s + ms); };
  EXPECT_EQ(log_stamp(at(2024y / July / 1, 10h, 0min, 0s, 7ms)), "2024-07-01T12:00:00.007");
  // 23:30 UTC plus one hour of winter time is 00:30 on the 16th, and 999 ms must not round up to
  // the next minute.
  EXPECT_EQ(log_stamp(at(2024y / January / 15, 23h, 30min, 59s, 999ms)), "2024-01-16T00:30:59.999");
}

TEST(Log, AppendsStampedLinesAndEchoesToStderr) {
  TempAppData app;
  CaptureStderr();
  append_log("[serie] ACTIVO: /dev/ttyACM0");
  append_log("dos\nlíneas");
  EXPECT_EQ(GetCapturedStderr(), "[serie] ACTIVO: /dev/ttyACM0\ndos\nlíneas\n");
  auto text = read_text(app.file("dalu.log"));
  std::smatch m;
  // With no newline at all, npos + 1 wraps to 0, so first is empty and the match below fails.
  auto first = text.substr(0, text.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(first, m, kLine)) << first;
  EXPECT_EQ(m[1], "[serie] ACTIVO: /dev/ttyACM0");
  EXPECT_TRUE(text.ends_with(" dos\nlíneas\n")) << "the message is written as given";
}

TEST(Log, RotatesAtTheThreshold) {
  // The size is judged before the new line is added: at kLogRotateBytes - 1 the append itself
  // passes the threshold, yet that call does not rotate.
  struct Case {
    std::uintmax_t size;
    bool rotates;
  } cases[] = {{kLogRotateBytes - 1, false}, {kLogRotateBytes, true}, {kLogRotateBytes + 500, true}};
  for (const auto& c : cases) {
    TempAppData app;
    const std::string old(c.size, 'a');
    write_text(app.file("dalu.log"), old);
    write_text(app.file("dalu.log.1"), "older copy");
    CaptureStderr();
    append_log("nueva");
    GetCapturedStderr();
    auto log = read_text(app.file("dalu.log"));
    if (c.rotates) {
      EXPECT_EQ(read_text(app.file("dalu.log.1")), old) << c.size << ": rotated copy replaced, not appended";
      EXPECT_TRUE(std::regex_match(log, kLine)) << c.size << ": the log holds one line";
    } else {
      EXPECT_EQ(read_text(app.file("dalu.log.1")), "older copy") << c.size;
      // The filler has no newline, so the new line is joined to it and kLine cannot match; both
      // ends are compared instead.
      EXPECT_EQ(log.substr(0, old.size()), old) << c.size;
      EXPECT_TRUE(log.ends_with(" nueva\n")) << c.size;
    }
  }
}

TEST(Log, WithoutDataFolderOnlyStderr) {
  TempAppData app;
  ::unsetenv("APPDATA");
  // Copied before unsetenv, which may invalidate what getenv returned. An unset variable becomes
  // an empty string and is not set again at the end.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  CaptureStderr();
  append_log("[serie] nada");
  EXPECT_EQ(GetCapturedStderr(), "[serie] nada\n");
  EXPECT_FALSE(std::filesystem::exists(app.dir()));
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  if (!xdg.empty()) ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
}

TEST(Log, ConcurrentWritersAcrossARotationLoseAndSplitNothing) {
  TempAppData app;
  // Leaves 1999 bytes before the threshold. A written line takes at least 38 bytes (23 of stamp, a
  // space, 12 of text, a digit, a newline), so rotation comes within about 53 of the 800 lines.
  write_text(app.file("dalu.log"), std::string(kLogRotateBytes - 2000, 'z') + "\n");
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) append_log("[t" + std::to_string(t) + "] línea " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  GetCapturedStderr();
  // The old copy goes first so the filler opens the text. The count relies on a single rotation,
  // since a second would replace dalu.log.1 and drop the lines in it.
  auto all = read_text(app.file("dalu.log.1")) + read_text(app.file("dalu.log"));
  std::size_t lines = 0;
  std::size_t pos = all.find('\n') + 1;  // skip the filler line
  while (pos < all.size()) {
    auto end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string line = all.substr(pos, end - pos + 1);
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}


// Whatever stands at the log's place, a line is appended at once to a regular file of that name: a FIFO is
// never opened to wait for a reader, a link never leads the line (or the file's mode) elsewhere, and the odd
// thing is moved to a free name beside it, where it is kept untouched.
TEST(Log, WhatIsNotAPlainFileIsSetAsideAndTheLineStillWritten) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& elsewhere)> make;
    bool held_reader = false;  // a reader keeps the FIFO open: its open would not wait, its bytes would go there
  } cases[] = {
      {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a FIFO with a reader", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       true},
      {"a link to another file", [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); }},
      {"a dangling link", [](const fs::path& log, const fs::path& elsewhere) {
         fs::remove(elsewhere);
         fs::create_symlink(elsewhere, log);
       }},
      {"a second name of another file", [](const fs::path& log, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, log); }},
      {"a folder", [](const fs::path& log, const fs::path&) { fs::create_directories(log / "dentro"); }},
  };
  for (const auto& c : cases) {
    TempAppData app;
    fs::create_directories(app.dir());
    const auto log = app.file("dalu.log");
    const auto elsewhere = app.root() / "ajeno.txt";
    // The mode 0644 set below differs from the log's 0600, so a write or chmod that followed a
    // link shows in the last checks.
    write_text(elsewhere, "del usuario\n");
    ::chmod(elsewhere.c_str(), 0644);
    c.make(log, elsewhere);
    // O_NONBLOCK lets a read-only open of a FIFO return at once; without it the test would wait
    // here for a writer.
    int reader = c.held_reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    CaptureStderr();
    // The first call meets the odd thing and sets it aside; the second finds a regular file and
    // must not repeat the note.
    append_log("[serie] ACTIVO: /dev/ttyACM0");
    append_log("[serie] otra");
    const auto err = GetCapturedStderr();

    struct stat st {};
    // lstat, not stat: a link left in place must show as a link, not as the file it names.
    ASSERT_EQ(::lstat(log.c_str(), &st), 0) << c.name;
    if (reader >= 0) ::close(reader);
    if (!S_ISREG(st.st_mode)) {
      ADD_FAILURE() << c.name << ": the log is still not a regular file";  // reading it could wait for good
      continue;
    }
    // The hard link case would give 2 here if the log still shared its inode with elsewhere.
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    const auto text = read_text(log);
    EXPECT_NE(text.find(" [serie] ACTIVO: /dev/ttyACM0\n"), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(" [serie] otra\n")) << c.name;
    // Said once, in the log and on standard error.
    const std::string note = "[log] " + log.string() + " no era un archivo normal: apartado en " + log.string() + "-1";
    EXPECT_NE(text.find(note), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find(note), text.rfind(note)) << c.name;
    EXPECT_NE(err.find(note), std::string::npos) << c.name;

    // What stood there is kept as it was; the file a link named is untouched.
    EXPECT_TRUE(fs::exists(fs::symlink_status(app.file("dalu.log-1")))) << c.name;
    const bool dangling = std::string(c.name) == "a dangling link";
    EXPECT_EQ(fs::exists(elsewhere), !dangling) << c.name << ": a link's missing file is not made";
    if (!dangling) {
      EXPECT_EQ(read_text(elsewhere), "del usuario\n") << c.name;
      EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
          << c.name;
    }
  }
}

// A folder where the old log goes would keep the log from ever rotating.
TEST(Log, RotatesPastAFolderAtTheOldLogsPlace) {
  TempAppData app;
  // rename cannot put a file over a directory, so the folder has to be moved aside first; the
  // inner folder shows below that its content went with it.
  std::filesystem::create_directories(app.file("dalu.log.1") / "dentro");
  write_text(app.file("dalu.log"), std::string(kLogRotateBytes, 'a'));
  CaptureStderr();
  append_log("nueva");
  GetCapturedStderr();
  EXPECT_EQ(read_text(app.file("dalu.log.1")), std::string(kLogRotateBytes, 'a'));
  EXPECT_TRUE(std::regex_match(read_text(app.file("dalu.log")), kLine));
  EXPECT_TRUE(std::filesystem::is_directory(app.file("dalu.log.1-1") / "dentro"));
}

}  // namespace
}  // namespace teko
