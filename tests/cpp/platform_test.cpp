// The Linux facilities that need no display: the single-instance socket and the blocking pool.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <latch>

#include "src/platform/linux_facilities.hpp"

namespace teko {
namespace {

TEST(SingleInstance, LaunchMessageRoundTripAndRefusals) {
  std::string cwd;
  std::vector<std::string> args;
  ASSERT_TRUE(decode_launch(encode_launch("/home/ana/Música", {"--hidden", "a b", "ñ"}), cwd, args));
  EXPECT_EQ(cwd, "/home/ana/Música");
  EXPECT_EQ(args, (std::vector<std::string>{"--hidden", "a b", "ñ"}));
  for (const char* bad : {"", "{", "[]", R"({"cwd":"/"})", R"({"args":"--hidden"})", R"({"args":[1]})",
                          R"({"cwd":5,"args":[]})"}) {
    EXPECT_FALSE(decode_launch(bad, cwd, args)) << bad;
  }
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/teko-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs the default main context until `done` is ready.
template <typename T>
T pump(std::future<T>& done) {
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done.get();
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  TempDir dir;
  auto sock = dir.path / "teko.sock";
  UnixSingleInstance first(sock);
  std::vector<std::vector<std::string>> received;
  ASSERT_EQ(first.acquire({}, [&](std::vector<std::string> a, std::string) { received.push_back(std::move(a)); }),
            SingleInstance::Role::Primary);
  EXPECT_EQ(std::filesystem::status(sock).permissions() & std::filesystem::perms::group_all, std::filesystem::perms::none);
  auto second = std::async(std::launch::async, [&] {
    UnixSingleInstance other(sock);
    return other.acquire({"--x", "--hidden"}, [](auto, auto) {});
  });
  EXPECT_EQ(pump(second), SingleInstance::Role::Secondary);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (std::vector<std::string>{"--x", "--hidden"}));
}

TEST(SingleInstance, StaleSocketOfACrashedInstanceIsReplaced) {
  TempDir dir;
  auto sock = dir.path / "teko.sock";
  // A socket file nobody listens on and no lock holder.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  UnixSingleInstance first(sock);
  int calls = 0;
  ASSERT_EQ(first.acquire({}, [&](auto, auto) { ++calls; }), SingleInstance::Role::Primary);
  auto second = std::async(std::launch::async, [&] { return UnixSingleInstance(sock).acquire({}, [](auto, auto) {}); });
  EXPECT_EQ(pump(second), SingleInstance::Role::Secondary);
  EXPECT_EQ(calls, 1);
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsNoReasonToRunTwice) {
  TempDir dir;
  auto sock = dir.path / "teko.sock";
  // Someone holds the guard's lock and listens nowhere (a lock belongs to its open file: this one counts as
  // another instance's).
  int held = ::open((sock.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  UnixSingleInstance other(sock);
  EXPECT_EQ(other.acquire({}, [](auto, auto) {}), SingleInstance::Role::Unresponsive);
  ::close(held);
}

// A local client that writes its message a byte at a time cannot hold the main loop: it is dropped once
// the whole message has taken a second, long before it would have finished, and launches go on working.
TEST(SingleInstance, ASlowClientIsDroppedAndLaunchesGoOn) {
  TempDir dir;
  auto sock = dir.path / "teko.sock";
  UnixSingleInstance first(sock);
  int calls = 0;
  ASSERT_EQ(first.acquire({}, [&](auto, auto) { ++calls; }), SingleInstance::Role::Primary);
  constexpr int kBytes = 50;  // one every 100 ms: five seconds in all
  auto slow = std::async(std::launch::async, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    int sent = 0;
    for (; sent < kBytes; ++sent) {
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
    return sent;
  });
  const int sent = pump(slow);
  EXPECT_GE(sent, 1);
  EXPECT_LT(sent, kBytes) << "the client was heard out to the end";
  auto second = std::async(std::launch::async, [&] { return UnixSingleInstance(sock).acquire({}, [](auto, auto) {}); });
  EXPECT_EQ(pump(second), SingleInstance::Role::Secondary);
  EXPECT_EQ(calls, 1);
}

// Clients that hold their message half-sent do not hold the main loop: a launch that comes after them is heard
// while they are still connected, and they are dropped later, at their deadline. More of them than are heard
// at once only wait in the backlog.
TEST(SingleInstance, ALaunchIsHeardWhileOthersDawdle) {
  TempDir dir;
  auto sock = dir.path / "teko.sock";
  UnixSingleInstance first(sock);
  std::vector<std::vector<std::string>> received;
  ASSERT_EQ(first.acquire({}, [&](std::vector<std::string> a, std::string) { received.push_back(std::move(a)); }),
            SingleInstance::Role::Primary);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  std::vector<int> dawdlers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "{\"cwd\"", 6, MSG_NOSIGNAL), 6);
    dawdlers.push_back(fd);
  }
  // Let the running instance take them in before the launch comes.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  auto dropped = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;  // the instance closed its end (nothing else is ever sent to them)
  };
  auto second = std::async(std::launch::async, [&] { return UnixSingleInstance(sock).acquire({"--otro"}, [](auto, auto) {}); });
  EXPECT_EQ(pump(second), SingleInstance::Role::Secondary);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::vector<std::string>{"--otro"});
  for (int fd : dawdlers) EXPECT_FALSE(dropped(fd)) << "a dawdling client was dropped before the launch was heard";
  // At their deadline they go, unanswered.
  auto all_dropped = std::async(std::launch::async, [&] {
    for (int fd : dawdlers) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
    }
    return true;
  });
  EXPECT_TRUE(pump(all_dropped));
  for (int fd : dawdlers) {
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "a dawdling client got an answer";
    ::close(fd);
  }
  // Twice as many silent clients as are heard at once: the launch after them still goes through.
  dawdlers.clear();
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    dawdlers.push_back(fd);
  }
  auto late = std::async(std::launch::async, [&] { return UnixSingleInstance(sock).acquire({"--tarde"}, [](auto, auto) {}); });
  EXPECT_EQ(pump(late), SingleInstance::Role::Secondary);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], std::vector<std::string>{"--tarde"});
  for (int fd : dawdlers) ::close(fd);
}

// The web view's drawing goes without hardware acceleration unless a GPU render node exists.
TEST(GpuRenderNode, OnlyARenderNodeCounts) {
  char tmpl[] = "/tmp/teko-dri-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  struct Case {
    std::vector<const char*> entries;
    bool has;
  } cases[] = {{{}, false}, {{"card0"}, false}, {{"card0", "by-path"}, false}, {{"card0", "renderD128"}, true}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* e : c.entries) ::close(::open((dir / e).c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(has_gpu_render_node(dir), c.has) << c.entries.size();
  }
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(has_gpu_render_node(dir));  // no such folder at all
}

TEST(BlockingPool, WaitingWorkRunsSideBySide) {
  ThreadPool pool(8);
  // Each task waits until all four run at once: a pool that queued them behind each other would time out.
  std::latch all_running(4);
  std::atomic<int> met{0};
  std::promise<void> finished;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.spawn_blocking([&] {
      all_running.count_down();
      if (all_running.try_wait() || [&] {
            for (int k = 0; k < 2000 && !all_running.try_wait(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return all_running.try_wait();
          }())
        ++met;
      if (++done == 4) finished.set_value();
    });
  }
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(met.load(), 4);
  // A thread of its own runs too.
  std::promise<int> p;
  ASSERT_TRUE(pool.start_thread([&] { p.set_value(7); }));
  EXPECT_EQ(p.get_future().get(), 7);
}

}  // namespace
}  // namespace teko
