// The main window: an undecorated GtkWindow holding a WebKitWebView that shows only the embedded interface
// under the application's own scheme, with the command bridge and the event dispatcher.
#include <malloc.h>

#include <atomic>
#include <memory>
#include <random>
#include <variant>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/data_dir.hpp"
#include "core/json_bounded.hpp"
#include "context/embedded_assets.hpp"
#include "src/platform/bridge_script.hpp"
#include "src/platform/linux_facilities.hpp"
#include "src/platform/web_client.hpp"

namespace teko {

namespace {

constexpr const char* kScheme = "teko";
constexpr const char* kOrigin = "teko://app/";
constexpr const char* kHandler = "teko";
constexpr const char* kDragHandler = "tekoDrag";

bool automation_requested() {
  const char* v = std::getenv("TEKO_AUTOMATION");
  return v && std::strcmp(v, "1") == 0;
}

// With a loopback test origin, the page's own downloads go there too: its address is given to the page in a
// meta tag and allowed by the page's content-security policy. Nothing changes without one.
std::string page_on_test_origin(std::string html) {
  static const std::string origin = test_origin_from_env();
  if (origin.empty()) return html;
  const std::string connect = "connect-src 'self'";
  if (auto at = html.find(connect); at != std::string::npos) html.insert(at + connect.size(), " " + origin);
  if (auto head = html.find("<head>"); head != std::string::npos)
    html.insert(head + 6, "\n<meta name=\"teko-test-origin\" content=\"" + origin + "\">");
  return html;
}

// The start-up screen's colour: the window and the view show it from their first frame, so the user never sees
// another colour before the page has painted. The page's start-up screen is dark or light as the desktop
// prefers, which is what the web view reports to it.
GdkRGBA splash_background() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark;
  if (theme) {
    gchar* lower = g_ascii_strdown(theme, -1);
    dark = dark || g_str_has_suffix(lower, "dark");
    g_free(lower);
    g_free(theme);
  }
  return dark ? GdkRGBA{5 / 255.0, 6 / 255.0, 7 / 255.0, 1} : GdkRGBA{245 / 255.0, 245 / 255.0, 247 / 255.0, 1};
}

// Serves the embedded interface files; anything else is "not found".
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u(uri ? uri : "");
  std::string path;
  if (u.starts_with(kOrigin)) {
    path = std::string(u.substr(std::strlen(kOrigin)));
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  }
  const EmbeddedAsset* asset = u.starts_with(kOrigin) ? find_asset(path) : nullptr;
  std::optional<std::string> bytes = asset ? asset_bytes(*asset) : std::nullopt;
  if (bytes && path.ends_with(".html")) bytes = page_on_test_origin(std::move(*bytes));
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no existe: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* copy = new std::string(std::move(*bytes));
  const gsize size = copy->size();
  GBytes* data = g_bytes_new_with_free_func(copy->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's own, the content type among them.
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool is_own_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kOrigin); }

// A fresh token for a window's bridge: 32 hexadecimal digits from the system's random source.
std::string new_bridge_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
    out += part;
  }
  return out;
}

}  // namespace

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

// How long a new window waits at most for its page before it shows all the same.
constexpr guint kRevealAtLatestMs = 3000;

struct WebKitWindowHost::Impl {
  EventLoop& loop;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  // Mirrors `window != nullptr` for readers on other threads (the device link asks whether it exists).
  std::atomic<bool> window_exists{false};
  std::atomic<bool> closing{false};  // a destroy waits for the page
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowCallbacks callbacks;
  std::function<void()> view_request;
  gulong destroy_handler = 0;
  bool automation = false;
  MainWindowConfig config{};
  // A destroy waiting for the page to finish its pending save; a newer destroy, a show or a create makes
  // an older one stale.
  unsigned destroy_generation = 0;
  bool destroy_pending = false;
  // A new window appears once its page has loaded (its start-up screen is then painted), not as an empty
  // dark frame: a show or focus asked before that waits for it.
  bool page_loaded = false;
  bool show_wanted = false;
  bool present_wanted = false;
  unsigned window_serial = 0;  // tells the reveal of an older window from the current one's
  // The page's web process has ended: no script runs until the page is loaded again.
  bool page_dead = false;
  // In place of the view after the page kept dying: a message and a button; the view is held meanwhile.
  GtkWidget* stopped_panel = nullptr;
  std::function<void()> retry;
  std::vector<std::uint8_t> icon;
  int icon_size = 0;
  // Known only to the bridge script of the window's top frame; messages without it come from elsewhere.
  std::string bridge_token;

  explicit Impl(EventLoop& l) : loop(l) {}

  WebKitWebContext* web_context() {
    if (context) return context;
    // The page's local storage (appearance, stored tables, the chosen game) lasts across runs: it lives in
    // the data folder. Without one, it lasts for this run only.
    WebKitWebsiteDataManager* data = nullptr;
    if (auto dir = data_dir(); dir && ensure_data_dir(*dir)) {
      const std::string base = (*dir / "webview").string();
      const std::string cache = (*dir / "webview" / "cache").string();
      // Made here, private, before the web processes write into them.
      ensure_data_dir(base);
      ensure_data_dir(cache);
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                             nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    automation = automation_requested();
    if (automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                         auto* self = static_cast<Impl*>(p);
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "teko");
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                            auto* s = static_cast<Impl*>(q);
                                            if (!s->view && s->view_request) s->view_request();
                                            return s->view;
                                          }),
                                          self);
                       }),
                       this);
    }
    return context;
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    PageCall call;
    call.window_label = config.label;
    call.own_content = view && is_own_uri(webkit_web_view_get_uri(view));
    std::string parse_error;
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "mensaje no válido");
      return;
    }
    char* text = jsc_value_to_string(value);
    // Read as every JSON from outside is: bounded, and a text holding half a character (a name cut inside an
    // emoji, which the page's strings can hold) taken with U+FFFD in its place rather than refused.
    auto parsed = parse_json_bounded(text ? text : "");
    g_free(text);
    Json msg = std::holds_alternative<Json>(parsed) ? std::move(std::get<Json>(parsed)) : Json();
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "mensaje no válido");
      return;
    }
    if (auto t = msg.find("token"); t == msg.end() || !t->is_string() || bridge_token.empty() ||
                                    t->get_ref<const std::string&>() != bridge_token) {
      webkit_script_message_reply_return_error_message(reply, "mensaje no válido");
      return;
    }
    call.name = msg["cmd"].get<std::string>();
    if (auto b = msg.find("bytes"); b != msg.end()) {
      if (!b->is_string()) {
        webkit_script_message_reply_return_error_message(reply, "bytes no válidos");
        return;
      }
      gsize len = 0;
      guchar* raw = g_base64_decode(b->get_ref<const std::string&>().c_str(), &len);
      call.body = std::vector<std::uint8_t>(raw, raw + len);
      g_free(raw);
    } else {
      auto a = msg.find("args");
      call.body = a == msg.end() ? Json::object() : *a;
    }
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    callbacks.invoke(std::move(call), [js, reply](CommandResult result) {
      if (auto* err = std::get_if<CommandError>(&result)) {
        webkit_script_message_reply_return_error_message(reply, err->text.c_str());
      } else {
        std::string out = std::get<Json>(result).dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(js, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  void begin_drag() {
    if (!window) return;
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, gtk_get_current_event_time());
  }

  // The page loaded (or waited long enough): the window shows if it was asked to.
  void reveal(unsigned serial) {
    if (!window || serial != window_serial || page_loaded) return;
    page_loaded = true;
    if (show_wanted) gtk_widget_show(window);
    if (present_wanted) gtk_window_present(GTK_WINDOW(window));
    show_wanted = present_wanted = false;
  }

  // The web process of the page ended. An end this host brought about (a going window whose page did not
  // answer) is no news; any other is told to the shell, from the loop rather than from inside the signal.
  void process_gone(WebKitWebProcessTerminationReason reason) {
    page_dead = true;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || destroy_pending || !window) return;
    std::cerr << "[ventana] el proceso web de la ventana terminó"
              << (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " (sin memoria)" : "") << "\n";
    struct Gone {
      Impl* impl;
      unsigned serial;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* g = static_cast<Gone*>(p);
          Impl& s = *g->impl;
          if (g->serial == s.window_serial) s.tell_page_gone();
          return G_SOURCE_REMOVE;
        },
        new Gone{this, window_serial}, +[](gpointer p) { delete static_cast<Gone*>(p); });
  }

  std::string start_uri() const { return std::string(kOrigin) + config.page; }

  void tell_page_gone() {
    if (window && page_dead && !destroy_pending && !stopped_panel && callbacks.page_gone) callbacks.page_gone();
  }

  void cancel_pending_destroy() {
    destroy_pending = false;
    closing = false;
    ++destroy_generation;
  }

  // page_answered: the page ran its last call before the window goes; false when the wait for it ran out.
  void finish_destroy(unsigned generation, bool page_answered) {
    if (!destroy_pending || generation != destroy_generation || !window) return;
    destroy_pending = false;
    // A page that did not answer in time (a script in an endless loop) would not notice its view going, nor
    // this program's end, and would keep a processor busy after both: its web process ends with the window.
    if (view && !page_answered) webkit_web_view_terminate_web_process(view);
    // The destroy handler forgets the window and tells the shell.
    gtk_widget_destroy(window);
  }

  void forget() {
    // A view taken out for the stopped page's message is held only here.
    if (stopped_panel && view) {
      gtk_widget_destroy(GTK_WIDGET(view));
      g_object_unref(view);
    }
    stopped_panel = nullptr;
    retry = nullptr;
    page_dead = false;
    destroy_pending = false;
    page_loaded = show_wanted = present_wanted = false;
    closing = false;
    window = nullptr;
    window_exists = false;
    view = nullptr;
    if (content) {
      g_object_unref(content);
      content = nullptr;
    }
    destroy_handler = 0;
    // Hidden means light: the web context (and with it the network process) goes with the last view and is
    // made again for the next window. An automation session keeps it, as it was made before any window.
    if (context && !automation) {
      g_object_unref(context);
      context = nullptr;
    }
    // What the web view and its context freed goes back to the system once they are gone.
    g_timeout_add(1000, +[](gpointer) -> gboolean {
      malloc_trim(0);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
};

WebKitWindowHost::WebKitWindowHost(EventLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}
WebKitWindowHost::~WebKitWindowHost() = default;

bool WebKitWindowHost::create(const MainWindowConfig& config, const std::vector<std::uint8_t>& icon_rgba, int icon_size,
                              WindowCallbacks callbacks) {
  if (impl_->window) {
    impl_->cancel_pending_destroy();
    return true;
  }
  Impl& s = *impl_;
  s.callbacks = std::move(callbacks);
  s.config = config;
  WebKitWebContext* ctx = s.web_context();

  s.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, kHandler, nullptr);
  g_signal_connect(s.content, "script-message-with-reply-received::teko",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->on_message(value, reply);
                     return TRUE;
                   }),
                   &s);
  webkit_user_content_manager_register_script_message_handler(s.content, kDragHandler);
  // This signal hands over a script result, not the value itself (unlike the one with a reply).
  g_signal_connect(s.content, "script-message-received::tekoDrag",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                     auto* self = static_cast<Impl*>(p);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
                     const bool ours = text && !self->bridge_token.empty() && self->bridge_token == text;
                     g_free(text);
                     if (ours) self->begin_drag();
                   }),
                   &s);
  s.bridge_token = new_bridge_token();
  const std::string bridge = bridge_script(s.bridge_token);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", s.content,
                                            "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
  if (!view) {
    s.forget();
    return false;
  }
  s.view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (!has_gpu_render_node()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA bg = splash_background();
  webkit_web_view_set_background_color(s.view, &bg);
  // Only the embedded interface: every other navigation and every new window is refused.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                       WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                       if (!is_own_uri(webkit_uri_request_get_uri(req))) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
                     static_cast<Impl*>(p)->process_gone(reason);
                   }),
                   &s);
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;  // no browser context menu
                   }),
                   nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = win;
  s.window_exists = true;
  gtk_window_set_title(GTK_WINDOW(win), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(win), config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(win), config.resizable ? TRUE : FALSE);
  gtk_window_set_role(GTK_WINDOW(win), config.label.c_str());
  {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", unsigned(bg.red * 255 + 0.5),
                  unsigned(bg.green * 255 + 0.5), unsigned(bg.blue * 255 + 0.5));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  if (icon_size > 0 && icon_rgba.size() == static_cast<std::size_t>(icon_size) * icon_size * 4) {
    s.icon = icon_rgba;
    s.icon_size = icon_size;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(s.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                                             icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), pb);
    g_object_unref(pb);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<Impl*>(p);
                     bool allow = !self->callbacks.close_requested || self->callbacks.close_requested();
                     return allow ? FALSE : TRUE;
                   }),
                   &s);
  s.destroy_handler = g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                                         auto* self = static_cast<Impl*>(p);
                                         auto cb = self->callbacks.destroyed;
                                         self->forget();
                                         if (cb) cb();
                                       }),
                                       &s);
  gtk_widget_show(view);
  s.page_loaded = s.show_wanted = s.present_wanted = false;
  const unsigned serial = ++s.window_serial;
  struct Reveal {
    Impl* impl;
    unsigned serial;
  };
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                          auto* r = static_cast<Reveal*>(p);
                          if (event == WEBKIT_LOAD_FINISHED) r->impl->reveal(r->serial);
                        }),
                        new Reveal{&s, serial}, +[](gpointer p, GClosure*) { delete static_cast<Reveal*>(p); },
                        GConnectFlags(0));
  // A page that never finishes loading does not keep the window away for long.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRevealAtLatestMs,
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<Reveal*>(p);
        r->impl->reveal(r->serial);
        return G_SOURCE_REMOVE;
      },
      new Reveal{&s, serial}, +[](gpointer p) { delete static_cast<Reveal*>(p); });
  webkit_web_view_load_uri(s.view, s.start_uri().c_str());
  if (config.visible) {
    s.show_wanted = true;
  }
  return true;
}

void WebKitWindowHost::prepare() {
  // An automation session needs the web context before any window exists; otherwise it is made with the
  // first window, so a start in the tray costs no web engine memory.
  if (automation_requested()) impl_->web_context();
}

void WebKitWindowHost::set_view_request(std::function<void()> request) { impl_->view_request = std::move(request); }

bool WebKitWindowHost::exists() const { return impl_->window_exists.load(); }
bool WebKitWindowHost::closing() const { return impl_->closing.load(); }

// How long a hidden window waits for the page to hand its pending save to the backend.
constexpr guint kPageFlushMs = 500;

void WebKitWindowHost::destroy() {
  Impl& s = *impl_;
  if (!s.window) return;
  const unsigned generation = ++s.destroy_generation;
  s.destroy_pending = true;
  s.closing = true;
  // A page whose process is gone has nothing to hand over.
  if (!s.view || s.page_dead) {
    s.finish_destroy(generation, true);
    return;
  }
  // The window goes at once for the user; the web view lives on until the page has sent a save that the
  // edits of the last moments still owe the keyboard (or the wait runs out).
  gtk_widget_hide(s.window);
  s.show_wanted = s.present_wanted = false;
  struct Pending {
    Impl* impl;
    unsigned generation;
  };
  webkit_web_view_call_async_javascript_function(
      s.view, "if (typeof window.tekoAntesDeCerrar === 'function') await window.tekoAntesDeCerrar(); return true;", -1,
      nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (value) g_object_unref(value);
        if (err) g_error_free(err);
        pending->impl->finish_destroy(pending->generation, true);
      },
      new Pending{&s, generation});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageFlushMs,
      +[](gpointer p) -> gboolean {
        auto* pending = static_cast<Pending*>(p);
        pending->impl->finish_destroy(pending->generation, false);
        return G_SOURCE_REMOVE;
      },
      new Pending{&s, generation}, +[](gpointer p) { delete static_cast<Pending*>(p); });
}

std::optional<bool> WebKitWindowHost::is_visible() const {
  if (!impl_->window) return std::nullopt;
  return impl_->show_wanted || gtk_widget_get_visible(impl_->window) != FALSE;
}

std::optional<bool> WebKitWindowHost::is_minimized() const {
  if (!impl_->window) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  if (!gw) return false;
  return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> WebKitWindowHost::is_maximized() const {
  if (!impl_->window) return std::nullopt;
  return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE;
}

void WebKitWindowHost::show() {
  impl_->cancel_pending_destroy();
  if (!impl_->window) return;
  if (impl_->page_loaded)
    gtk_widget_show(impl_->window);
  else
    impl_->show_wanted = true;
}
void WebKitWindowHost::focus() {
  if (!impl_->window) return;
  if (impl_->page_loaded)
    gtk_window_present(GTK_WINDOW(impl_->window));
  else
    impl_->present_wanted = true;
}
void WebKitWindowHost::minimize() {
  if (impl_->window) gtk_window_iconify(GTK_WINDOW(impl_->window));
}
void WebKitWindowHost::unminimize() {
  if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}
void WebKitWindowHost::maximize() {
  if (impl_->window) gtk_window_maximize(GTK_WINDOW(impl_->window));
}
void WebKitWindowHost::unmaximize() {
  if (impl_->window) gtk_window_unmaximize(GTK_WINDOW(impl_->window));
}

void WebKitWindowHost::reload_page() {
  Impl& s = *impl_;
  if (!s.window || !s.view) return;
  if (s.stopped_panel) {
    gtk_widget_destroy(s.stopped_panel);
    s.stopped_panel = nullptr;
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    g_object_unref(s.view);
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
  }
  s.retry = nullptr;
  s.page_dead = false;
  webkit_web_view_load_uri(s.view, s.start_uri().c_str());
}

void WebKitWindowHost::show_page_stopped(const std::string& text, const std::string& button, std::function<void()> retry) {
  Impl& s = *impl_;
  if (!s.window || !s.view || s.stopped_panel) return;
  g_object_ref(s.view);
  gtk_container_remove(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 56);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  // Readable on the window's own background, dark or light.
  const GdkRGBA bg = splash_background();
  const bool dark = bg.red + bg.green + bg.blue < 1.5;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, dark ? "label { color: #f5f7f8; font-size: 15px; }" : "label { color: #1d1d1f; font-size: 15px; }",
                                  -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  GtkWidget* again = gtk_button_new_with_label(button.c_str());
  gtk_widget_set_halign(again, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), again, FALSE, FALSE, 0);
  s.retry = std::move(retry);
  g_signal_connect(again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     // A copy: the call takes the panel, and with it this handler's state, away.
                     auto retry = static_cast<Impl*>(p)->retry;
                     if (retry) retry();
                   }),
                   &s);
  s.stopped_panel = box;
  gtk_container_add(GTK_CONTAINER(s.window), box);
  gtk_widget_show_all(box);
  gtk_widget_grab_focus(again);
}

void WebKitWindowHost::deliver_event(const std::string& name, const Json& payload) {
  deliver_events({{name, payload}}, nullptr);
}

void WebKitWindowHost::deliver_events(const std::vector<std::pair<std::string, Json>>& events, std::function<void()> ran) {
  // A dead page runs nothing; what it would have been told, the next page reads for itself.
  if (!impl_->view || impl_->page_dead || events.empty()) {
    if (ran) ran();
    return;
  }
  // One call for the whole batch. The function's text never changes (the engine compiles it once); the events
  // travel as its argument, one JSON text, and the dispatcher runs each in order (a listener that throws does
  // not stop the others).
  Json list = Json::array();
  for (const auto& [name, payload] : events) list.push_back(Json::array({name, payload}));
  // ASCII-only JSON is valid UTF-8 whatever the device sent.
  const std::string text = list.dump(-1, ' ', true, Json::error_handler_t::replace);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
  GAsyncReadyCallback done = nullptr;
  gpointer data = nullptr;
  if (ran) {
    done = +[](GObject* view, GAsyncResult* result, gpointer p) {
      std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
      GError* err = nullptr;
      JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
      if (value) g_object_unref(value);
      if (err) g_error_free(err);
      (*f)();
    };
    data = new std::function<void()>(std::move(ran));
  }
  // The arguments are held here until the call has them: whether the view takes the builder's floating
  // reference or only adds one of its own, nothing of the batch is left behind.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      impl_->view,
      "const d = window.__TEKO_IPC__; if (d) for (const [name, payload] of JSON.parse(batch)) d.dispatch(name, payload);",
      -1, arguments, nullptr, nullptr, nullptr, done, data);
  g_variant_unref(arguments);
}

}  // namespace teko
