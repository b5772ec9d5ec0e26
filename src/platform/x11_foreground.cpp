#include "src/platform/x11_foreground.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "src/platform/xcb_util.hpp"

namespace teko {

namespace {

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return (wd && *wd) || (st && std::strcmp(st, "wayland") == 0);
}

xcb_connection_t* connect_to(const std::string& name, xcb_window_t& root) {
  int screen_no = 0;
  xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  root = it.data->root;
  return c;
}

// A property's value bytes and type; none when the window has no such property (or is gone). An error is
// taken here, so that it never wakes the watcher as an event.
struct Prop {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

std::optional<Prop> read_prop(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, std::uint32_t max_bytes) {
  auto cookie = xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, (max_bytes + 3) / 4);
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(c, cookie, &error)};
  std::free(error);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Prop p;
  p.type = reply->type;
  p.format = reply->format;
  const auto* v = static_cast<const char*>(xcb_get_property_value(reply.r));
  p.bytes.assign(v, static_cast<std::size_t>(xcb_get_property_value_length(reply.r)));
  return p;
}

std::vector<std::uint32_t> words(const Prop& p) {
  std::vector<std::uint32_t> out(p.format == 32 ? p.bytes.size() / 4 : 0);
  if (!out.empty()) std::memcpy(out.data(), p.bytes.data(), out.size() * 4);
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

class X11Session final : public ForegroundSession {
 public:
  X11Session(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    active_ = xcb_atom(c, "_NET_ACTIVE_WINDOW");
    net_name_ = xcb_atom(c, "_NET_WM_NAME");
    utf8_ = xcb_atom(c, "UTF8_STRING");
    pid_ = xcb_atom(c, "_NET_WM_PID");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) host_ = host;
  }
  ~X11Session() override { xcb_disconnect(c_); }

  std::optional<SeenWindow> active() override {
    if (xcb_connection_has_error(c_)) return std::nullopt;
    auto a = read_prop(c_, root_, active_, 4);
    auto w = a ? words(*a) : std::vector<std::uint32_t>{};
    const xcb_window_t win = w.empty() ? 0 : w[0];
    follow(win);
    if (win == 0) return std::nullopt;
    SeenWindow seen;
    seen.handle = win;
    // The title: _NET_WM_NAME in UTF-8, else WM_NAME (Latin-1 for STRING). Read enough for 511 units.
    if (auto t = read_prop(c_, win, net_name_, 4096); t && t->type == utf8_) {
      seen.title = t->bytes;
    } else if (auto n = read_prop(c_, win, XCB_ATOM_WM_NAME, 4096)) {
      seen.title = n->type == XCB_ATOM_STRING ? latin1_to_utf8(n->bytes) : n->bytes;
    }
    if (auto p = read_prop(c_, win, pid_, 4); p && p->type == XCB_ATOM_CARDINAL) {
      auto v = words(*p);
      if (!v.empty()) seen.pid = static_cast<pid_t>(v[0]);
    }
    if (auto m = read_prop(c_, win, XCB_ATOM_WM_CLIENT_MACHINE, 256)) {
      std::string machine = m->bytes;
      while (!machine.empty() && machine.back() == '\0') machine.pop_back();
      seen.remote = !machine.empty() && !host_.empty() && machine != host_;
    }
    // A window closed while the window manager still names it as active (it moves on to another one a
    // moment later) has nothing left to read: no window, rather than a nameless one announced between two.
    // Asked after the reads, so a window that went during them counts as gone as well.
    if (!exists(win)) return std::nullopt;
    return seen;
  }

  std::optional<std::string> executable(pid_t pid) override {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
  }

  void wait(std::chrono::milliseconds at_most) override {
    if (xcb_connection_has_error(c_)) {
      std::this_thread::sleep_for(at_most);
      return;
    }
    if (drain()) return;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(at_most.count())) > 0) drain();
  }

 private:
  // Takes every queued event; true when there was one.
  bool drain() {
    bool any = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      any = true;
      std::free(e);
    }
    return any;
  }

  bool exists(xcb_window_t win) {
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_window_attributes_reply_t> attrs{
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, win), &error)};
    std::free(error);
    return static_cast<bool>(attrs);
  }

  // Listens to property changes of the window in front (its title), and no longer to the one before.
  void follow(xcb_window_t win) {
    if (win == watched_) return;
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    const std::uint32_t props = XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (watched_ != 0) xcb_change_window_attributes(c_, watched_, XCB_CW_EVENT_MASK, &none);
    if (win != 0) xcb_change_window_attributes(c_, win, XCB_CW_EVENT_MASK, &props);
    xcb_flush(c_);
    watched_ = win;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t watched_ = 0;
  xcb_atom_t active_, net_name_, utf8_, pid_;
  std::string host_;
};

}  // namespace

bool X11ForegroundSource::available() {
  if (wayland_session()) return false;
  xcb_window_t root = 0;
  xcb_connection_t* c = connect_to(display_, root);
  if (!c) return false;
  const xcb_atom_t supported = xcb_atom(c, "_NET_SUPPORTED");
  const xcb_atom_t active = xcb_atom(c, "_NET_ACTIVE_WINDOW");
  bool found = false;
  if (supported != XCB_ATOM_NONE && active != XCB_ATOM_NONE) {
    if (auto p = read_prop(c, root, supported, 64 * 1024); p && p->type == XCB_ATOM_ATOM) {
      for (auto a : words(*p)) found = found || a == active;
    }
  }
  xcb_disconnect(c);
  return found;
}

std::unique_ptr<ForegroundSession> X11ForegroundSource::open() {
  if (wayland_session()) return nullptr;
  xcb_window_t root = 0;
  xcb_connection_t* c = connect_to(display_, root);
  if (!c) return nullptr;
  return std::make_unique<X11Session>(c, root);
}

}  // namespace teko
