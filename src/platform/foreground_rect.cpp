/*
 * Finds the rectangle of the active X11 window by asking the X server anew on each call.
 * foreground_rect() holds the state's mutex throughout, has open() check or rebuild the
 * connection, reads the active window from the root window, then asks for its geometry and frame.
 * Failure to get the window, its size or its position gives no rectangle, while missing frame
 * extents just leave the window's own area.
 */
#include "src/platform/foreground_rect.hpp"

#include <mutex>

#include "src/platform/xcb_util.hpp"

namespace teko {

struct X11ForegroundWindow::State {
  std::mutex lock;
  std::string name;
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = XCB_ATOM_NONE;
  xcb_atom_t extents = XCB_ATOM_NONE;

  bool open() {
    // A connection that has failed stays failed in XCB, so it is dropped here and the next call
    // after a display restart can connect again.
    if (conn && !xcb_connection_has_error(conn)) return true;
    if (conn) xcb_disconnect(conn);
    int screen_no = 0;
    conn = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_no);
    // xcb_connect never returns null: a failed attempt is also an object that must be disconnected
    // to free it.
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      conn = nullptr;
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // The setup lists the screens in order, so the one the display name chose is reached by
    // stepping screen_no times.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    root = it.data->root;
    active = xcb_atom(conn, "_NET_ACTIVE_WINDOW");
    extents = xcb_atom(conn, "_NET_FRAME_EXTENTS");
    return true;
  }

  // The 32-bit values of a window property of the given type.
  std::vector<std::uint32_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t count) {
    auto cookie = xcb_get_property(conn, 0, w, prop, type, 0, count);
    XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(conn, cookie, nullptr)};
    // A property that does not exist comes back with format 0 and type None, so it ends here as an
    // empty list.
    if (!reply || reply->format != 32 || reply->type != type) return {};
    const int n = xcb_get_property_value_length(reply.r) / 4;
    auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.r));
    return std::vector<std::uint32_t>(v, v + n);
  }
};

X11ForegroundWindow::X11ForegroundWindow(std::string display) : s_(std::make_unique<State>()) {
  s_->name = std::move(display);
}

X11ForegroundWindow::~X11ForegroundWindow() {
  if (s_->conn) xcb_disconnect(s_->conn);
}

std::optional<WindowRect> X11ForegroundWindow::foreground_rect() {
  std::lock_guard lock(s_->lock);
  if (!s_->open() || s_->active == XCB_ATOM_NONE) return std::nullopt;
  auto win = s_->property(s_->root, s_->active, XCB_ATOM_WINDOW, 1);
  if (win.empty() || win[0] == 0) return std::nullopt;
  const xcb_window_t w = win[0];
  auto gcookie = xcb_get_geometry(s_->conn, w);
  // Both requests go out before either reply is awaited, which costs one round trip instead of
  // two. The window's origin is translated to the root because geometry gives x and y relative to
  // the parent, which may be a window manager's frame.
  auto tcookie = xcb_translate_coordinates(s_->conn, w, s_->root, 0, 0);
  XcbReply<xcb_get_geometry_reply_t> geo{xcb_get_geometry_reply(s_->conn, gcookie, nullptr)};
  XcbReply<xcb_translate_coordinates_reply_t> pos{xcb_translate_coordinates_reply(s_->conn, tcookie, nullptr)};
  if (!geo || !pos) return std::nullopt;
  WindowRect r{pos->dst_x, pos->dst_y, geo->width, geo->height};
  if (s_->extents != XCB_ATOM_NONE) {
    auto e = s_->property(w, s_->extents, XCB_ATOM_CARDINAL, 4);  // left, right, top, bottom
    // The limit keeps the casts and sums within 32 signed bits. For a window at 100,130 of 800x600
    // with extents 1, 1, 30, 1, the result is 99,100 and 802x631.
    if (e.size() == 4 && e[0] < 10000 && e[1] < 10000 && e[2] < 10000 && e[3] < 10000) {
      r.left -= static_cast<std::int32_t>(e[0]);
      r.top -= static_cast<std::int32_t>(e[2]);
      r.width += static_cast<std::int32_t>(e[0] + e[1]);
      r.height += static_cast<std::int32_t>(e[2] + e[3]);
    }
  }
  return r;
}

}  // namespace teko
