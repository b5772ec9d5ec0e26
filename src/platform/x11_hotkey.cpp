/*
 * Grabs one key combination on the root window and reports its presses through callbacks, from a
 * detached thread that alone uses the xcb connection once started. start() connects, hands the
 * connection to the thread and returns a link; post() queues a new hotkey, or none, on that link
 * and wakes the thread through the eventfd. The thread alternates between key events and queued
 * changes, pushing one answer to the link per change. When its loop ends it releases the grab and
 * marks the link ended.
 */
#include "src/platform/x11_hotkey.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "core/grabadora.hpp"
#include "src/platform/x11_keymap.hpp"

namespace teko {

unsigned x_modifier_mask(std::uint32_t m) {
  unsigned out = 0;
  if (m & kHotkeyControl) out |= XCB_MOD_MASK_CONTROL;
  if (m & kHotkeyAlt) out |= XCB_MOD_MASK_1;
  if (m & kHotkeyShift) out |= XCB_MOD_MASK_SHIFT;
  if (m & kHotkeyWin) out |= XCB_MOD_MASK_4;
  return out;
}

namespace {

// How long a release waits for the press that would make it an auto-repeat.
constexpr int kRepeatPairWaitMs = 30;

// Shared by the caller and the thread through shared_ptr, so the eventfd stays open until the last
// of them lets go. The mutex guards the request queue; `ended` is atomic because post() reads it
// without the lock.
class X11HotkeyLink : public HotkeyLink {
 public:
  X11HotkeyLink() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11HotkeyLink() override {
    if (wake >= 0) ::close(wake);
  }
  std::optional<std::string> post(std::optional<RecorderHotkey> hotkey) override {
    if (ended.load()) return std::string("el hilo ya terminó");
    {
      std::lock_guard lock(m);
      requests.push_back(hotkey);
    }
    // Written after the request is queued, so a thread woken by it finds the request there.
    std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) != sizeof one) return std::string(std::strerror(errno));
    return std::nullopt;
  }

  int wake;
  std::mutex m;
  std::deque<std::optional<RecorderHotkey>> requests;
  std::atomic<bool> ended{false};
};

// The hotkey thread's connection and what it has grabbed.
class HotkeyThreadBody {
 public:
  HotkeyThreadBody(std::shared_ptr<X11HotkeyLink> link, HotkeyThreadStart start, xcb_connection_t* c)
      : link_(std::move(link)), start_(std::move(start)), c_(c) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~HotkeyThreadBody() { xcb_disconnect(c_); }

  void run() {
    if (start_.initial) {
      if (!grab(*start_.initial))
        std::cerr << "[atajo] " << format_hotkey(*start_.initial)
                  << " lo tiene otro programa: la grabadora queda sin atajo\n";
    }
    report();
    loop();
    ungrab();
    link_->ended.store(true);
  }

 private:
  // The four variants: as given, with CapsLock, with NumLock, with both.
  std::vector<std::uint16_t> variants(std::uint32_t modifiers) const {
    unsigned base = x_modifier_mask(modifiers);
    return {static_cast<std::uint16_t>(base), static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(base | XCB_MOD_MASK_2),
            static_cast<std::uint16_t>(base | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)};
  }

  // All four variants or none: a refusal undoes those already made. Callers hold no grab at this
  // point, so current_ stays empty on failure.
  bool grab(const RecorderHotkey& hk) {
    auto evdev = vk_to_evdev(static_cast<std::uint16_t>(hk.vk));
    // X keycodes are evdev codes plus 8 and must fit in 8 bits: evdev 30 becomes 38, and 247 is
    // the highest accepted.
    if (!evdev || *evdev + 8 > 255) return false;
    auto keycode = static_cast<xcb_keycode_t>(*evdev + 8);
    std::vector<std::uint16_t> done;
    for (auto mods : variants(hk.modifiers)) {
      auto cookie = xcb_grab_key_checked(c_, 1, root_, mods, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      // Waits for the server's verdict on this grab, which a plain request would only deliver
      // later as an error event.
      if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
        std::free(e);
        for (auto m : done) xcb_ungrab_key(c_, keycode, root_, m);
        xcb_flush(c_);
        return false;
      }
      done.push_back(mods);
    }
    current_ = hk;
    keycode_ = keycode;
    down_ = false;
    return true;
  }

  void ungrab() {
    if (!current_) return;
    for (auto mods : variants(current_->modifiers)) xcb_ungrab_key(c_, keycode_, root_, mods);
    xcb_flush(c_);
    current_.reset();
  }

  void report() {
    if (start_.registered) start_.registered(current_ ? current_->modifiers : 0, current_ ? current_->vk : 0);
  }

  // Releases the old hotkey first, since only one is tracked. If the new one is refused the old
  // one is tried again, and report() then tells what is really held, 0 and 0 for nothing. Asking
  // for no hotkey answers true.
  void change(const std::optional<RecorderHotkey>& want) {
    auto previous = current_;
    ungrab();
    bool ok = true;
    if (want) {
      ok = grab(*want);
      if (!ok && previous) grab(*previous);
    }
    report();
    link_->answers.push(ok);
  }

  void on_event(xcb_generic_event_t* e) {
    // The top bit only marks events sent by another client.
    std::uint8_t type = e->response_type & 0x7F;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      if (!current_ || k->detail != keycode_) return;
      if (start_.key_seen) start_.key_seen(true);
      // key_seen hears of repeats too; on_press runs once per hold. Press at 100, release and
      // press both at 600: on_press ran at 100 only, and down_ stays true.
      if (down_) return;  // still held
      down_ = true;
      if (start_.on_press) start_.on_press();
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(e);
      if (!current_ || k->detail != keycode_) return;
      if (start_.key_seen) start_.key_seen(false);
      // An auto-repeat comes as a release and a press of the same key with the same time stamp: the key
      // stays down. The server sends the two together; the press is given a moment to arrive.
      xcb_generic_event_t* next = xcb_poll_for_event(c_);
      if (!next) {
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        if (::poll(&p, 1, kRepeatPairWaitMs) > 0) next = xcb_poll_for_event(c_);
      }
      if (next) {
        std::uint8_t nt = next->response_type & 0x7F;
        auto* p = reinterpret_cast<xcb_key_press_event_t*>(next);
        if (nt == XCB_KEY_PRESS && p->detail == k->detail && p->time == k->time) {
          if (start_.key_seen) start_.key_seen(true);
          std::free(next);
          return;
        }
        down_ = false;
        // This event has already left the queue, so it is handled here or lost. down_ is cleared
        // first so that a genuine new press counts.
        on_event(next);
        std::free(next);
        return;
      }
      down_ = false;
    }
  }

  void loop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {link_->wake, POLLIN, 0}};
    while (!xcb_connection_has_error(c_)) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        on_event(e);
        std::free(e);
      }
      std::deque<std::optional<RecorderHotkey>> todo;
      {
        std::lock_guard lock(link_->m);
        todo.swap(link_->requests);
      }
      for (const auto& want : todo) change(want);
      // Changing grabs waits for server replies, which can pull key events into xcb's own queue
      // where poll() would not see them; going round again drains them before sleeping.
      if (!todo.empty()) continue;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        // Resets the eventfd counter so poll() can sleep again. The queue is emptied after this
        // read, on the next round, so a request posted in between is not missed.
        [[maybe_unused]] auto n = ::read(link_->wake, &v, sizeof v);
      }
    }
  }

  std::shared_ptr<X11HotkeyLink> link_;
  HotkeyThreadStart start_;
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  std::optional<RecorderHotkey> current_;
  xcb_keycode_t keycode_ = 0;
  bool down_ = false;
};

}  // namespace

X11HotkeyRegistrar::X11HotkeyRegistrar(std::string display) : display_(std::move(display)) {}

std::variant<std::shared_ptr<HotkeyLink>, std::string> X11HotkeyRegistrar::start(HotkeyThreadStart start,
                                                                                 std::chrono::milliseconds limit) {
  const char* name = display_.empty() ? nullptr : display_.c_str();
  if (!name && !std::getenv("DISPLAY")) return std::string("no hay pantalla X (DISPLAY)");
  xcb_connection_t* c = xcb_connect(name, nullptr);
  if (xcb_connection_has_error(c)) {
    // xcb_connect returns an object even on failure, and it still has to be released.
    xcb_disconnect(c);
    return std::string("no se pudo abrir la pantalla X");
  }
  auto link = std::make_shared<X11HotkeyLink>();
  auto ready = std::make_shared<AnswerQueue>();
  try {
    std::thread([link, start = std::move(start), c, ready]() mutable {
      HotkeyThreadBody body(link, std::move(start), c);
      // Signals that the thread is running, before the initial grab is tried; that result arrives
      // through the registered callback.
      ready->push(true);
      body.run();
    }).detach();
  } catch (const std::system_error& e) {
    // With no thread to own the connection, it is closed here; otherwise HotkeyThreadBody's
    // destructor does it.
    xcb_disconnect(c);
    return std::string(e.what());
  }
  if (!ready->pop_for(limit)) return std::string("no contestó a tiempo");
  return std::shared_ptr<HotkeyLink>(link);
}

}  // namespace teko
