/*
 * Lets a worker thread ask the user for one file and wait for the path. open_one() posts the
 * chooser to the loop and blocks on a future; on_response() later runs on the loop and fulfils the
 * promise. Ownership of that promise moves from the posted task to show_chooser() and then to the
 * signal handler. The loop must be running on another thread, since a call from its own thread
 * would block the very loop that has to answer.
 */
#include "src/platform/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace teko {

namespace {

using Answer = std::promise<std::optional<std::string>>;

// The program's visible main window, to put the chooser over; none while hidden to the tray.
GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  // Only the list's cells are freed; the windows belong to GTK, so the pointer returned is
  // borrowed.
  g_list_free(all);
  return found;
}

void on_response(GtkNativeDialog* dlg, gint response, gpointer data) {
  // Takes back the promise released in show_chooser(), so it is freed on return, after the answer
  // is set.
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name is null for a choice with no local path, which then answers like a cancel.
    if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
      path = p;
      g_free(p);
    }
  }
  answer->set_value(std::move(path));
  // Drops the reference that creating the dialog gave; the native dialog is not owned by its
  // parent window.
  g_object_unref(dlg);
}

void show_chooser(const OpenFileRequest& r, std::unique_ptr<Answer> answer) {
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(r.title.c_str(), main_window(),
                                                          GTK_FILE_CHOOSER_ACTION_OPEN, "Abrir", "Cancelar");
  auto* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  if (!r.folder.empty()) gtk_file_chooser_set_current_folder(chooser, r.folder.c_str());
  bool first = true;
  for (const auto& f : r.filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& m : f.mime_types) gtk_file_filter_add_mime_type(ff, m.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
    gtk_file_chooser_add_filter(chooser, ff);  // the chooser takes the filter's floating reference
    // Adding filters selects none of them, so the first one is made the initial choice.
    if (first) gtk_file_chooser_set_filter(chooser, ff);
    first = false;
  }
  // From here the signal handler owns the promise, and the waiting thread wakes only when a
  // response arrives.
  g_signal_connect(dlg, "response", G_CALLBACK(on_response), answer.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

}  // namespace

std::optional<std::string> GtkFileDialog::open_one(const OpenFileRequest& request) {
  // std::function needs a copyable callable and a unique_ptr is not one, so the task shares a
  // holder and moves the promise out when it runs.
  auto answer = std::make_shared<std::unique_ptr<Answer>>(std::make_unique<Answer>());
  auto future = (*answer)->get_future();
  loop_.post([request, answer] { show_chooser(request, std::move(*answer)); });
  // A loop that ends before it shows the chooser drops the task and with it the promise: no path.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace teko
