/*
 * Runs a DeviceLink on background threads and forwards the command calls straight to it. One
 * search thread repeatedly asks the link for new workers and gives each a detached thread of its
 * own. The stop flag and the worker count sit in a shared block under one mutex, and the threads
 * hold their own references to it and to the link. Destruction signals stop, joins the search and
 * then waits until the count is back to zero.
 */
#include "src/serial/serial_service.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace teko {

namespace {

class ThreadedSerialService final : public SerialService {
 public:
  explicit ThreadedSerialService(DeviceLinkOptions options)
      : link_(std::make_shared<DeviceLink>(std::move(options))), threads_(std::make_shared<Threads>()) {}

  ~ThreadedSerialService() override {
    {
      std::lock_guard lock(threads_->mutex);
      threads_->stop = true;
    }
    threads_->cv.notify_all();
    link_->stop();
    // The join comes before the wait on the count because only the search thread raises it. Once
    // it has ended, a count of zero is final.
    if (search_.joinable()) search_.join();
    // Workers close their ports at their next pass (at most one read time-out away).
    std::unique_lock lock(threads_->mutex);
    threads_->cv.wait(lock, [&] { return threads_->workers == 0; });
  }

  void start(std::shared_ptr<App> app, MacroLineHooks hooks) override {
    // A second call while the search thread exists changes nothing, and its app and hooks are
    // dropped.
    if (search_.joinable()) return;
    link_->start(std::move(app), std::move(hooks));
    search_ = std::thread([link = link_, threads = threads_] { run_port_search(link, threads); });
  }

  bool send(const std::string& cmd) override { return link_->send(cmd); }
  bool send_bytes(std::span<const std::uint8_t> bytes) override { return link_->send_bytes(bytes); }
  bool send_to(const std::string& port, const std::string& serial, const std::string& cmd) override {
    return link_->send_to(port, serial, cmd);
  }
  nlohmann::json get_info() override { return link_->get_info(); }
  std::string get_status() override { return link_->get_status(); }
  bool reconnect() override { return link_->reconnect(); }
  nlohmann::json list_devices() override { return link_->list_devices(); }
  bool select_device(const std::string& port) override { return link_->select_device(port); }
  bool refresh_mirror(const std::string& port) override { return link_->refresh_mirror(port); }

 private:
  struct Threads {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    int workers = 0;
  };

  static void run_port_search(std::shared_ptr<DeviceLink> link, std::shared_ptr<Threads> threads) {
    link->search_begin();
    for (;;) {
      for (auto& worker : link->search_step()) {
        {
          std::lock_guard lock(threads->mutex);
          // Counted before the thread exists, so the destructor cannot see zero while a worker is
          // about to start.
          ++threads->workers;
        }
        try {
          std::thread([worker, threads] {
            worker->run();
            {
              std::lock_guard lock(threads->mutex);
              --threads->workers;
            }
            // The captured shared pointer keeps the condition variable alive here, even if the
            // destructor has already seen zero and returned.
            threads->cv.notify_all();
          }).detach();
        } catch (const std::system_error& e) {
          std::fprintf(stderr, "[serie] no se pudo lanzar el hilo de %s: %s\n", worker->name().c_str(), e.what());
          worker->finish();
          std::lock_guard lock(threads->mutex);
          // No thread will run to undo the increment, and a count left too high would block the
          // destructor for ever. No notify is needed, since the destructor waits only after
          // joining this thread.
          --threads->workers;
        }
      }
      std::unique_lock lock(threads->mutex);
      // Sleeps up to kSearchWake between passes but wakes at once on stop. The lock is held only
      // around this wait, so the search step runs without it.
      if (threads->cv.wait_for(lock, kSearchWake, [&] { return threads->stop; })) return;
    }
  }

  std::shared_ptr<DeviceLink> link_;
  std::shared_ptr<Threads> threads_;
  std::thread search_;
};

}  // namespace

std::unique_ptr<SerialService> make_serial_service(DeviceLinkOptions options) {
  return std::make_unique<ThreadedSerialService>(std::move(options));
}

}  // namespace teko
