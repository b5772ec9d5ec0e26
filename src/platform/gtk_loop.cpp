// GTK main loop and the blocking pool.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "src/platform/linux_facilities.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>

namespace teko {

GtkEventLoop::GtkEventLoop() : main_(std::this_thread::get_id()) {}

Result<> GtkEventLoop::init() {
  settle_session_bus();  // once, before the toolkit and the tray look for it
  if (!gtk_init_check(nullptr, nullptr)) return Failure{"no se pudo abrir la pantalla (DISPLAY)"};
  return {};
}

void GtkEventLoop::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    tasks_.push_back(std::move(task));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventLoop::drain, this, nullptr);
}

int GtkEventLoop::drain(void* p) {
  auto* self = static_cast<GtkEventLoop*>(p);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->m_);
    batch.swap(self->tasks_);
    self->scheduled_ = false;
  }
  for (auto& t : batch) t();
  return G_SOURCE_REMOVE;
}

int GtkEventLoop::run() {
  if (quit_early_) return code_;
  running_ = true;
  gtk_main();
  running_ = false;
  return code_;
}

void GtkEventLoop::quit(int code) {
  code_ = code;
  if (running_)
    gtk_main_quit();
  else
    quit_early_ = true;
}

bool GtkEventLoop::on_main_thread() const { return std::this_thread::get_id() == main_; }

void GtkEventLoop::add_timer(std::chrono::milliseconds period, std::function<bool()> tick) {
  auto* fn = new std::function<bool()>(std::move(tick));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
      [](gpointer p) -> gboolean { return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      fn, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
}

void GtkEventLoop::on_terminate(std::function<void()> handler) {
  terminate_ = std::move(handler);
  auto cb = [](gpointer p) -> gboolean {
    auto* self = static_cast<GtkEventLoop*>(p);
    if (self->terminate_) self->terminate_();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, cb, this);
  g_unix_signal_add(SIGINT, cb, this);
  g_unix_signal_add(SIGHUP, cb, this);
}

namespace {

std::function<void()>* g_display_lost = nullptr;

// Xlib's last stop for a broken display connection (any of the program's): the toolkit's own handler would
// end the process at once; this one lets the program finish what must not be cut short first. Xlib ends the
// process if a handler returns, so it never does.
int on_display_io_error(Display*) {
  std::cerr << "[salida] se ha perdido la conexión con la pantalla" << std::endl;
  if (g_display_lost && *g_display_lost) (*g_display_lost)();
  std::cerr.flush();
  ::_exit(1);
}

}  // namespace

void GtkEventLoop::on_display_lost(std::function<void()> last_words) {
  if (!g_display_lost) g_display_lost = new std::function<void()>();
  *g_display_lost = std::move(last_words);
  XSetIOErrorHandler(&on_display_io_error);
}

// ------------------------------------------------------------------------------------------ pool

void ThreadPool::spawn_blocking(std::function<void()> work) {
  std::unique_lock lock(m_);
  queue_.push_back(std::move(work));
  // A waiting worker counts as idle until it wakes and takes a job: every job already queued has one of them
  // promised, so this job goes to an idle worker only when there are more idle workers than queued jobs.
  // Otherwise a new worker starts while there is room, and the job never waits behind a busy one.
  if (static_cast<std::size_t>(idle_) >= queue_.size() || workers_ >= max_) {
    cv_.notify_one();
    return;
  }
  ++workers_;
  lock.unlock();
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard again(m_);
    --workers_;
    workers_gone_.notify_all();
    if (workers_ == 0) {
      std::cerr << "[pool] no se pudo arrancar un hilo\n";
      std::abort();
    }
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(m_);
  stopping_ = true;
  cv_.notify_all();
  workers_gone_.wait(lock, [this] { return workers_ == 0; });
}

void ThreadPool::worker() {
  std::unique_lock lock(m_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty() || stopping_; });
      --idle_;
      // Idle for 10 s, or the pool is going: this worker leaves (the last unlock is its last touch of the pool).
      if (queue_.empty()) {
        --workers_;
        workers_gone_.notify_all();
        return;
      }
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // What a job throws ends the job, never the worker or the program. Jobs that answer someone catch
    // their own failures and answer them; this is the last stop for the rest.
    try {
      work();
    } catch (const std::exception& e) {
      std::cerr << "[pool] una tarea terminó con un error: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "[pool] una tarea terminó con un error inesperado\n";
    }
    lock.lock();
  }
}

int ThreadPool::idle_workers() {
  std::lock_guard lock(m_);
  return idle_;
}

bool ThreadPool::start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace teko
