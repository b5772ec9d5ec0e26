// Tray (AppIndicator), notifications (libnotify), file choosers and clipboard (GTK), pointer and idle time (X11).
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <optional>

#include "src/platform/linux_facilities.hpp"

namespace teko {

namespace {

// Runs `fn` on the main thread and waits for its answer; directly when already there.
template <typename T>
T on_main(EventLoop& loop, std::function<T()> fn) {
  // Waiting here for a task posted to this same thread would never end, so the main thread calls
  // fn itself.
  if (loop.on_main_thread()) return fn();
  // A promise cannot be copied; sharing it keeps the posted task copyable. The caller stays
  // blocked until the loop runs the task, so it must hold no lock that the main thread may want.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  loop.post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

// One directory per process keeps two running copies from overwriting each other's pictures.
// Errors are dropped here: a directory that could not be made shows up when set_icon fails to save
// into it.
std::filesystem::path tray_icon_dir() {
  std::filesystem::path base = g_get_user_runtime_dir();
  std::filesystem::path dir = base / ("teko-tray-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

// The items keep the address of on_menu, not a copy, so that function object must stay in place as
// long as the menu can be used. A handler assigned to it later is the one that gets called.
GtkWidget* make_menu(const TrayMenu& menu, std::function<void(const std::string&)>* on_menu) {
  GtkWidget* m = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* w;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
      // The item owns its copy of the id and g_free releases it with the item, so the TrayMenu
      // need not outlive this call.
      g_object_set_data_full(G_OBJECT(w), "teko-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                         auto* cb = static_cast<std::function<void(const std::string&)>*>(p);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "teko-id"));
                         if (*cb && id) (*cb)(id);
                       }),
                       on_menu);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(m);
  return m;
}

}  // namespace

// ------------------------------------------------------------------------------------------ tray host

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

}  // namespace

// Whether the desktop hosts tray icons: the watcher's property IsStatusNotifierHostRegistered, read when the
// watcher's name gets an owner and again whenever the watcher says that a host came or went or that its
// properties changed. No bus, no watcher, no answer: no host. Lives on the main thread.
struct AppIndicatorTray::HostWatch {
  std::atomic<bool>& host;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint name_watch = 0;
  guint signals = 0;
  unsigned serial = 0;  // the newest question; an answer to an older one is stale
  // The answer last logged; empty at first, so that the first answer is logged whichever it is.
  std::optional<bool> told;

  struct Question {
    HostWatch* self;
    unsigned serial;
  };

  explicit HostWatch(std::atomic<bool>& h) : host(h) {}

  ~HostWatch() {
    // Answers still on their way find the cancel and leave this object alone.
    g_cancellable_cancel(cancel);
    // The callbacks hold this object as a bare pointer, so both registrations must end before it
    // goes.
    if (name_watch) g_bus_unwatch_name(name_watch);
    if (bus && signals) g_dbus_connection_signal_unsubscribe(bus, signals);
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }

  // Gets the bus synchronously, then relies on callbacks: a signal or a new owner of the name
  // leads to ask(), a lost owner to set(false). Without a bus nothing is watched, and the answer
  // stays no.
  void start() {
    GError* err = nullptr;
    if (!session_bus_marked_absent()) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (err) g_error_free(err);
    if (!bus) {
      set(false);
      return;
    }
    // The null interface and member let through whatever the watcher signals from this path; the
    // callback sorts it by member name.
    signals = g_dbus_connection_signal_subscribe(
        bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*, gpointer p) {
          const std::string_view m(member ? member : "");
          if (m == "StatusNotifierHostRegistered" || m == "StatusNotifierHostUnregistered" || m == "PropertiesChanged")
            static_cast<HostWatch*>(p)->ask();
        },
        this, nullptr);
    // One of the two callbacks also runs for the state found at the start, so no separate first
    // question is needed.
    name_watch = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<HostWatch*>(p)->ask(); },
        +[](GDBusConnection*, const gchar*, gpointer p) {
          auto* self = static_cast<HostWatch*>(p);
          // Makes a question still under way stale, so that its late answer cannot undo the false
          // set next.
          ++self->serial;
          self->set(false);
        },
        this, nullptr);
  }

  // Asks without waiting. If questions 3 and 4 are both under way, the answer to 3 is dropped
  // whenever it comes. After 5000 ms without a reply the call ends in an error, which counts as no
  // host. NO_AUTO_START keeps the question itself from launching a watcher.
  void ask() {
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel, &HostWatch::answered,
                           new Question{this, ++serial});
  }

  static void answered(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Question> q(static_cast<Question*>(p));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (err) g_error_free(err);
    bool host = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
    }
    // The order of these tests matters: after a cancel the HostWatch may be gone, so q->self may
    // be read only when the call was not cancelled.
    if (cancelled || q->serial != q->self->serial) return;
    q->self->set(host);
  }

  // Stores each answer but logs only a change: false, false, true writes two lines.
  void set(bool now) {
    host.store(now);
    if (told == now) return;
    told = now;
    std::cerr << (now ? "[bandeja] el escritorio muestra iconos de bandeja: cerrar la ventana la oculta en la bandeja\n"
                      : "[bandeja] el escritorio no muestra iconos de bandeja: cerrar la ventana la minimiza\n");
  }
};

// ------------------------------------------------------------------------------------------ tray

AppIndicatorTray::AppIndicatorTray() = default;

// The watch goes first, since it writes into this object's flag. An empty icon_dir_ means that
// create never got as far as making the directory.
AppIndicatorTray::~AppIndicatorTray() {
  host_watch_.reset();
  if (indicator_) g_object_unref(indicator_);
  std::error_code ec;
  if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
}

// The order of the steps matters: on_menu_ is stored before set_menu wires the items to its
// address, the directory is made before set_icon writes into it, and indicator_ is set before the
// setters, which refuse to work without it. The tray must not move in memory afterwards. A picture
// that cannot be saved does not fail the creation, as set_icon's result is not used.
Result<> AppIndicatorTray::create(const std::string& id, const std::string& tooltip, const TrayMenu& menu,
                                     const std::optional<IconImage>& icon,
                                     std::function<void(const std::string&)> on_menu, std::function<void(TrayEvent)>) {
  // The indicator has no click events: its menu carries the same actions.
  on_menu_ = std::move(on_menu);
  icon_dir_ = tray_icon_dir();
  AppIndicator* ind = app_indicator_new(id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!ind) return Failure{"no se pudo crear el icono de la bandeja"};
  indicator_ = ind;
  app_indicator_set_icon_theme_path(ind, icon_dir_.c_str());
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  exists_ = true;
  host_watch_ = std::make_unique<HostWatch>(host_);
  host_watch_->start();
  set_tooltip(tooltip);
  if (!set_menu(menu)) return Failure{"no se pudo crear el menú de la bandeja"};
  set_icon(icon);
  return {};
}

Result<> AppIndicatorTray::set_tooltip(const std::string& text) {
  if (!indicator_) return Failure{"sin icono de bandeja"};
  app_indicator_set_title(static_cast<AppIndicator*>(indicator_), text.c_str());
  return {};
}

Result<> AppIndicatorTray::set_menu(const TrayMenu& menu) {
  if (!indicator_) return Failure{"sin icono de bandeja"};
  GtkWidget* m = make_menu(menu, &on_menu_);
  if (!m) return Failure{"no se pudo crear el menú de la bandeja"};
  app_indicator_set_menu(static_cast<AppIndicator*>(indicator_), GTK_MENU(m));
  return {};
}

Result<> AppIndicatorTray::set_icon(const std::optional<IconImage>& icon) {
  if (!indicator_) return Failure{"sin icono de bandeja"};
  auto* ind = static_cast<AppIndicator*>(indicator_);
  // No picture, or one without an area, brings back the generic themed icon.
  if (!icon || icon->width <= 0 || icon->height <= 0) {
    app_indicator_set_icon_full(ind, "application-x-executable", "Teko");
    return {};
  }
  // The indicator takes pictures by name from its theme path; each picture gets a new name.
  std::string name = "teko-" + std::to_string(++icon_serial_);
  std::filesystem::path file = icon_dir_ / (name + ".png");
  // The pixbuf borrows the pixels instead of copying them, so it is released before this call
  // returns. Rows have no padding and take 4 bytes a pixel: a 32 by 32 picture has rows of 128
  // bytes and needs 4096 bytes in rgba.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                           icon->width * 4, nullptr, nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    Failure f{err && err->message ? err->message : "no se pudo guardar el icono"};
    if (err) g_error_free(err);
    return f;
  }
  app_indicator_set_icon_full(ind, name.c_str(), "Teko");
  // Keeps the current picture and the one before it, since the desktop loads the file by name and
  // may still be reading the previous one. With serial 5, teko-3.png goes and teko-4.png stays.
  if (icon_serial_ > 1) {
    std::error_code ec;
    std::filesystem::remove(icon_dir_ / ("teko-" + std::to_string(icon_serial_ - 2) + ".png"), ec);
  }
  return {};
}

// ------------------------------------------------------------------------------------------ notifications

void LibnotifyNotifier::init(const std::string& app_name) { ready_ = notify_init(app_name.c_str()); }

Result<> LibnotifyNotifier::show(const std::string& title, const std::string& body) {
  if (!ready_) return Failure{"sin servicio de notificaciones"};
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
  GError* err = nullptr;
  const bool ok = notify_notification_show(n, &err);
  // Built even on success, because the message has to be copied before the error that owns it is
  // freed.
  Failure failure{err && err->message ? err->message : "no se pudo mostrar la notificación"};
  if (err) g_error_free(err);
  g_object_unref(n);
  if (!ok) return failure;
  return {};
}

// ------------------------------------------------------------------------------------------ file choosers

namespace {

// Must run on the main thread, as GTK requires; the GtkDialogs methods see to that through
// on_main. An empty result stands for a cancel and also for a choice that has no local path.
std::optional<std::string> run_chooser(GtkFileChooserAction action, const std::string& title, const std::string& name,
                                       const std::vector<FileFilter>& filters, const std::string& folder = {}) {
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      title.c_str(), nullptr, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Guardar" : "Abrir", "Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, ff);
  }
  std::optional<std::string> out;
  // This runs a nested main loop until the user answers, so other GTK callbacks can run in
  // between.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(chooser);
    if (path) out = path;
    g_free(path);
  }
  g_object_unref(dlg);
  return out;
}

}  // namespace

// The lambda copies its arguments for the main thread, and a caller on another thread waits until
// the user has closed the dialog. The methods below work the same way.
std::optional<std::string> GtkDialogs::open_file(const std::string& title, const std::vector<FileFilter>& filters) {
  return on_main<std::optional<std::string>>(loop_, [=] { return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", filters); });
}

std::optional<std::string> GtkDialogs::save_file(const std::string& title, const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters) {
  return on_main<std::optional<std::string>>(
      loop_, [=] { return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, filters); });
}

// The folder is only where the chooser starts; the user may pick a file elsewhere.
std::optional<std::string> GtkDialogs::open_file_in(const std::string& folder, const std::string& title,
                                                    const std::vector<FileFilter>& filters) {
  return on_main<std::optional<std::string>>(
      loop_, [=] { return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", filters, folder); });
}

std::optional<std::string> GtkDialogs::save_file_in(const std::string& folder, const std::string& title,
                                                    const std::string& suggested_name,
                                                    const std::vector<FileFilter>& filters) {
  return on_main<std::optional<std::string>>(
      loop_, [=] { return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, filters, folder); });
}

// ------------------------------------------------------------------------------------------ X11 queries

X11Desktop::~X11Desktop() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Opens the connection at the first query and remembers a failure too, so a session without an X
// display is tried only once. It takes no lock itself: the callers hold m_, which also keeps two
// threads from using the connection at the same time.
void* X11Desktop::display() {
  if (!tried_) {
    tried_ = true;
    display_ = XOpenDisplay(nullptr);
  }
  return display_;
}

std::optional<std::pair<int, int>> X11Desktop::cursor_position() {
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return std::nullopt;
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False means that the pointer is on another screen than the default one. Otherwise rx and ry
  // are relative to that screen's root window.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return std::pair{rx, ry};
}

// Empty means that the idle time is unknown (no display, no screen saver extension or a failed
// query). That differs from 0, which means input just now.
std::optional<std::uint64_t> X11Desktop::idle_ms() {
  std::lock_guard lock(m_);
  auto* d = static_cast<Display*>(display());
  if (!d) return std::nullopt;
  int ev = 0, er = 0;
  if (!XScreenSaverQueryExtension(d, &ev, &er)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<std::uint64_t> out;
  if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) out = info->idle;
  XFree(info);
  return out;
}

}  // namespace teko
