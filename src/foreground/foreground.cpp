/*
 * Tells the application which window is in front, with its title and program. A thread asks a
 * session for the active window, and WatcherPass lets through just what differs from the last
 * announcement; the result is stored for current() and emitted as an event. The watcher and its
 * thread share one state block, while a separate flag per run lets stop() end the loop. start()
 * waits a limited time for the first pass, so that current() can answer early.
 */
#include "src/foreground/foreground.hpp"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "core/utf8.hpp"

namespace teko {

namespace {

std::size_t units_of(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool default_start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::string foreground_title(std::string_view raw) {
  std::string out;
  std::size_t units = 0;
  for (char32_t cp : code_points(raw)) {
    // Lengths count UTF-16 units: with a limit of 4, "abc" plus an emoji would need 3 + 2 = 5, so
    // U+FFFD takes the emoji's place and the rest is dropped.
    const std::size_t n = units_of(cp);
    if (units + n > kTitleUnits) {
      // Only the first half of a pair fits: it stands alone, which reads as U+FFFD.
      if (units < kTitleUnits) append_utf8(out, 0xFFFD);
      break;
    }
    append_utf8(out, cp);
    units += n;
  }
  return out;
}

std::string foreground_path(std::string_view raw) {
  constexpr std::string_view deleted = " (deleted)";
  if (raw.size() > deleted.size() && raw.substr(raw.size() - deleted.size()) == deleted)
    raw.remove_suffix(deleted.size());
  std::string out;
  std::size_t units = 0;
  for (char32_t cp : code_points(raw)) {
    units += units_of(cp);
    // A path that is too long is dropped whole, since a cut one would name a different file.
    if (units >= kPathUnits) return {};
    append_utf8(out, cp);
  }
  return out;
}

std::string foreground_process(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<ForegroundInfo> WatcherPass::run(ForegroundSession& session) {
  auto w = session.active();
  // Returning before the state changes means that coming back from one of our own windows to the
  // same window and title is not announced again.
  if (!w || (w->pid != 0 && w->pid == own_pid_)) return std::nullopt;
  std::string title = foreground_title(w->title);
  if (seen_ && w->handle == handle_ && title == title_) return std::nullopt;
  seen_ = true;
  handle_ = w->handle;
  title_ = title;
  ForegroundInfo info;
  info.title = std::move(title);
  if (w->pid > 0 && !w->remote) {
    if (auto exe = session.executable(w->pid)) {
      info.path = foreground_path(*exe);
      if (!info.path.empty()) info.process = foreground_process(info.path);
    }
  }
  return info;
}

ForegroundWatcher::ForegroundWatcher(ForegroundOptions options) : s_(std::make_shared<Shared>()) {
  s_->o = std::move(options);
  if (s_->o.own_pid == 0) s_->o.own_pid = ::getpid();
  if (!s_->o.start_thread) s_->o.start_thread = default_start_thread;
  if (!s_->o.sleep) s_->o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

bool ForegroundWatcher::available() { return s_->o.source && s_->o.source->available(); }

bool ForegroundWatcher::start(AppHandle app) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(slot_lock_);
    if (slot_) return true;
  }
  // Checked outside the slot's lock: it asks the desktop.
  if (!available()) return false;
  {
    std::lock_guard lock(slot_lock_);
    // Another start() may have won while the desktop was being asked.
    if (slot_) return true;
    flag = std::make_shared<std::atomic<bool>>(true);
    slot_ = flag;
  }
  auto first = std::make_shared<FirstPass>();
  if (s_->o.start_thread([shared = s_, app, flag, first] { loop(shared, app, flag, first); })) {
    std::unique_lock l(first->m);
    first->cv.wait_for(l, s_->o.first_pass_wait, [&] { return first->done; });
    return true;
  }
  std::lock_guard lock(slot_lock_);
  // A stop() and a new start() may have run meanwhile; their flag must not be cleared.
  if (slot_ == flag) slot_.reset();
  return false;
}

void ForegroundWatcher::stop() {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(slot_lock_);
    flag.swap(slot_);
  }
  // Does not wait for the thread, which sees the flag at its next check. The next start() makes a
  // new flag, so a loop still finishing is not revived.
  if (flag) flag->store(false);
}

Json ForegroundWatcher::current() {
  std::lock_guard lock(s_->last_lock);
  return s_->last ? s_->last->to_json() : Json(nullptr);
}

void ForegroundWatcher::loop(std::shared_ptr<Shared> s, AppHandle app, std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<FirstPass> first) {
  const ForegroundOptions& o = s->o;
  auto session = o.source->open();
  WatcherPass pass(o.own_pid);
  while (running->load()) {
    if (session) {
      bool announced = false;
      if (auto info = pass.run(*session)) {
        {
          // Stored before the event, and unlocked again by then, so a handler that calls current()
          // finds this value and no held lock.
          std::lock_guard lock(s->last_lock);
          s->last = *info;
        }
        if (running->load() && app) app->emit("foreground:change", info->to_json());
        announced = true;
      }
      // Releases start() once, after the first pass, even when there was nothing to announce.
      if (first) std::exchange(first, nullptr)->finish();
      // After an announcement, a quiet period: whatever comes meanwhile is seen by the next pass as the
      // window in front at its end. Otherwise the next change wakes the watcher at once.
      if (announced)
        o.sleep(o.period);
      else
        session->wait(o.period);
    } else {
      if (first) std::exchange(first, nullptr)->finish();
      // The desktop went away before the session opened: try again each period.
      std::this_thread::sleep_for(o.period);
      session = o.source->open();
    }
  }
  if (first) first->finish();
}

}  // namespace teko
