#include "src/platform/x11_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "src/platform/foreground_rect.hpp"
#include "src/platform/x11_keymap.hpp"
#include "src/platform/xcb_util.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace teko {

namespace {

// What the handle and the thread share; the thread holds its own reference, so a thread left to go on
// after a bounded wait never touches freed memory.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  bool ended = false;
  // The thread no longer touches the sink: it only keeps a held stop key from the focused window until
  // the key comes up, then ends by itself.
  bool let_go = false;
  std::string error;
  std::atomic<bool> quit{false};
  std::atomic<std::int32_t> wanted_grab{-1};
  int wake = -1;  // eventfd

  ~Shared() {
    if (wake >= 0) ::close(wake);
  }
  void poke() {
    std::uint64_t one = 1;
    if (wake >= 0) [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  void finish(std::string err = {}) {
    std::lock_guard lock(m);
    if (!err.empty()) error = std::move(err);
    ended = true;
    cv.notify_all();
  }
};

// The body of the capture thread: its connections and what it knows of the server.
class CaptureThreadBody : public CaptureDesktop {
 public:
  CaptureThreadBody(std::shared_ptr<Shared> shared, std::string display, CaptureSink& sink)
      : shared_(std::move(shared)), display_(std::move(display)), sink_(sink), foreground_(display_) {}

  void run() {
    std::string err = open();
    if (!err.empty()) {
      close();
      shared_->finish(err);
      return;
    }
    {
      std::lock_guard lock(shared_->m);
      shared_->ready = true;
      shared_->cv.notify_all();
    }
    loop();
    if (dpy_ && xc_ && !xcb_connection_has_error(xc_)) hold_until_released();
    close();
    shared_->finish();
  }

  // ---- CaptureDesktop
  bool own_window_in_front() override {
    if (!xc_) return false;
    auto active = window_property(root_, net_active_, XCB_ATOM_WINDOW);
    if (!active || *active == 0) return false;
    auto pid = window_property(*active, net_pid_, XCB_ATOM_CARDINAL);
    return pid && *pid == static_cast<std::uint32_t>(::getpid());
  }
  std::optional<WindowRect> foreground_rect() override { return foreground_.foreground_rect(); }
  std::uint32_t held_modifiers() override {
    XkbStateRec st{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return 0;
    std::uint32_t out = 0;
    if (st.mods & ControlMask) out |= kHotkeyControl;
    if (st.mods & Mod1Mask) out |= kHotkeyAlt;
    if (st.mods & ShiftMask) out |= kHotkeyShift;
    if (st.mods & Mod4Mask) out |= kHotkeyWin;
    return out;
  }

 private:
  std::string open() {
    dpy_ = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!dpy_) return "no hay pantalla X";
    root_ = DefaultRootWindow(dpy_);
    int event = 0, error = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) return "el servidor X no tiene XInput";
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
      return "el servidor X no tiene XInput 2.1";
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    XISelectEvents(dpy_, root_, &mask, 1);
    find_xtest_devices();
    find_master_pointer();
    if (!pointer_) return "el servidor X no tiene puntero";
    int xkb_op = 0, xkb_ev = 0, xkb_err = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &xkb_op, &xkb_ev, &xkb_err, &xkb_major, &xkb_minor))
      numlock_mask_ = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
    XSync(dpy_, False);
    xc_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (xcb_connection_has_error(xc_)) return "no hay pantalla X";
    net_active_ = xcb_atom(xc_, "_NET_ACTIVE_WINDOW");
    net_pid_ = xcb_atom(xc_, "_NET_WM_PID");
    wm_state_ = xcb_atom(xc_, "WM_STATE");
    return {};
  }

  void close() {
    if (xc_) xcb_disconnect(xc_);  // its grab goes with it
    xc_ = nullptr;
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  void find_master_pointer() {
    int n = 0;
    XIDeviceInfo* devs = XIQueryDevice(dpy_, XIAllMasterDevices, &n);
    for (int i = 0; i < n && !pointer_; ++i)
      if (devs[i].use == XIMasterPointer) pointer_ = devs[i].deviceid;
    XIFreeDeviceInfo(devs);
  }

  void find_xtest_devices() {
    Atom prop = XInternAtom(dpy_, "XTEST Device", True);
    if (prop == None) return;
    int n = 0;
    XIDeviceInfo* devs = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (devs[i].use != XISlaveKeyboard && devs[i].use != XISlavePointer) continue;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XIGetProperty(dpy_, devs[i].deviceid, prop, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                        &data) == Success &&
          data) {
        if (items > 0 && format == 8 && data[0] != 0) xtest_.insert(devs[i].deviceid);
        XFree(data);
      }
    }
    XIFreeDeviceInfo(devs);
  }

  std::optional<std::uint32_t> window_property(std::uint32_t window, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(xc_, 0, window, prop, type, 0, 1);
    XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(xc_, cookie, nullptr)};
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.r) < 4) return std::nullopt;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(reply.r));
  }

  // The stop key is grabbed with every combination of the eight modifier bits (Shift, Lock, Control,
  // Mod1 to Mod5): it stops the recording whatever is held, so it never reaches the focused window either.
  // Each combination is a grab of its own, asked for all at once and checked afterwards: a grab with any
  // modifier would fail whole on the first combination another client holds (a window manager's
  // Alt+Escape), whereas this way that combination alone is lost.
  static constexpr unsigned kModifierCombinations = 256;

  void apply_grab() {
    std::int32_t want = shared_->wanted_grab.load();
    if (applied_ == want) return;
    applied_ = want;
    if (grab_key_) xcb_ungrab_key(xc_, *grab_key_, root_, XCB_MOD_MASK_ANY);  // this client's grabs only
    grab_key_.reset();
    grab_masks_.clear();
    std::optional<std::uint32_t> evdev = packed_key_to_evdev(want);
    if (evdev && *evdev + 8 <= 255) {
      auto keycode = static_cast<std::uint8_t>(*evdev + 8);
      std::vector<xcb_void_cookie_t> asked;
      asked.reserve(kModifierCombinations);
      for (unsigned m = 0; m < kModifierCombinations; ++m)
        asked.push_back(xcb_grab_key_checked(xc_, 1, root_, static_cast<std::uint16_t>(m), keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      bool taken = false;
      for (unsigned m = 0; m < kModifierCombinations; ++m) {
        if (xcb_generic_error_t* e = xcb_request_check(xc_, asked[m])) {
          std::free(e);
          taken = true;
        } else {
          grab_masks_.push_back(static_cast<std::uint16_t>(m));
        }
      }
      grab_key_ = keycode;
      if (taken)
        std::cerr << "[grabadora] otro programa ya reserva la tecla de parada con algún modificador: con esa "
                     "combinación la ventana activa también la recibirá\n";
    }
    xcb_flush(xc_);
  }

  bool key_down(std::uint8_t keycode) {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

  // After the capture: while the grabbed stop key is still held, the grab stays (the server would send
  // its auto-repeats to the focused window otherwise) and what arrives is dropped, until the key is up.
  void hold_until_released() {
    if (!grab_key_ || grab_masks_.empty() || !key_down(*grab_key_)) return;
    {
      std::lock_guard lock(shared_->m);
      shared_->let_go = true;
      shared_->cv.notify_all();
    }
    pollfd fds[3] = {{ConnectionNumber(dpy_), POLLIN, 0}, {xcb_get_file_descriptor(xc_), POLLIN, 0},
                     {shared_->wake, POLLIN, 0}};
    while (key_down(*grab_key_)) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
      }
      while (xcb_generic_event_t* e = xcb_poll_for_event(xc_)) std::free(e);
      if (xcb_connection_has_error(xc_)) return;
      // The release wakes the poll as a raw event; the timeout only re-reads the key's state.
      int n = ::poll(fds, 3, 50);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
      if (fds[2].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(shared_->wake, &v, sizeof v);
      }
    }
  }

  struct Pointer {
    std::int32_t x = 0, y = 0;
    Window child = 0;  // the child of the root window under the pointer (a window manager's frame, or a client)
  };
  Pointer pointer() {
    Window r = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(dpy_, pointer_, root_, &r, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
      return {};
    if (buttons.mask) XFree(buttons.mask);
    return {static_cast<std::int32_t>(rx), static_cast<std::int32_t>(ry), child};
  }

  // The client window of a top-level window: the window itself when it carries WM_STATE, else the first
  // descendant that does (a window manager puts its frame between the root and the client).
  std::optional<std::uint32_t> client_window(std::uint32_t window, int depth = 0) {
    if (wm_state_ == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(xc_, 0, window, wm_state_, XCB_ATOM_ANY, 0, 0);
    XcbReply<xcb_get_property_reply_t> state{xcb_get_property_reply(xc_, cookie, nullptr)};
    if (state && state->type != XCB_ATOM_NONE) return window;
    if (depth >= 3) return std::nullopt;
    XcbReply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(xc_, xcb_query_tree(xc_, window), nullptr)};
    if (!tree) return std::nullopt;
    const xcb_window_t* kids = xcb_query_tree_children(tree.r);
    for (int i = xcb_query_tree_children_length(tree.r) - 1; i >= 0; --i)
      if (auto c = client_window(kids[i], depth + 1)) return c;
    return std::nullopt;
  }

  // Whether the top-level window under the pointer belongs to this process.
  bool own_window_at(Window child) {
    if (!child || !xc_) return false;
    auto top = static_cast<std::uint32_t>(child);
    auto pid = window_property(top, net_pid_, XCB_ATOM_CARDINAL);
    if (!pid)
      if (auto client = client_window(top)) pid = window_property(*client, net_pid_, XCB_ATOM_CARDINAL);
    return pid && *pid == static_cast<std::uint32_t>(::getpid());
  }

  bool numlock_on() {
    if (!numlock_mask_) return false;
    XkbStateRec st{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return false;
    return (st.locked_mods & numlock_mask_) != 0;
  }

  void handle(XEvent& ev) {
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(dpy_, cookie)) return;
    const auto* re = static_cast<const XIRawEvent*>(cookie->data);
    bool injected = xtest_.count(re->sourceid) > 0 || xtest_.count(re->deviceid) > 0;
    switch (cookie->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        if (re->detail < 8) break;
        auto evdev = static_cast<std::uint32_t>(re->detail - 8);
        // Only the keypad's keys depend on NumLock: the state is asked for them alone.
        bool keypad = evdev >= 71 && evdev <= 83;
        auto key = evdev_to_vk(evdev, keypad && numlock_on());
        if (key) sink_.on_key(KeyInput{cookie->evtype == XI_RawKeyPress, key->vk, key->extended, injected}, *this);
        break;
      }
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        bool press = cookie->evtype == XI_RawButtonPress;
        int b = re->detail;
        if (b >= 4 && b <= 7) {
          // One wheel notch per press: 4 away from the user, 5 towards, 6 left, 7 right.
          if (!press) break;
          RawWheel w;
          w.notches = (b == 4 || b == 7) ? -1 : 1;
          w.direction = b <= 5 ? 3 : 4;
          w.injected = injected;
          sink_.on_wheel(w, *this);
          break;
        }
        std::uint32_t button = b == 1 ? 1 : b == 3 ? 2 : b == 2 ? 3 : b == 8 ? 4 : b == 9 ? 5 : 0;
        if (!button) break;
        // Decided now, at the press or release, not by the window the desktop calls active: a click on one
        // of our windows activates it only afterwards.
        auto p = pointer();
        sink_.on_button(RawButton{press, button, p.x, p.y, injected, own_window_at(p.child)}, *this);
        break;
      }
      case XI_RawMotion: {
        auto p = pointer();
        sink_.on_move(RawMove{p.x, p.y, injected}, *this);
        break;
      }
      default:
        break;
    }
    XFreeEventData(dpy_, cookie);
  }

  void loop() {
    pollfd fds[3] = {{ConnectionNumber(dpy_), POLLIN, 0}, {xcb_get_file_descriptor(xc_), POLLIN, 0},
                     {shared_->wake, POLLIN, 0}};
    while (!shared_->quit.load()) {
      apply_grab();
      while (XPending(dpy_) > 0 && !shared_->quit.load()) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      // The grab's own key events are of no use here.
      while (xcb_generic_event_t* e = xcb_poll_for_event(xc_)) std::free(e);
      if (xcb_connection_has_error(xc_)) break;
      if (shared_->quit.load()) break;
      if (XPending(dpy_) > 0) continue;
      int n = ::poll(fds, 3, -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
      if (fds[2].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(shared_->wake, &v, sizeof v);
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  std::string display_;
  CaptureSink& sink_;
  X11ForegroundWindow foreground_;
  Display* dpy_ = nullptr;
  xcb_connection_t* xc_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int pointer_ = 0;
  unsigned numlock_mask_ = 0;
  std::set<int> xtest_;
  xcb_atom_t net_active_ = XCB_ATOM_NONE;
  xcb_atom_t net_pid_ = XCB_ATOM_NONE;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  // The stop key as last applied (whether or not every grab succeeded), its keycode and the modifier
  // combinations held.
  std::optional<std::int32_t> applied_;
  std::optional<std::uint8_t> grab_key_;
  std::vector<std::uint16_t> grab_masks_;
};

class X11SourceThread : public SourceThread {
 public:
  X11SourceThread(std::string display, CaptureSink& sink) : shared_(std::make_shared<Shared>()) {
    shared_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto shared = shared_;
    try {
      thread_ = std::thread([shared, display = std::move(display), &sink] {
        CaptureThreadBody body(shared, display, sink);
        body.run();
      });
    } catch (const std::system_error& e) {
      shared_->finish(e.what());
    }
  }
  ~X11SourceThread() override { quit(std::chrono::milliseconds(0)); }

  bool wait_ready(std::chrono::milliseconds limit) override {
    std::unique_lock lock(shared_->m);
    shared_->cv.wait_for(lock, limit, [this] { return shared_->ready || shared_->ended; });
    return shared_->ready && !shared_->ended;
  }
  void grab_stop_key(std::int32_t stop_key) override {
    shared_->wanted_grab.store(stop_key);
    shared_->poke();
  }
  void quit(std::chrono::milliseconds limit) override {
    shared_->quit.store(true);
    shared_->poke();
    if (!thread_.joinable()) return;
    bool ended;
    {
      std::unique_lock lock(shared_->m);
      shared_->cv.wait_for(lock, limit, [this] { return shared_->ended || shared_->let_go; });
      ended = shared_->ended;
    }
    if (ended)
      thread_.join();
    else
      thread_.detach();
  }
  std::string error() override {
    std::lock_guard lock(shared_->m);
    return shared_->error.empty() ? "no contestó a tiempo" : shared_->error;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

X11CaptureSource::X11CaptureSource(std::string display) : display_(std::move(display)) {}

std::unique_ptr<SourceThread> X11CaptureSource::start(CaptureSink& sink) {
  return std::make_unique<X11SourceThread>(display_, sink);
}

}  // namespace teko
