// The floor of the start-up and memory benchmarks: a bare WebKitGTK window (maximised, one small page, nothing
// else) that prints the wall-clock time of its page's first contentful paint as "first_paint_epoch_ms=<ms>"
// and then stays until it is ended. "--no-accel" draws without hardware acceleration, as the program does on
// a machine without a GPU render node. Under WebKitWebDriver (TEKO_AUTOMATION=1, as the program is driven) it
// allows automation and hands the driver its one view, so both are measured through the same harness.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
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

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool no_accel = false;
  for (int i = 1; i < argc; ++i) no_accel = no_accel || std::strcmp(argv[i], "--no-accel") == 0;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "paint");
  g_signal_connect(content, "script-message-received::paint", G_CALLBACK(on_paint), nullptr);
  const char* a = std::getenv("TEKO_AUTOMATION");
  const bool automation = a && std::strcmp(a, "1") == 0;
  if (automation) webkit_web_context_set_automation_allowed(webkit_web_context_get_default(), TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (automation)
    g_signal_connect(webkit_web_context_get_default(), "automation-started", G_CALLBACK(on_automation_started), view);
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
