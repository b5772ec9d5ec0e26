#include <gtest/gtest.h>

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

const std::regex kLine(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} (.*)\n)");

TEST(Log, StampIsLocalTimeWithMilliseconds) {
  // Tests run with TZ=Europe/Madrid: 2024-07-01T10:00:00.007Z is 12:00 local (summer time), and
  // 2024-01-15T23:30:59.999Z is past midnight there.
  using namespace std::chrono;
  auto at = [](sys_days d, hours h, minutes m, seconds s, milliseconds ms) { return system_clock::time_point(d + h + m + s + ms); };
  EXPECT_EQ(log_stamp(at(2024y / July / 1, 10h, 0min, 0s, 7ms)), "2024-07-01T12:00:00.007");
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
  auto first = text.substr(0, text.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(first, m, kLine)) << first;
  EXPECT_EQ(m[1], "[serie] ACTIVO: /dev/ttyACM0");
  EXPECT_TRUE(text.ends_with(" dos\nlíneas\n")) << "the message is written as given";
}

TEST(Log, RotatesAtTheThreshold) {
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
      EXPECT_EQ(log.substr(0, old.size()), old) << c.size;
      EXPECT_TRUE(log.ends_with(" nueva\n")) << c.size;
    }
  }
}

TEST(Log, WithoutDataFolderOnlyStderr) {
  TempAppData app;
  ::unsetenv("APPDATA");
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
  write_text(app.file("dalu.log"), std::string(kLogRotateBytes - 2000, 'z') + "\n");
  CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) append_log("[t" + std::to_string(t) + "] línea " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  GetCapturedStderr();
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

}  // namespace
}  // namespace teko
