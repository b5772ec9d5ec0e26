/*
 * Holds the longer bodies of the fakes and builds the rig's Shell. Nothing here runs by itself:
 * posted tasks wait for drain, and background work waits for run_all, both on the calling thread.
 */
#include "support/fake_facilities.hpp"

#include <algorithm>

namespace teko::testing {

int CallLog::count(const std::string& entry) const {
  std::lock_guard lock(m_);
  return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
}

int CallLog::index(const std::string& entry) const {
  std::lock_guard lock(m_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

int FakeEventLoop::drain() {
  int n = 0;
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers only taking the task out. Running it unlocked lets a task post another one
      // without blocking on the same mutex.
      std::lock_guard lock(m_);
      if (tasks_.empty()) return n;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++n;
  }
}

int FakeEventLoop::run() {
  log_.add("loop.run");
  drain();
  // A quit during the first drain skips the script. The second drain runs what the script posted,
  // even after a quit, and -1 tells that nobody quit.
  if (script && !quit_code) script();
  drain();
  return quit_code.value_or(-1);
}

void FakeWindow::destroy() {
  log_.add("window.destroy");
  if (!present) return;
  present = visible = false;
  ++destroys;
  // A copy, because the callback may lead to create, which replaces `callbacks` while this one
  // still runs.
  auto cb = callbacks.destroyed;
  if (cb) cb();
}

void FakeWindow::request_close() {
  if (!present || !callbacks.close_requested) return;
  if (callbacks.close_requested()) destroy();
}

std::shared_ptr<std::optional<CommandResult>> FakeWindow::page_call(const std::string& name, CallBody body,
                                                                   bool own_content) {
  // Shared with the reply, which may come after this function has returned; the slot stays empty
  // until then.
  auto out = std::make_shared<std::optional<CommandResult>>();
  callbacks.invoke(PageCall{name, std::move(body), "main", own_content}, [out](CommandResult r) { *out = std::move(r); });
  return out;
}

int FakeTasks::run_all() {
  int n = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) return n;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++n;
  }
}

Facilities ShellRig::facilities() {
  Facilities f;
  f.single_instance = &single;
  f.loop = &loop;
  f.window = &window;
  f.tray = &tray;
  f.notifier = &notifier;
  f.dialogs = &dialogs;
  f.clipboard = &clipboard;
  f.desktop = &desktop;
  f.tasks = &tasks;
  f.updater = &updater;
  return f;
}

Services ShellRig::services() {
  Services s;
  s.serial = serial;
  s.recorder = recorder;
  s.foreground = foreground;
  s.plugins = plugins;
  s.updates = updates;
  // Reads `config` when called, so a test sets it before setup_app. The lambdas keep `this`, so
  // the rig must outlive the Services.
  s.storage.config_load = [this] {
    log.add("config_load");
    return config;
  };
  s.storage.fix_autostart_entry = [this] { log.add("autostart.fix"); };
  s.storage.autostart_get = [] { return false; };
  s.storage.autostart_set = [](bool enabled) { return enabled; };
  return s;
}

std::shared_ptr<Shell> ShellRig::make_shell() { return std::make_shared<Shell>(facilities(), services(), build_app_context()); }

std::shared_ptr<Shell> ShellRig::started_shell(bool hidden) {
  auto shell = make_shell();
  if (!shell->setup_app(hidden)) return nullptr;
  // Background work goes first, so that what it posts to the loop is run by the drain that
  // follows.
  tasks.run_all();
  loop.drain();
  return shell;
}

}  // namespace teko::testing
