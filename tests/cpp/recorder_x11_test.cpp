// The capture and the hotkey against a real X server (a private Xvfb): xdotool and XTest type, click and
// move; the capture records the right codes, keeps the stop key from the focused window and ignores
// synthetic input while a playback runs; the hotkey triggers once per press and is refused when another
// client holds it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <xcb/xcb.h>

#include "src/platform/x11_capture.hpp"
#include "src/platform/x11_hotkey.hpp"
#include "src/platform/x11_keymap.hpp"
#include "support/xvfb_server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace teko {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or 10 s pass.
template <class F>
bool wait_for(F cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Runs xdotool on `display` with `args` and waits for it to end.
bool xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = {"DISPLAY=" + display};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether some client holds a grab of `keycode` on the root window (another grab of it is refused). The
// probe's own grab, when it gets one, is held only while the server serves this connection alone: a grab
// the capture asks for meanwhile is answered after it is gone, so probing never takes the key from it.
bool key_grabbed(const std::string& display, xcb_keycode_t keycode) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_grab_server(c);
  xcb_generic_error_t* e = xcb_request_check(
      c, xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_ANY, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool taken = e != nullptr;
  std::free(e);
  if (!taken) xcb_ungrab_key(c, keycode, root, XCB_MOD_MASK_ANY);
  std::free(xcb_request_check(c, xcb_ungrab_server_checked(c)));
  xcb_disconnect(c);
  return taken;
}

// A focused window that records the keysyms of the key presses it receives.
class FocusedWindow {
 public:
  explicit FocusedWindow(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    XSetWindowAttributes attrs{};
    attrs.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 50, 50, 300, 200, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~FocusedWindow() { XCloseDisplay(dpy_); }
  // The key presses received so far.
  std::vector<KeySym> presses() {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == KeyPress) got_.push_back(XLookupKeysym(&e.xkey, 0));
    }
    return got_;
  }

 private:
  Display* dpy_;
  Window win_;
  std::vector<KeySym> got_;
};

// Counts what the source delivers before the capture decides, and passes it on.
class CountingSink : public CaptureSink {
 public:
  explicit CountingSink(InputCapture& c) : c_(c) {}
  bool on_key(const KeyInput& k, CaptureDesktop& d) override {
    keys++;
    if (k.injected) injected++;
    return c_.on_key(k, d);
  }
  void on_button(const RawButton& b, CaptureDesktop& d) override { c_.on_button(b, d); }
  void on_wheel(const RawWheel& w, CaptureDesktop& d) override { c_.on_wheel(w, d); }
  void on_move(const RawMove& m, CaptureDesktop& d) override { c_.on_move(m, d); }
  std::atomic<int> keys{0};
  std::atomic<int> injected{0};

 private:
  InputCapture& c_;
};

// A source that hands the X11 source a counting sink in front of the capture.
class CountingSource : public CaptureSource {
 public:
  CountingSource(std::string display, std::shared_ptr<CountingSink>* sink_out, InputCapture** capture)
      : x_(std::move(display)), sink_out_(sink_out), capture_(capture) {}
  std::unique_ptr<SourceThread> start(CaptureSink&) override {
    *sink_out_ = std::make_shared<CountingSink>(**capture_);
    return x_.start(**sink_out_);
  }

 private:
  X11CaptureSource x_;
  std::shared_ptr<CountingSink>* sink_out_;
  InputCapture** capture_;
};

class CaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = server_.start();
    if (!d) GTEST_SKIP() << "Xvfb is not installed";
    if (!testing::program_in_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display = *d;
    source = std::make_shared<CountingSource>(display, &sink, &capture_ptr);
    capture = std::make_shared<InputCapture>(source);
    capture_ptr = capture.get();
    xtest = XOpenDisplay(display.c_str());
  }
  void TearDown() override {
    if (capture) capture->stop_capture();
    if (xtest) XCloseDisplay(xtest);
  }
  std::vector<Evento> keys_recorded() {
    std::vector<Evento> out;
    if (auto p = capture->peek())
      for (const auto& e : p->events)
        if (e.kind == Evento::Kind::TeclaAbajo || e.kind == Evento::Kind::TeclaArriba) out.push_back(e);
    return out;
  }
  std::size_t recorded() {
    auto p = capture->peek();
    return p ? p->events.size() : 0;
  }
  void fake_key(unsigned keycode) {
    XTestFakeKeyEvent(xtest, keycode, True, 0);
    XTestFakeKeyEvent(xtest, keycode, False, 0);
    XSync(xtest, False);
  }

  testing::XvfbServer server_;
  std::string display;
  std::shared_ptr<CountingSink> sink;
  InputCapture* capture_ptr = nullptr;
  std::shared_ptr<CountingSource> source;
  std::shared_ptr<InputCapture> capture;
  Display* xtest = nullptr;
};

TEST_F(CaptureX11, RecordsKeysByPositionIncludingExtendedAndKeypadKeys) {
  capture->start_capture();
  ASSERT_TRUE(xdotool(display, {"key", "a", "Up", "Next", "KP_Enter"}));
  ASSERT_TRUE(wait_for([&] { return keys_recorded().size() >= 8; }));
  fake_key(105);  // right Control
  ASSERT_TRUE(wait_for([&] { return keys_recorded().size() >= 10; }));
  // The keypad's 8 by keycode: without NumLock the keypad's up, with it the keypad's digit.
  fake_key(80);
  ASSERT_TRUE(wait_for([&] { return keys_recorded().size() >= 12; }));
  fake_key(77);  // Num_Lock
  ASSERT_TRUE(wait_for([&] { return keys_recorded().size() >= 14; }));
  fake_key(80);
  ASSERT_TRUE(wait_for([&] { return keys_recorded().size() >= 16; }));
  std::vector<std::uint32_t> downs;
  for (const auto& e : keys_recorded())
    if (e.kind == Evento::Kind::TeclaAbajo) downs.push_back(e.code);
  fake_key(77);
  EXPECT_EQ(downs, (std::vector<std::uint32_t>{0x1E, 0xE048, 0xE51, 0xE1C, 0xE1D, 0xEE48, 0x45, 0x48}));
}

TEST_F(CaptureX11, ButtonsWheelAndMovesWithThePointerPosition) {
  capture->start_capture();
  // Moves within 16 ms of the start are dropped by design.
  ASSERT_TRUE(wait_for([&] { return capture->elapsed_ms().value_or(0) >= 20; }));
  XTestFakeMotionEvent(xtest, 0, 300, 200, 0);
  XSync(xtest, False);
  ASSERT_TRUE(wait_for([&] { return recorded() >= 1; }));
  ASSERT_TRUE(xdotool(display, {"click", "1", "click", "3", "click", "4", "click", "7", "click", "2"}));
  ASSERT_TRUE(wait_for([&] { return recorded() >= 9; }));
  auto out = capture->stop_capture().events;
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0].kind, Evento::Kind::Mover);
  EXPECT_EQ(out[0].x, 300);
  EXPECT_EQ(out[0].y, 200);
  EXPECT_EQ(out[1], Evento::button(true, 1, 300, 200, out[1].t));
  EXPECT_EQ(out[2], Evento::button(false, 1, 300, 200, out[2].t));
  EXPECT_EQ(out[3].code, 2u);  // X button 3 is the right button
  EXPECT_EQ(out[5], Evento::wheel(-1, 3, out[5].t));
  EXPECT_EQ(out[6], Evento::wheel(-1, 4, out[6].t));
  EXPECT_EQ(out[7].code, 3u);
}

TEST_F(CaptureX11, StopKeyNeverReachesTheFocusedWindow) {
  FocusedWindow win(display);
  capture->editor_capture = true;
  capture->start_capture();
  capture->set_stop_key(41);
  ASSERT_TRUE(wait_for([&] { return key_grabbed(display, 9); }));  // Escape
  ASSERT_TRUE(xdotool(display, {"key", "b"}));
  ASSERT_TRUE(wait_for([&] { return win.presses().size() == 1; }));
  ASSERT_TRUE(xdotool(display, {"key", "Escape", "c"}));
  ASSERT_TRUE(wait_for([&] { return win.presses().size() == 2; }));
  EXPECT_EQ(win.presses(), (std::vector<KeySym>{XK_b, XK_c}));
  // The capture's thread sees the raw events on its own connection, in its own time.
  ASSERT_TRUE(wait_for([&] { return capture->capture_stop_requested.load() && keys_recorded().size() == 4; }));
  std::vector<std::uint32_t> codes;
  for (const auto& e : keys_recorded()) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{0x30, 0x30, 0x2E, 0x2E}));  // Escape is not recorded
  // After the capture the key reaches the window again.
  capture->stop_capture();
  ASSERT_TRUE(xdotool(display, {"key", "Escape"}));
  ASSERT_TRUE(wait_for([&] { return win.presses().size() == 3; }));
}

// The stop key stops whatever modifiers are held, and with any of them it never reaches the focused window
// (NumLock on included); the modifier keys themselves do.
TEST_F(CaptureX11, StopKeyWithModifiersHeldNeverReachesTheFocusedWindow) {
  struct Case {
    std::int32_t stop_key;
    const char* typed;
    KeySym stop_sym;
    bool numlock;
  };
  const Case cases[] = {
      {41, "shift+Escape", XK_Escape, false},     {41, "ctrl+Escape", XK_Escape, false},
      {41, "super+Escape", XK_Escape, false},     {41, "ctrl+shift+Escape", XK_Escape, false},
      {41, "shift+Escape", XK_Escape, true},      {20, "shift+q", XK_q, false},
  };
  FocusedWindow win(display);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + (c.numlock ? " with NumLock" : ""));
    auto keycode = static_cast<xcb_keycode_t>(*packed_key_to_evdev(c.stop_key) + 8);
    if (c.numlock) fake_key(77);
    capture->editor_capture = true;
    capture->start_capture();
    capture->set_stop_key(c.stop_key);
    ASSERT_TRUE(wait_for([&] { return key_grabbed(display, keycode); }));
    ASSERT_TRUE(xdotool(display, {"key", c.typed, "c"}));
    auto presses = [&] {
      auto all = win.presses();
      return std::vector<KeySym>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    };
    ASSERT_TRUE(wait_for([&] {
      auto p = presses();
      return std::find(p.begin(), p.end(), XK_c) != p.end();
    }));
    auto got = presses();
    EXPECT_EQ(std::find(got.begin(), got.end(), c.stop_sym), got.end());
    EXPECT_TRUE(wait_for([&] { return capture->capture_stop_requested.load(); }));
    capture->stop_capture();
    ASSERT_TRUE(wait_for([&] { return !key_grabbed(display, keycode); }));
    if (c.numlock) fake_key(77);
    seen = win.presses().size();
  }
}

// Another client holding Escape with Alt (as a window manager's Alt+Escape binding does) and with CapsLock
// leaves the stop key's other combinations grabbed; the taken one is reported once, not at every event.
TEST_F(CaptureX11, EscapeTakenWithModifiersByAnotherClientStillNeverReachesTheWindow) {
  xcb_connection_t* wm = xcb_connect(display.c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(wm)).data->root;
  for (std::uint16_t m : {XCB_MOD_MASK_1, XCB_MOD_MASK_LOCK})
    ASSERT_EQ(xcb_request_check(wm, xcb_grab_key_checked(wm, 1, root, m, 9, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);
  FocusedWindow win(display);
  ::testing::internal::CaptureStderr();
  capture->editor_capture = true;
  capture->start_capture();
  capture->set_stop_key(41);
  ASSERT_TRUE(wait_for([&] { return sink != nullptr; }));
  for (int i = 0; i < 30; ++i) {
    XTestFakeMotionEvent(xtest, 0, 100 + 10 * i, 100, 0);
    XSync(xtest, False);
  }
  ASSERT_TRUE(xdotool(display, {"key", "Escape", "c"}));
  ASSERT_TRUE(wait_for([&] { return win.presses().size() == 1; }));
  ASSERT_TRUE(wait_for([&] { return capture->capture_stop_requested.load() && keys_recorded().size() == 2; }));
  capture->stop_capture();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(win.presses(), (std::vector<KeySym>{XK_c}));
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("[grabadora]", at)) != std::string::npos; ++at) lines++;
  EXPECT_EQ(lines, 1u) << err;
  xcb_disconnect(wm);
}

// The stop key held past the end of the capture: its auto-repeats never reach the focused window, and the
// key is the window's again once it is up.
TEST_F(CaptureX11, AStopKeyHeldPastTheCaptureTypesNothing) {
  FocusedWindow win(display);
  capture->editor_capture = true;
  capture->start_capture();
  capture->set_stop_key(20);  // Q
  auto q = static_cast<unsigned>(*packed_key_to_evdev(20) + 8);
  ASSERT_TRUE(wait_for([&] { return key_grabbed(display, static_cast<xcb_keycode_t>(q)); }));
  XTestFakeKeyEvent(xtest, q, True, 0);
  XSync(xtest, False);
  ASSERT_TRUE(wait_for([&] { return capture->capture_stop_requested.load(); }));
  capture->stop_capture();
  // Held on after the stop for longer than the server's repeat delay and a few repeats.
  unsigned delay = 660, interval = 40;
  XkbGetAutoRepeatRate(xtest, XkbUseCoreKbd, &delay, &interval);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay + 8 * interval));
  XTestFakeKeyEvent(xtest, q, False, 0);
  XSync(xtest, False);
  // Once the key is up the grab goes with the held thread.
  ASSERT_TRUE(wait_for([&] { return !key_grabbed(display, static_cast<xcb_keycode_t>(q)); }));
  ASSERT_TRUE(xdotool(display, {"key", "c"}));
  ASSERT_TRUE(wait_for([&] { return !win.presses().empty(); }));
  EXPECT_EQ(win.presses(), (std::vector<KeySym>{XK_c}));
}

// A click on a window of this process is told by the window under the pointer, through a frame as a window
// manager puts around its clients; a click elsewhere is recorded.
TEST_F(CaptureX11, AClickOnOurOwnWindowIsNotRecorded) {
  Display* dpy = XOpenDisplay(display.c_str());
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window frame = XCreateWindow(dpy, DefaultRootWindow(dpy), 400, 300, 200, 150, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attrs);
  Window client = XCreateWindow(dpy, frame, 0, 20, 200, 130, 0, CopyFromParent, InputOutput, CopyFromParent, 0,
                                &attrs);
  long pid = ::getpid();
  XChangeProperty(dpy, client, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  long state[2] = {1, 0};
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  XChangeProperty(dpy, client, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
  XMapWindow(dpy, client);
  XMapRaised(dpy, frame);
  XSync(dpy, False);
  capture->start_capture();
  ASSERT_TRUE(wait_for([&] { return sink != nullptr; }));
  ASSERT_TRUE(xdotool(display, {"mousemove", "500", "400", "click", "1", "mousemove", "50", "60", "click", "3"}));
  auto buttons = [&] {
    std::vector<Evento> out;
    if (auto p = capture->peek())
      for (const auto& e : p->events)
        if (e.kind == Evento::Kind::BotonAbajo || e.kind == Evento::Kind::BotonArriba) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(wait_for([&] { return buttons().size() >= 2; }));
  auto got = buttons();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Evento::button(true, 2, 50, 60, got[0].t));
  EXPECT_EQ(got[1], Evento::button(false, 2, 50, 60, got[1].t));
  XCloseDisplay(dpy);
}

TEST_F(CaptureX11, SyntheticInputIsIgnoredOnlyWhilePlaybackRuns) {
  capture->start_capture();
  ASSERT_TRUE(wait_for([&] { return sink != nullptr; }));
  capture->playback_active = true;
  ASSERT_TRUE(xdotool(display, {"key", "b", "click", "1"}));
  ASSERT_TRUE(wait_for([&] { return sink->keys.load() == 2; }));
  EXPECT_EQ(sink->injected.load(), 2);
  EXPECT_EQ(recorded(), 0u);
  capture->playback_active = false;
  ASSERT_TRUE(xdotool(display, {"key", "c"}));
  ASSERT_TRUE(wait_for([&] { return keys_recorded().size() == 2; }));
  EXPECT_EQ(keys_recorded()[0].code, 0x2Eu);
}

// ------------------------------------------------------------------------------------------ hotkey

class HotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = server_.start();
    if (!d) GTEST_SKIP() << "Xvfb is not installed";
    if (!testing::program_in_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display = *d;
  }
  std::shared_ptr<HotkeyLink> start(std::optional<RecorderHotkey> initial) {
    HotkeyThreadStart s;
    s.initial = initial;
    s.on_press = [this] { presses++; };
    s.registered = [this](std::uint32_t m, std::uint32_t vk) {
      std::lock_guard l(m_);
      registered = {m, vk};
    };
    s.key_seen = [this](bool press) { (press ? seen_down : seen_up)++; };
    X11HotkeyRegistrar reg(display);
    auto r = reg.start(std::move(s), 2000ms);
    if (auto* e = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << *e;
      return nullptr;
    }
    return std::get<std::shared_ptr<HotkeyLink>>(r);
  }
  std::pair<std::uint32_t, std::uint32_t> reg() {
    std::lock_guard l(m_);
    return registered;
  }

  testing::XvfbServer server_;
  std::string display;
  std::atomic<int> presses{0}, seen_down{0}, seen_up{0};
  std::mutex m_;
  std::pair<std::uint32_t, std::uint32_t> registered{99, 99};
};

TEST_F(HotkeyX11, PressTriggersOnceEvenWhenHeld) {
  auto link = start(RecorderHotkey{kHotkeyControl | kHotkeyAlt, 'R'});
  ASSERT_TRUE(link);
  ASSERT_TRUE(wait_for([&] { return reg().second == 'R'; }));
  ASSERT_TRUE(xdotool(display, {"key", "ctrl+alt+r"}));
  ASSERT_TRUE(wait_for([&] { return presses.load() == 1 && seen_up.load() == 1; }));
  // Held: the server repeats the key; the thread still counts one press.
  ASSERT_TRUE(xdotool(display, {"keydown", "ctrl+alt+r"}));
  ASSERT_TRUE(wait_for([&] { return seen_down.load() >= 4; }));
  ASSERT_TRUE(xdotool(display, {"keyup", "ctrl+alt+r"}));
  ASSERT_TRUE(wait_for([&] { return seen_up.load() >= 2; }));
  EXPECT_EQ(presses.load(), 2);
  // With NumLock on the grab still holds.
  ASSERT_TRUE(xdotool(display, {"key", "Num_Lock", "ctrl+alt+r", "Num_Lock"}));
  ASSERT_TRUE(wait_for([&] { return presses.load() == 3; }));
}

TEST_F(HotkeyX11, ACombinationAnotherClientHoldsIsRefusedAndTheOldOneKept) {
  // Another client grabs Ctrl+Alt+T first.
  xcb_connection_t* other = xcb_connect(display.c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  auto t_code = static_cast<xcb_keycode_t>(*vk_to_evdev('T') + 8);
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                                          t_code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);
  auto link = start(RecorderHotkey{kHotkeyControl | kHotkeyAlt, 'R'});
  ASSERT_TRUE(link);
  ASSERT_FALSE(link->post(RecorderHotkey{kHotkeyControl | kHotkeyAlt, 'T'}));
  EXPECT_EQ(link->answers.pop_for(2000ms), false);
  EXPECT_EQ(reg(), (std::pair<std::uint32_t, std::uint32_t>{kHotkeyControl | kHotkeyAlt, 'R'}));
  ASSERT_TRUE(xdotool(display, {"key", "ctrl+alt+r"}));
  ASSERT_TRUE(wait_for([&] { return presses.load() == 1; }));
  // A free one is taken, and no hotkey at all is accepted.
  ASSERT_FALSE(link->post(RecorderHotkey{kHotkeyWin, 0x7C}));
  EXPECT_EQ(link->answers.pop_for(2000ms), true);
  EXPECT_EQ(reg(), (std::pair<std::uint32_t, std::uint32_t>{kHotkeyWin, 0x7C}));
  ASSERT_FALSE(link->post(std::nullopt));
  EXPECT_EQ(link->answers.pop_for(2000ms), true);
  EXPECT_EQ(reg(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  xcb_disconnect(other);
}

TEST(HotkeyNoDisplay, FailsToStart) {
  X11HotkeyRegistrar reg(":97531");
  auto r = reg.start({}, 2000ms);
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
}

}  // namespace
}  // namespace teko
