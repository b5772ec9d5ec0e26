#pragma once
// The foreground watcher: one background thread that follows the window the user has in front and
// announces each new window, or a new title of the same window, as "foreground:change" with a
// `ForegroundInfo` record. It applies no rules; the page's automatic switching does. The desktop is
// reached through a `ForegroundSource` (X11 in src/platform/x11_foreground, a scripted fake in the tests).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/contracts/services.hpp"

namespace teko {

// What the watcher announces: "process" (the executable's file name), "title", "path" (its full path).
struct ForegroundInfo {
  std::string process;
  std::string title;
  std::string path;
  Json to_json() const { return Json{{"process", process}, {"title", title}, {"path", path}}; }
  bool operator==(const ForegroundInfo&) const = default;
};

// The window in front as one pass sees it.
struct SeenWindow {
  std::uint64_t handle = 0;
  std::string title;   // raw bytes as the window carries them (UTF-8, possibly malformed)
  pid_t pid = 0;       // 0: unknown
  bool remote = false; // the window belongs to a program of another host
};

// One watcher thread's view of the desktop (its own connection).
class ForegroundSession {
 public:
  virtual ~ForegroundSession() = default;
  // The window in front now, or none.
  virtual std::optional<SeenWindow> active() = 0;
  // The executable of a local process as the system names it (raw bytes), or none when unreadable.
  virtual std::optional<std::string> executable(pid_t pid) = 0;
  // Returns when something may have changed in front, or after `at_most`.
  virtual void wait(std::chrono::milliseconds at_most) = 0;
};

class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // Whether this desktop lets a watcher follow the window in front.
  virtual bool available() = 0;
  // A session for one watcher thread; none when the desktop cannot be reached.
  virtual std::unique_ptr<ForegroundSession> open() = 0;
};

// Longest title announced, in UTF-16 units; a path of this many units or more is not announced.
inline constexpr std::size_t kTitleUnits = 511;
inline constexpr std::size_t kPathUnits = 1024;

// The title as announced: malformed bytes become U+FFFD, cut after 511 UTF-16 units (a character split
// by the cut becomes U+FFFD).
std::string foreground_title(std::string_view raw);
// The executable path as announced: " (deleted)" dropped, malformed bytes as U+FFFD, empty when 1024
// UTF-16 units or longer.
std::string foreground_path(std::string_view raw);
// The last component of a path.
std::string foreground_process(std::string_view path);

// The state one watcher thread keeps between passes.
class WatcherPass {
 public:
  explicit WatcherPass(pid_t own_pid) : own_pid_(own_pid) {}
  // One pass: the record to announce when the window in front, or its title, changed. A window of the
  // program itself is passed over as if nothing were in front.
  std::optional<ForegroundInfo> run(ForegroundSession& session);

 private:
  pid_t own_pid_;
  bool seen_ = false;
  std::uint64_t handle_ = 0;
  std::string title_;
};

struct ForegroundOptions {
  std::shared_ptr<ForegroundSource> source{};
  pid_t own_pid = 0;  // 0: this process
  // After an announcement the watcher stays quiet this long, then looks once more: changes closer than
  // this are merged into one announcement of the window in front at the end. The first change after a
  // quiet period is announced at once.
  std::chrono::milliseconds period{400};
  // Starts a detached thread; false when it could not be started.
  std::function<bool(std::function<void()>)> start_thread{};
  // The quiet time after an announcement (tests count it); std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep{};
  // How long `start` waits for a new thread's first look at the desktop.
  std::chrono::milliseconds first_pass_wait{2000};
};

class ForegroundWatcher final : public ForegroundService {
 public:
  explicit ForegroundWatcher(ForegroundOptions options);
  bool available() override;
  // Starts a watcher unless one runs. A new one has looked at the desktop once before this returns, so
  // that `current` then tells the window in front rather than one seen before an earlier stop.
  bool start(AppHandle app) override;
  void stop() override;
  Json current() override;

 private:
  // What the watcher threads share with the service; they hold it, so it outlives the service.
  struct Shared {
    ForegroundOptions o;
    std::mutex last_lock;
    std::optional<ForegroundInfo> last;  // never cleared
  };
  // Set once a new thread has looked at the desktop once (or found it unreachable).
  struct FirstPass {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void finish() {
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    }
  };
  static void loop(std::shared_ptr<Shared> shared, AppHandle app, std::shared_ptr<std::atomic<bool>> running,
                   std::shared_ptr<FirstPass> first);

  std::shared_ptr<Shared> s_;
  std::mutex slot_lock_;
  std::shared_ptr<std::atomic<bool>> slot_;  // the running flag of the watcher in charge
};

}  // namespace teko
