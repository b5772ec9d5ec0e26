/*
 * Reads and writes text on the X11 CLIPBOARD selection. Each read or write first calls ensure(),
 * which on first use opens a connection, a hidden window and an event thread. That thread alone
 * takes events off the connection: it answers other programs' requests from the stored text and
 * queues selection and property notices, which readers wait for under the shared mutex. A read
 * returns the stored text while this window still owns the selection, and otherwise asks the owner
 * for UTF-8, then Latin-1.
 */
#include "src/platform/x11_clipboard.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "core/utf8.hpp"
#include "src/platform/xcb_util.hpp"

namespace teko {

namespace {

// Limits one wait, not a whole read: a read that tries both conversions can wait this long more
// than once.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1000);

std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  // A Latin-1 byte equals its code point, so E9 becomes C3 A9. The unsigned loop variable keeps
  // bytes from 80 up from turning negative.
  for (unsigned char c : in) append_utf8(out, c);
  return out;
}

// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(const std::string& in) {
  std::string out;
  for (char32_t cp : code_points(in)) out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  return out;
}

}  // namespace

// The event thread holds a pointer to this object, so it must stay at one address until the
// destructor has joined the thread.
struct X11ClipboardText::State {
  std::string name;
  std::mutex lock;  // guards everything below but the connection's own calls
  std::condition_variable arrived;
  // Reads share one property and one queue, so two at once would delete each other's value and
  // discard each other's notices. It is taken before `lock`, not while holding it.
  std::mutex read_lock;  // one read at a time
  xcb_connection_t* conn = nullptr;
  // Stays set: after one failed connection, later calls to ensure() fail at once without trying
  // again.
  bool failed = false;
  xcb_window_t window = 0;
  std::thread events;
  std::atomic<bool> quitting{false};
  // The queue owns its events; whoever removes one must release it with free().
  std::deque<xcb_generic_event_t*> incoming;  // selection and property notifications for the reader
  bool owner = false;
  std::string owned;

  // Filled in before the event thread starts and not changed afterwards, which is why they are
  // read without the lock.
  xcb_atom_t clipboard = 0, utf8 = 0, targets = 0, text = 0, text_plain = 0, incr = 0, prop = 0, wake = 0;

  // The lock is held through the whole set-up, so two simultaneous first calls cannot open two
  // connections or start two threads.
  bool ensure() {
    std::lock_guard g(lock);
    if (conn) return true;
    if (failed) return false;
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_no);
    if (xcb_connection_has_error(c)) {
      // xcb_connect returns an object even on failure, and it still has to be released.
      xcb_disconnect(c);
      failed = true;  // the environment has no display; the callers fall back to typing
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks to the screen the display name selects: for ":0.1" screen_no is 1, so one step.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    window = xcb_generate_id(c);
    // Incremental transfers announce their pieces as property notices, which need this mask;
    // selection events arrive without it.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard = xcb_atom(c, "CLIPBOARD");
    utf8 = xcb_atom(c, "UTF8_STRING");
    targets = xcb_atom(c, "TARGETS");
    text = xcb_atom(c, "TEXT");
    text_plain = xcb_atom(c, "text/plain;charset=utf-8");
    incr = xcb_atom(c, "INCR");
    prop = xcb_atom(c, "TEKO_PORTAPAPELES");
    wake = xcb_atom(c, "TEKO_PORTAPAPELES_FIN");
    xcb_flush(c);
    // Must precede the thread's start, since serve() uses `conn` straight away.
    conn = c;
    events = std::thread([this] { serve(); });
    return true;
  }

  // The event thread sleeps in xcb_wait_for_event, so the flag alone would not end it. A message
  // to our own window wakes it, and the loop then sees the flag, which is why that is set first.
  // The queue is freed after the join, when nothing can add to it.
  ~State() {
    if (!conn) return;
    quitting = true;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = wake;
    xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn);
    if (events.joinable()) events.join();
    for (auto* e : incoming) std::free(e);
    xcb_destroy_window(conn, window);
    xcb_disconnect(conn);
  }

  // The event thread: answers other programs' requests for our text and hands notifications to readers.
  void serve() {
    while (!quitting) {
      xcb_generic_event_t* e = xcb_wait_for_event(conn);
      if (!e) break;  // the connection is gone
      // The top bit marks events sent by another client, as selection notices usually are: 9F
      // masked gives 1F, XCB_SELECTION_NOTIFY.
      const auto type = e->response_type & 0x7F;
      if (type == XCB_SELECTION_REQUEST) {
        answer(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        std::free(e);
      } else if (type == XCB_SELECTION_CLEAR) {
        std::lock_guard g(lock);
        if (reinterpret_cast<xcb_selection_clear_event_t*>(e)->selection == clipboard) owner = false;
        std::free(e);
      } else if (type == XCB_SELECTION_NOTIFY || type == XCB_PROPERTY_NOTIFY) {
        std::lock_guard g(lock);
        incoming.push_back(e);
        arrived.notify_all();
      } else {
        std::free(e);
      }
    }
    std::lock_guard g(lock);
    owner = false;
    arrived.notify_all();
  }

  void answer(const xcb_selection_request_event_t& req) {
    std::string data;
    bool have = false;
    {
      std::lock_guard g(lock);
      if (owner && req.selection == clipboard) {
        // Copied under the lock, so write_text can replace the text while this reply is being
        // sent.
        data = owned;
        have = true;
      }
    }
    // Older clients may name no property; by convention the target's atom then serves as the
    // property.
    const xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
    bool ok = false;
    if (have) {
      if (req.target == targets) {
        const xcb_atom_t list[] = {targets, utf8, text_plain, text, XCB_ATOM_STRING};
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32, 5, list);
        ok = true;
      } else if (req.target == utf8 || req.target == text || req.target == text_plain) {
        // TEXT leaves the encoding to the owner, so the reply declares the one actually used,
        // UTF8_STRING.
        const xcb_atom_t type = req.target == text_plain ? text_plain : utf8;
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                            static_cast<std::uint32_t>(data.size()), data.data());
        ok = true;
      } else if (req.target == XCB_ATOM_STRING) {
        const std::string latin = utf8_to_latin1(data);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(latin.size()), latin.data());
        ok = true;
      }
    }
    // Sent even when refusing, with no property, so the requestor is not left waiting.
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = ok ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    xcb_send_event(conn, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(conn);
  }

  // The next notification of the given type accepted by `want`, within the time-out.
  template <typename Event, typename Pred>
  bool wait_for(std::uint8_t type, Pred want, Event& out) {
    std::unique_lock g(lock);
    // Fixed once, so unrelated notices do not extend the wait. The queue is searched before
    // sleeping because the notice may already be there, and those that do not match stay queued.
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (true) {
      for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        if (((*it)->response_type & 0x7F) != type) continue;
        auto* ev = reinterpret_cast<Event*>(*it);
        if (!want(*ev)) continue;
        out = *ev;
        std::free(*it);
        incoming.erase(it);
        return true;
      }
      if (!events.joinable() || quitting) return false;
      if (arrived.wait_until(g, deadline) == std::cv_status::timeout) return false;
    }
  }

  void drop_pending() {
    std::lock_guard g(lock);
    for (auto* e : incoming) std::free(e);
    incoming.clear();
  }

  struct Value {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string bytes;
  };

  // Reads and deletes our property.
  std::optional<Value> take_property() {
    // The 1 deletes the property once read, which in an incremental transfer asks the sender for
    // the next piece. The length counts 4-byte units: 1FFFFFFF of them is 2,147,483,644 bytes,
    // just below 2^31.
    auto cookie = xcb_get_property(conn, 1, window, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF);
    XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(conn, cookie, nullptr)};
    if (!reply) return std::nullopt;
    Value v;
    v.type = reply->type;
    auto len = xcb_get_property_value_length(reply.r);
    v.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.r)), static_cast<std::size_t>(len));
    return v;
  }

  // Asks the selection's owner for `target` into our property; the value, or none when refused.
  std::optional<Value> convert(xcb_atom_t target) {
    drop_pending();
    // Removes any value left by an earlier conversion, so it cannot be taken for this answer.
    xcb_delete_property(conn, window, prop);
    xcb_convert_selection(conn, window, clipboard, target, prop, XCB_CURRENT_TIME);
    xcb_flush(conn);
    xcb_selection_notify_event_t n{};
    if (!wait_for(XCB_SELECTION_NOTIFY, [&](const xcb_selection_notify_event_t& e) { return e.selection == clipboard; },
                  n))
      return std::nullopt;
    if (n.property == XCB_ATOM_NONE) return std::nullopt;
    auto v = take_property();
    if (!v || v->type != incr) return v;
    // Incremental transfer: each new value of the property is a piece, an empty piece ends it.
    xcb_flush(conn);
    Value whole;
    while (true) {
      xcb_property_notify_event_t p{};
      if (!wait_for(XCB_PROPERTY_NOTIFY,
                    [&](const xcb_property_notify_event_t& e) {
                      return e.atom == prop && e.state == XCB_PROPERTY_NEW_VALUE;
                    },
                    p))
        return std::nullopt;
      auto piece = take_property();
      xcb_flush(conn);
      if (!piece) return std::nullopt;
      if (piece->bytes.empty()) return whole;
      whole.type = piece->type;
      whole.bytes += piece->bytes;
    }
  }
};

X11ClipboardText::X11ClipboardText(std::string display) : s_(std::make_unique<State>()) {
  s_->name = std::move(display);
}

// Defined here because unique_ptr needs the complete State to delete it.
X11ClipboardText::~X11ClipboardText() = default;

Result<std::string> X11ClipboardText::read_text() {
  if (!s_->ensure()) return Failure{"sin pantalla"};
  std::lock_guard r(s_->read_lock);
  // Our own text, unless another program has taken the selection (its notice may still be on its way).
  auto cookie = xcb_get_selection_owner(s_->conn, s_->clipboard);
  XcbReply<xcb_get_selection_owner_reply_t> reply{xcb_get_selection_owner_reply(s_->conn, cookie, nullptr)};
  {
    std::lock_guard g(s_->lock);
    if (reply && reply->owner == s_->window && s_->owner) return Result<std::string>{s_->owned};
    if (reply && reply->owner != s_->window) s_->owner = false;
  }
  // The type is checked because an owner may answer with another type than the one asked for; the
  // next conversion is then tried.
  if (auto v = s_->convert(s_->utf8); v && (v->type == s_->utf8 || v->type == s_->text_plain)) return Result<std::string>{v->bytes};
  if (auto v = s_->convert(XCB_ATOM_STRING); v && v->type == XCB_ATOM_STRING) return Result<std::string>{latin1_to_utf8(v->bytes)};
  return Failure{"el portapapeles no tiene texto"};
}

Result<> X11ClipboardText::write_text(const std::string& text) {
  if (!s_->ensure()) return Failure{"sin pantalla"};
  // Served in one property change: the text must fit one request.
  const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(s_->conn)) * 4 - 64;
  if (text.size() > max_bytes) return Failure{"el texto es demasiado largo"};
  {
    std::lock_guard g(s_->lock);
    // Stored before claiming the selection, so a request that arrives right after the claim
    // already finds the new text.
    s_->owned = text;
    s_->owner = true;
  }
  xcb_set_selection_owner(s_->conn, s_->window, s_->clipboard, XCB_CURRENT_TIME);
  // Claiming has no reply of its own, so the server is asked who owns the selection now.
  auto cookie = xcb_get_selection_owner(s_->conn, s_->clipboard);
  XcbReply<xcb_get_selection_owner_reply_t> reply{xcb_get_selection_owner_reply(s_->conn, cookie, nullptr)};
  const bool ours = reply && reply->owner == s_->window;
  if (!ours) {
    std::lock_guard g(s_->lock);
    s_->owner = false;
  }
  if (!ours) return Failure{"otro programa se quedó con el portapapeles"};
  return {};
}

}  // namespace teko
