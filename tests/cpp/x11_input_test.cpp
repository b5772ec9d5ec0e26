// The X11 layer against a real X server (a private Xvfb): a small client window records what it receives.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "core/utf8.hpp"
#include "src/platform/foreground_rect.hpp"
#include "src/platform/x11_input.hpp"
#include "src/sequences/player.hpp"
#include "src/platform/x11_clipboard.hpp"
#include "support/sequence_fakes.hpp"
#include "support/xvfb_server.hpp"

namespace teko {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWinX = 100, kWinY = 100, kWinW = 400, kWinH = 300;

struct Received {
  int type;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  KeySym sym = NoSymbol;
  unsigned state = 0;
  unsigned button = 0;
  int x = 0, y = 0;
};

std::optional<char32_t> keysym_char(KeySym ks) {
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<char32_t>(ks);
  if ((ks & 0xFF000000UL) == 0x01000000UL) return static_cast<char32_t>(ks & 0x00FFFFFFUL);
  if (ks == XK_Return || ks == XK_KP_Enter) return U'\n';
  if (ks == XK_Tab) return U'\t';
  return std::nullopt;
}


// A window that keeps the focus and records keys, buttons and the text they type, as a text field would:
// characters by their keysyms (after the keyboard mapping changes it is told about) and Ctrl+V pasting
// the CLIPBOARD selection.
class RecordingClient {
 public:
  explicit RecordingClient(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), kWinX, kWinY, kWinW, kWinH, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    paste_prop_ = XInternAtom(dpy_, "PEGADO", False);
    XMapRaised(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Xlib loads its keyboard description, and asks for notices of its changes, at the first lookup. Done
    // lazily at the first key, a mapping changed before that request reached the server would never be
    // noticed and later keys would read a stale map.
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = dpy_;
    probe.window = win_;
    probe.keycode = 38;
    char buf[8];
    KeySym sym = NoSymbol;
    XLookupString(&probe, buf, sizeof buf, &sym, nullptr);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~RecordingClient() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }

  bool ok() const { return dpy_ != nullptr; }
  Window window() const { return win_; }

  // Waits up to 5 s for `done` (given the events and the text received) to hold.
  template <typename Pred>
  bool wait(Pred done) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, 5s, [&] { return done(received_, typed_); });
  }
  bool wait_events(std::size_t n) {
    return wait([&](const std::vector<Received>& r, const std::string&) { return r.size() >= n; });
  }
  bool wait_text(const std::string& want) {
    return wait([&](const std::vector<Received>&, const std::string& t) { return t == want; });
  }
  std::string typed() {
    std::lock_guard g(m_);
    return typed_;
  }
  std::vector<Received> received() {
    std::lock_guard g(m_);
    return received_;
  }

 private:
  void loop() {
    const int fd = ConnectionNumber(dpy_);
    while (!quit_) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  void handle(XEvent& e) {
    std::lock_guard g(m_);
    switch (e.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case KeyPress: {
        char buf[32];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        received_.push_back({KeyPress, sym, e.xkey.state});
        if (e.xkey.state & ControlMask) {
          if (sym == XK_v || sym == XK_V)
            XConvertSelection(dpy_, clipboard_, utf8_, paste_prop_, win_, e.xkey.time);
        } else if (auto c = keysym_char(sym)) {
          append_utf8(typed_, *c);
        }
        break;
      }
      case KeyRelease: {
        char buf[32];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        received_.push_back({KeyRelease, sym, e.xkey.state});
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        received_.push_back({e.type, NoSymbol, e.xbutton.state, e.xbutton.button, e.xbutton.x, e.xbutton.y});
        break;
      case SelectionNotify:
        if (e.xselection.property != None) {
          Atom type;
          int format;
          unsigned long n, after;
          unsigned char* data = nullptr;
          XGetWindowProperty(dpy_, win_, paste_prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                             &data);
          if (data) {
            typed_.append(reinterpret_cast<char*>(data), n);
            XFree(data);
          }
        }
        break;
      default:
        break;
    }
    cv_.notify_all();
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, paste_prop_ = 0;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::string typed_;
};

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XInitThreads();
    server_ = new testing::XvfbServer();
    if (!server_->start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb is not installed";
    display = server_->display();
    client = std::make_unique<RecordingClient>(display);
    ASSERT_TRUE(client->ok());
    input = std::make_shared<X11InputInjector>(display);
    ASSERT_TRUE(input->connected());
  }
  void TearDown() override {
    input.reset();
    client.reset();
  }

  // An environment over the real X server with the fakes for everything else.
  SequenceEnv env() {
    SequenceEnv e = fakes.env();
    e.input = input;
    e.clock = std::make_shared<SteadyPlayerClock>();
    return e;
  }

  std::pair<int, int> pointer() {
    Display* d = XOpenDisplay(display.c_str());
    Window root = DefaultRootWindow(d), child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d, root, &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(d);
    return {rx, ry};
  }

  static testing::XvfbServer* server_;
  std::string display;
  std::unique_ptr<RecordingClient> client;
  std::shared_ptr<X11InputInjector> input;
  testing::FakeDesktop fakes;
  std::shared_ptr<App> app = std::make_shared<testing::FakeApp>();
};

testing::XvfbServer* X11::server_ = nullptr;

TEST_F(X11, ChordsArriveAsKeysWithTheirModifiers) {
  // Ctrl+Shift+C, then Right Ctrl + the extended Left arrow, then Home without the extended flag.
  run_actions(env(), app, Json{{"actions", Json::parse(R"([
    {"type": "hotkey", "modifier": 3, "keycode": 6},
    {"type": "hotkey", "modifier": 16, "keycode": 80},
    {"type": "key_down", "modifier": 0, "keycode": 40}
  ])")}},
              Json::array(), nullptr);
  input->send(std::vector<InputRecord>{InputRecord::key({0x24, false}, false), InputRecord::key({0x24, false}, true)});
  ASSERT_TRUE(client->wait_events(14)) << client->received().size();
  auto got = client->received();
  ASSERT_EQ(got.size(), 14u);
  const std::pair<int, KeySym> want[] = {
      {KeyPress, XK_Control_L}, {KeyPress, XK_Shift_L}, {KeyPress, XK_C},       {KeyRelease, XK_C},
      {KeyRelease, XK_Shift_L}, {KeyRelease, XK_Control_L}, {KeyPress, XK_Control_R}, {KeyPress, XK_Left},
      {KeyRelease, XK_Left},    {KeyRelease, XK_Control_R}, {KeyPress, XK_Return},    {KeyRelease, XK_Return},
      {KeyPress, XK_KP_Home},   {KeyRelease, XK_KP_Home},
  };
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(got[i].type, want[i].first) << i;
    EXPECT_EQ(got[i].sym, want[i].second) << i << " " << XKeysymToString(got[i].sym);
  }
  // The letter arrived with both modifiers down.
  EXPECT_EQ(got[2].state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  EXPECT_EQ(got[8].state & ControlMask, unsigned(ControlMask));
}

TEST_F(X11, UnicodeCharactersWithoutAKeyAreTypedOnSpareKeycodes) {
  const std::string text = "Añadir canción: él pidió más café, ¿sí? ¡Ñandú! \xF0\x9F\x98\x80 ok";
  // Each character as the player types short runs: one batch per UTF-16 unit.
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    cps.push_back(cp);
    i += len;
  }
  for (char32_t cp : cps) {
    std::vector<std::uint16_t> units;
    if (cp >= 0x10000) {
      units = {static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)),
               static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
    } else {
      units = {static_cast<std::uint16_t>(cp)};
    }
    for (auto u : units) input->send(std::vector<InputRecord>{InputRecord::unicode(u, false), InputRecord::unicode(u, true)});
    std::this_thread::sleep_for(4ms);
  }
  EXPECT_TRUE(client->wait_text(text)) << client->typed();
}

// The number of keycodes without any symbol.
int empty_keycodes(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  int empty = 0;
  for (int code = lo; code <= hi; ++code) {
    bool e = true;
    for (int i = 0; i < per; ++i) e = e && map[(code - lo) * per + i] == NoSymbol;
    empty += e;
  }
  XFree(map);
  XCloseDisplay(d);
  return empty;
}

TEST_F(X11, ManyCharactersReuseSpareKeycodesAndGiveThemBack) {
  input.reset();  // a fresh injector, measured from before its first use
  const int before = empty_keycodes(display);
  input = std::make_shared<X11InputInjector>(display);
  // Greek and Cyrillic letters: more distinct characters than there are spare keycodes. Each is typed once
  // the window has read the one before: a client reads a keycode's symbols when it handles the event, so one
  // that fell a whole round of spare keycodes behind would read a later character's mapping.
  std::string want;
  auto type = [&](char32_t c) {
    input->send(std::vector<InputRecord>{InputRecord::unicode(static_cast<std::uint16_t>(c), false),
                                         InputRecord::unicode(static_cast<std::uint16_t>(c), true)});
    want += static_cast<char>(0xC0 | (c >> 6));
    want += static_cast<char>(0x80 | (c & 0x3F));
    return client->wait_text(want);
  };
  for (char32_t c = 0x3B1; c <= 0x3C9; ++c) ASSERT_TRUE(type(c)) << client->typed();
  for (char32_t c = 0x430; c <= 0x44F; ++c) ASSERT_TRUE(type(c)) << client->typed();
  EXPECT_TRUE(client->wait_text(want)) << client->typed();
  EXPECT_LT(empty_keycodes(display), before);  // some are still mapped while the injector lives
  input.reset();
  EXPECT_EQ(empty_keycodes(display), before);
}

TEST_F(X11, KeycodesTakenByAnotherClientAreLeftAlone) {
  ASSERT_TRUE(input->connected());  // the injector has looked at the keyboard mapping already
  // Another program (a layout change) now gives the highest free keycode a symbol of its own.
  Display* other = XOpenDisplay(display.c_str());
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(other, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(other, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  int taken = 0;
  for (int code = hi; code >= lo && !taken; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - lo) * per + i] == NoSymbol;
    if (empty) taken = code;
  }
  XFree(map);
  ASSERT_NE(taken, 0);
  std::vector<KeySym> mine(static_cast<std::size_t>(per), XK_F35);
  XChangeKeyboardMapping(other, static_cast<KeyCode>(taken), per, mine.data(), 1);
  XSync(other, False);

  input->send(std::vector<InputRecord>{InputRecord::unicode(0xF1, false), InputRecord::unicode(0xF1, true)});
  EXPECT_TRUE(client->wait_text("\xC3\xB1")) << client->typed();
  KeySym* after = XGetKeyboardMapping(other, static_cast<KeyCode>(taken), 1, &per);
  EXPECT_EQ(after[0], static_cast<KeySym>(XK_F35));
  XFree(after);
  std::vector<KeySym> none(static_cast<std::size_t>(per), NoSymbol);
  XChangeKeyboardMapping(other, static_cast<KeyCode>(taken), per, none.data(), 1);
  XCloseDisplay(other);
}

TEST_F(X11, ThePlayerTypesShortRunsAndPastesLongOnesRestoringTheClipboard) {
  auto previous_owner = std::make_shared<X11ClipboardText>(display);
  ASSERT_TRUE(previous_owner->write_text("lo que había").ok());
  auto clipboard = std::make_shared<X11ClipboardText>(display);
  auto e = env();
  e.clipboard = clipboard;
  run_actions(e, app, Json{{"actions", {{{"type", "text"}, {"text", "ñá\tCanción «número 1»\n€"}}}}}, Json::array(),
              nullptr);
  EXPECT_TRUE(client->wait_text("ñá\tCanción «número 1»\n€")) << client->typed();
  // The earlier text is back, served now by the player's clipboard.
  X11ClipboardText reader(display);
  EXPECT_EQ(reader.read_text(), Result<std::string>("lo que había"));
}

TEST_F(X11, ClipboardTextCrossesBetweenConnections) {
  X11ClipboardText a(display), b(display);
  EXPECT_FALSE(b.read_text().ok());  // nobody owns it yet
  std::string big(1 << 20, 'x');
  big += "ñ";
  ASSERT_TRUE(a.write_text(big).ok());
  auto got = b.read_text();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().size(), big.size());
  EXPECT_TRUE(got.value() == big);
  ASSERT_TRUE(b.write_text("de b").ok());
  EXPECT_EQ(a.read_text(), Result<std::string>("de b"));  // a lost the selection to b
}

TEST_F(X11, ClicksPositionsAndRelativeMoves) {
  auto e = env();
  auto fg = std::make_shared<X11ForegroundWindow>(display);
  e.foreground = fg;
  // Without a window manager nothing is active yet: the window-relative step does nothing.
  EXPECT_EQ(fg->foreground_rect(), std::nullopt);

  // Play the window manager: make the client the active window, with a frame around it.
  Display* wm = XOpenDisplay(display.c_str());
  const Atom active = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
  const Atom extents = XInternAtom(wm, "_NET_FRAME_EXTENTS", False);
  Window w = client->window();
  XChangeProperty(wm, DefaultRootWindow(wm), active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
  long frame[4] = {2, 3, 20, 4};  // left, right, top, bottom
  XChangeProperty(wm, w, extents, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(frame), 4);
  XSync(wm, False);
  XCloseDisplay(wm);
  EXPECT_EQ(fg->foreground_rect(), (WindowRect{kWinX - 2, kWinY - 20, kWinW + 5, kWinH + 24}));

  run_actions(e, app, Json{{"actions", Json::parse(R"([
    {"type": "mouse_position", "x": 150, "y": 160},
    {"type": "mouse_click", "button": "left"},
    {"type": "mouse_move", "dx": 7, "dy": -5},
    {"type": "mouse_click", "button": "right"},
    {"type": "mouse_window", "fx": 0.5, "fy": 0.25},
    {"type": "mouse_down", "button": "middle"}
  ])")}},
              Json::array(), nullptr);
  ASSERT_TRUE(client->wait_events(6)) << client->received().size();
  auto got = client->received();
  ASSERT_EQ(got.size(), 6u);
  const struct {
    int type;
    unsigned button;
    int x, y;
  } want[] = {
      {ButtonPress, 1, 50, 60},   {ButtonRelease, 1, 50, 60},  {ButtonPress, 3, 57, 55},
      {ButtonRelease, 3, 57, 55},
      // The frame's rectangle (98, 80, 405, 324): x = 98 + round(202.5) = 301, y = 80 + 81 = 161.
      {ButtonPress, 2, 301 - kWinX, 161 - kWinY}, {ButtonRelease, 2, 301 - kWinX, 161 - kWinY},  // released at the end
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].button, want[i].button) << i;
    EXPECT_EQ(got[i].x, want[i].x) << i;
    EXPECT_EQ(got[i].y, want[i].y) << i;
  }
  EXPECT_EQ(pointer(), (std::pair<int, int>{301, 161}));

  auto size = input->screen_size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 1280);
  EXPECT_EQ(size->height, 800);
  run_actions(e, app, Json{{"actions", {{{"type", "center_mouse"}}}}}, Json::array(), nullptr);
  EXPECT_EQ(pointer(), (std::pair<int, int>{640, 400}));
}

TEST(X11NoDisplay, NothingIsSentAndNothingBreaks) {
  X11InputInjector input(":4097");
  EXPECT_FALSE(input.connected());
  input.send(std::vector<InputRecord>{InputRecord::key({0x41, false}, false)});
  EXPECT_EQ(input.screen_size(), std::nullopt);
  X11ClipboardText clip(":4097");
  EXPECT_FALSE(clip.write_text("x").ok());
  EXPECT_FALSE(clip.read_text().ok());
  X11ForegroundWindow fg(":4097");
  EXPECT_EQ(fg.foreground_rect(), std::nullopt);
}

TEST(X11Keysyms, VirtualKeysAndCharacters) {
  EXPECT_EQ(vk_keysyms({0x41, false}), std::vector<unsigned long>{XK_a});
  EXPECT_EQ(vk_keysyms({0x0D, true}), (std::vector<unsigned long>{XK_KP_Enter, XK_Return}));
  EXPECT_EQ(vk_keysyms({0x24, false}), (std::vector<unsigned long>{XK_KP_Home, XK_Home}));
  EXPECT_EQ(vk_keysyms({0x24, true}), std::vector<unsigned long>{XK_Home});
  EXPECT_EQ(vk_keysyms({0x87, false}), std::vector<unsigned long>{XK_F24});
  EXPECT_EQ(vk_keysyms({0xA5, true}), (std::vector<unsigned long>{XK_Alt_R, XK_ISO_Level3_Shift}));
  EXPECT_TRUE(vk_keysyms({0xFF, false}).empty());
  EXPECT_EQ(unicode_keysym(U'ñ'), 0xF1u);
  EXPECT_EQ(unicode_keysym(U'€'), 0x010020ACu);
  EXPECT_EQ(unicode_keysym(0x1F600), 0x0101F600u);
}

}  // namespace
}  // namespace teko
