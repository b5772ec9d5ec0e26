// The floor of the start-up and memory benchmarks: a bare WebKitGTK window (maximised, one small page, nothing
// else) that prints the wall-clock time of its page's first contentful paint as "first_paint_epoch_ms=<ms>"
// and then stays until it is ended. "--no-accel" draws without hardware acceleration, as the program does on
// a machine without a GPU render node.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head>
<body style="background:#050607;color:#f5f5f7;font-family:sans-serif"><p>Teko</p>
<script>
(function check() {
  const e = performance.getEntriesByType('paint').find((x) => x.name === 'first-contentful-paint')
    || performance.getEntriesByType('paint').find((x) => x.name === 'first-paint');
  if (e) window.webkit.messageHandlers.paint.postMessage(String(performance.timeOrigin + e.startTime));
  else requestAnimationFrame(check);
})();
</script></body></html>)HTML";

void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("first_paint_epoch_ms=%s\n", text ? text : "");
  std::fflush(stdout);
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool no_accel = false;
  for (int i = 1; i < argc; ++i) no_accel = no_accel || std::strcmp(argv[i], "--no-accel") == 0;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "paint");
  g_signal_connect(content, "script-message-received::paint", G_CALLBACK(on_paint), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  if (no_accel)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "teko-floor://app/");
  gtk_window_maximize(GTK_WINDOW(win));
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
