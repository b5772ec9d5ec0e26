#include "src/platform/x11_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace teko {

std::vector<unsigned long> vk_keysyms(VkKey key) {
  const std::uint16_t vk = key.vk;
  // The keys of the navigation block are extended; without the flag they are the keypad's keys.
  auto nav = [&](KeySym extended, KeySym keypad) {
    return key.extended ? std::vector<unsigned long>{extended} : std::vector<unsigned long>{keypad, extended};
  };
  if (vk >= 0x30 && vk <= 0x39) return {static_cast<unsigned long>(XK_0 + (vk - 0x30))};
  if (vk >= 0x41 && vk <= 0x5A) return {static_cast<unsigned long>(XK_a + (vk - 0x41))};
  if (vk >= 0x60 && vk <= 0x69) return {static_cast<unsigned long>(XK_KP_0 + (vk - 0x60))};
  if (vk >= 0x70 && vk <= 0x87) return {static_cast<unsigned long>(XK_F1 + (vk - 0x70))};
  switch (vk) {
    case 0x08: return {XK_BackSpace};
    case 0x09: return {XK_Tab};
    case 0x0C: return {XK_KP_Begin};
    case 0x0D: return key.extended ? std::vector<unsigned long>{XK_KP_Enter, XK_Return} : std::vector<unsigned long>{XK_Return};
    case 0x10: return {XK_Shift_L};
    case 0x11: return {XK_Control_L};
    case 0x12: return {XK_Alt_L};
    case 0x13: return {XK_Pause};
    case 0x14: return {XK_Caps_Lock};
    case 0x1B: return {XK_Escape};
    case 0x20: return {XK_space};
    case 0x21: return nav(XK_Prior, XK_KP_Prior);
    case 0x22: return nav(XK_Next, XK_KP_Next);
    case 0x23: return nav(XK_End, XK_KP_End);
    case 0x24: return nav(XK_Home, XK_KP_Home);
    case 0x25: return nav(XK_Left, XK_KP_Left);
    case 0x26: return nav(XK_Up, XK_KP_Up);
    case 0x27: return nav(XK_Right, XK_KP_Right);
    case 0x28: return nav(XK_Down, XK_KP_Down);
    case 0x2C: return {XK_Print};
    case 0x2D: return nav(XK_Insert, XK_KP_Insert);
    case 0x2E: return nav(XK_Delete, XK_KP_Delete);
    case 0x5B: return {XK_Super_L};
    case 0x5C: return {XK_Super_R};
    case 0x5D: return {XK_Menu};
    case 0x6A: return {XK_KP_Multiply};
    case 0x6B: return {XK_KP_Add};
    case 0x6C: return {XK_KP_Separator};
    case 0x6D: return {XK_KP_Subtract};
    case 0x6E: return {XK_KP_Decimal};
    case 0x6F: return {XK_KP_Divide};
    case 0x90: return {XK_Num_Lock};
    case 0x91: return {XK_Scroll_Lock};
    case 0xA0: return {XK_Shift_L};
    case 0xA1: return {XK_Shift_R};
    case 0xA2: return {XK_Control_L};
    case 0xA3: return {XK_Control_R};
    case 0xA4: return {XK_Alt_L};
    case 0xA5: return {XK_Alt_R, XK_ISO_Level3_Shift};  // AltGr where the layout has no right Alt
    case 0xBA: return {XK_semicolon};
    case 0xBB: return {XK_plus};
    case 0xBC: return {XK_comma};
    case 0xBD: return {XK_minus};
    case 0xBE: return {XK_period};
    case 0xBF: return {XK_slash};
    case 0xC0: return {XK_grave};
    case 0xDB: return {XK_bracketleft};
    case 0xDC: return {XK_backslash};
    case 0xDD: return {XK_bracketright};
    case 0xDE: return {XK_apostrophe};
    default: return {};
  }
}

unsigned long unicode_keysym(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL | cp;
}

namespace {

constexpr std::size_t kMaxSpares = 16;

// A keycode with no symbols that we map to a keysym while we need it.
struct Spare {
  KeyCode code = 0;
  KeySym sym = NoSymbol;
  std::uint64_t used = 0;  // when it was last mapped or pressed
  int held = 0;            // presses not yet released
};

bool is_high_surrogate(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

struct X11InputInjector::State {
  std::mutex lock;
  std::string name;
  Display* dpy = nullptr;
  int xkb_event = -1;  // first event number of the keyboard extension
  bool reported = false;
  int min_code = 0;
  int max_code = 0;
  int per_code = 0;
  std::vector<KeySym> keymap;  // (max_code - min_code + 1) × per_code
  std::vector<Spare> spares;
  std::uint64_t tick = 0;
  std::map<std::uint32_t, KeyCode> held_vk;       // vk | extended << 16 → keycode pressed
  std::map<char32_t, KeyCode> held_char;          // character → keycode pressed
  std::uint16_t pending_high = 0;                 // first half of a surrogate pair
  std::map<std::uint16_t, char32_t> pair_of_low;  // low surrogate pressed → its character

  bool open() {
    if (dpy) return true;
    dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) {
      if (!reported) {
        const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
        std::cerr << "[secuencias] no hay pantalla X «" << (shown ? shown : "") << "»: la entrada sintética no llega\n";
        reported = true;
      }
      return false;
    }
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
      std::cerr << "[secuencias] la pantalla X no tiene la extensión XTest\n";
      XCloseDisplay(dpy);
      dpy = nullptr;
      reported = true;
      return false;
    }
    XTestGrabControl(dpy, True);  // input still arrives while another client grabs the server
    // Xlib keeps its own keyboard map current by itself; we are told of changes to refresh ours.
    int xkb_op = 0, xkb_err = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy, &xkb_op, &xkb_event, &xkb_err, &xkb_major, &xkb_minor)) {
      const unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(dpy, XkbUseCoreKbd, mask, mask);
    } else {
      xkb_event = -1;
    }
    XDisplayKeycodes(dpy, &min_code, &max_code);
    load_keymap();
    find_spares();
    return true;
  }

  void load_keymap() {
    int count = max_code - min_code + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code), count, &per);
    per_code = per;
    keymap.assign(syms, syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(per));
    XFree(syms);
  }

  KeySym sym_at(int code, int index) const {
    return keymap[static_cast<std::size_t>(code - min_code) * static_cast<std::size_t>(per_code) +
                  static_cast<std::size_t>(index)];
  }

  bool is_empty(int code) const {
    for (int i = 0; i < per_code; ++i)
      if (sym_at(code, i) != NoSymbol) return false;
    return true;
  }

  // Whether a keycode still holds what we mapped to it: our keysym first and nothing else (the server
  // reports a keycode we filled at every position with some positions empty).
  bool holds_ours(int code, KeySym sym) const {
    if (sym_at(code, 0) != sym) return false;
    for (int i = 1; i < per_code; ++i)
      if (sym_at(code, i) != sym && sym_at(code, i) != NoSymbol) return false;
    return true;
  }

  // The spare keycodes: those we mapped that still hold our keysym, then keycodes without any symbol,
  // from the top. A new layout may have taken keycodes we used or freed others.
  void find_spares() {
    std::vector<Spare> found;
    for (const auto& s : spares)
      if (s.sym != NoSymbol && s.code >= min_code && s.code <= max_code && holds_ours(s.code, s.sym))
        found.push_back(s);
    for (int code = max_code; code >= min_code && found.size() < kMaxSpares; --code) {
      const bool known = std::any_of(found.begin(), found.end(), [&](const Spare& s) { return s.code == code; });
      if (!known && is_empty(code)) found.push_back(Spare{static_cast<KeyCode>(code)});
    }
    spares = std::move(found);
  }

  // Mapping changes by other clients (a layout switch) are picked up before each batch.
  void follow_mapping_changes() {
    bool changed = false;
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        changed = true;
      } else if (xkb_event >= 0 && e.type == xkb_event) {
        changed = true;
      }
    }
    if (changed) {
      XDisplayKeycodes(dpy, &min_code, &max_code);
      load_keymap();
      find_spares();
    }
  }

  // The keycode that gives `sym` at its first level, or with `any_level` at any level.
  KeyCode find_code(KeySym sym, bool any_level) const {
    for (const auto& s : spares)
      if (s.sym == sym) return s.code;
    const int levels = any_level ? per_code : std::min(per_code, 1);
    for (int level = 0; level < levels; ++level)
      for (int code = min_code; code <= max_code; ++code)
        if (sym_at(code, level) == sym) return static_cast<KeyCode>(code);
    return 0;
  }

  // The spare to remap: an unused one first, else the one used longest ago; never one that is held.
  Spare* choose_spare() {
    Spare* pick = nullptr;
    for (auto& s : spares) {
      if (s.held > 0) continue;
      if (!pick || (s.sym == NoSymbol && pick->sym != NoSymbol) ||
          ((s.sym == NoSymbol) == (pick->sym == NoSymbol) && s.used < pick->used))
        pick = &s;
    }
    return pick;
  }

  // A spare keycode giving `sym` at every level, remapped when needed.
  KeyCode map_spare(KeySym sym) {
    for (auto& s : spares) {
      if (s.sym == sym) {
        s.used = ++tick;
        return s.code;
      }
    }
    // Remapping is rare (a character not seen lately): read the server's map once more first, so that a
    // keycode another program has just taken is never overwritten.
    load_keymap();
    find_spares();
    Spare* pick = choose_spare();
    if (!pick) return 0;
    std::vector<KeySym> syms(static_cast<std::size_t>(per_code), sym);
    XChangeKeyboardMapping(dpy, pick->code, per_code, syms.data(), 1);
    for (int i = 0; i < per_code; ++i)
      keymap[static_cast<std::size_t>(pick->code - min_code) * static_cast<std::size_t>(per_code) +
             static_cast<std::size_t>(i)] = sym;
    pick->sym = sym;
    pick->used = ++tick;
    // The new mapping must reach the server (and the clients' notices) before the key event.
    XSync(dpy, False);
    return pick->code;
  }

  void note_press(KeyCode code, bool down) {
    for (auto& s : spares)
      if (s.code == code) {
        s.held = std::max(0, s.held + (down ? 1 : -1));
        s.used = ++tick;
      }
  }

  void key(KeyCode code, bool down) {
    if (code == 0) return;
    note_press(code, down);
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  }

  void virtual_key(const InputRecord& r) {
    const bool up = r.flags & kKeyUp;
    const VkKey k{r.vk, (r.flags & kKeyExtended) != 0};
    const std::uint32_t id = k.vk | (k.extended ? 0x10000u : 0u);
    if (up) {
      if (auto it = held_vk.find(id); it != held_vk.end()) {
        KeyCode code = it->second;
        held_vk.erase(it);
        key(code, false);
        return;
      }
    }
    auto syms = vk_keysyms(k);
    if (syms.empty()) return;
    KeyCode code = 0;
    for (auto sym : syms)
      if ((code = find_code(sym, true)) != 0) break;
    if (code == 0 && !up) code = map_spare(syms.front());
    if (code == 0) return;
    if (!up) held_vk[id] = code;
    key(code, !up);
  }

  void character(char32_t cp, bool up) {
    if (up) {
      if (auto it = held_char.find(cp); it != held_char.end()) {
        KeyCode code = it->second;
        held_char.erase(it);
        key(code, false);
      }
      return;
    }
    const KeySym sym = unicode_keysym(cp);
    KeyCode code = find_code(sym, false);
    if (code == 0) code = map_spare(sym);
    if (code == 0) return;
    if (auto it = held_char.find(cp); it != held_char.end()) key(it->second, false);  // a second press
    held_char[cp] = code;
    key(code, true);
  }

  void unicode_unit(const InputRecord& r) {
    const bool up = r.flags & kKeyUp;
    const std::uint16_t unit = r.scan;
    if (is_high_surrogate(unit)) {
      if (!up) pending_high = unit;
      return;
    }
    if (is_low_surrogate(unit)) {
      if (!up) {
        if (pending_high == 0) return;
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(pending_high) - 0xD800) << 10) + (unit - 0xDC00);
        pending_high = 0;
        pair_of_low[unit] = cp;
        character(cp, false);
      } else if (auto it = pair_of_low.find(unit); it != pair_of_low.end()) {
        const char32_t cp = it->second;
        pair_of_low.erase(it);
        character(cp, true);
      }
      return;
    }
    pending_high = 0;
    character(unit, up);
  }

  void pointer_move(std::int32_t dx, std::int32_t dy) {
    Window root = DefaultRootWindow(dpy), child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, root, &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), rx + dx, ry + dy, CurrentTime);
  }

  void wheel(unsigned forward, unsigned backward, std::int32_t data) {
    const unsigned button = data >= 0 ? forward : backward;
    const std::int64_t notches = std::max<std::int64_t>(1, std::abs(static_cast<std::int64_t>(data)) / kWheelDelta);
    for (std::int64_t i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  }

  void mouse(const InputRecord& r) {
    if (r.flags & kMouseMove) pointer_move(r.dx, r.dy);
    struct Flag {
      std::uint32_t flag;
      unsigned button;
      bool down;
    };
    static constexpr Flag kButtons[] = {
        {kMouseLeftDown, 1, true},    {kMouseLeftUp, 1, false},   {kMouseRightDown, 3, true},
        {kMouseRightUp, 3, false},    {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
    };
    for (const auto& f : kButtons)
      if (r.flags & f.flag) XTestFakeButtonEvent(dpy, f.button, f.down ? True : False, CurrentTime);
    if (r.flags & kMouseWheel) wheel(4, 5, r.mouse_data);
    if (r.flags & kMouseHWheel) wheel(7, 6, r.mouse_data);
  }

  void restore_spares() {
    if (!dpy) return;
    bool any = false;
    for (auto& s : spares) {
      if (s.sym == NoSymbol) continue;
      std::vector<KeySym> none(static_cast<std::size_t>(per_code), NoSymbol);
      XChangeKeyboardMapping(dpy, s.code, per_code, none.data(), 1);
      s.sym = NoSymbol;
      any = true;
    }
    if (any) XSync(dpy, False);
  }
};

X11InputInjector::X11InputInjector(std::string display) : s_(std::make_unique<State>()) { s_->name = std::move(display); }

X11InputInjector::~X11InputInjector() {
  std::lock_guard lock(s_->lock);
  if (s_->dpy) {
    // Release whatever a caller left pressed, then give the spare keycodes back.
    for (auto& [id, code] : s_->held_vk) XTestFakeKeyEvent(s_->dpy, code, False, CurrentTime);
    for (auto& [cp, code] : s_->held_char) XTestFakeKeyEvent(s_->dpy, code, False, CurrentTime);
    XSync(s_->dpy, False);
    s_->restore_spares();
    XCloseDisplay(s_->dpy);
  }
}

bool X11InputInjector::connected() {
  std::lock_guard lock(s_->lock);
  return s_->open();
}

void X11InputInjector::send(std::span<const InputRecord> batch) {
  std::lock_guard lock(s_->lock);
  if (!s_->open()) return;
  s_->follow_mapping_changes();
  for (const auto& r : batch) {
    if (r.kind == InputRecord::Kind::Mouse)
      s_->mouse(r);
    else if (r.flags & kKeyUnicode)
      s_->unicode_unit(r);
    else
      s_->virtual_key(r);
  }
  XFlush(s_->dpy);
}

void X11InputInjector::set_cursor_pos(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(s_->lock);
  if (!s_->open()) return;
  XTestFakeMotionEvent(s_->dpy, DefaultScreen(s_->dpy), x, y, CurrentTime);
  XFlush(s_->dpy);
}

std::optional<ScreenSize> X11InputInjector::screen_size() {
  std::lock_guard lock(s_->lock);
  if (!s_->open()) return std::nullopt;
  const int screen = DefaultScreen(s_->dpy);
  return ScreenSize{DisplayWidth(s_->dpy, screen), DisplayHeight(s_->dpy, screen)};
}

}  // namespace teko
