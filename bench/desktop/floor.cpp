// The least WebKitGTK program that shows the page: N plain windows loading
// one file, nothing else. The desktop benchmark sets the program beside it.
//
//   tamber_desktop_floor FILE [--windows N] [--lean]
//
// --lean gives the floor the two savings the program itself uses (one web
// process for all windows, no GL compositing), so the difference left is
// the program's own cost. Prints "load <epoch ms>" for each window once its
// page has fired `load`, then runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <webkit2/webkit2.h>

namespace {

// The page reports the wall-clock time of its own `load` event.
constexpr const char* kReportLoad =
    "addEventListener('load', () => webkit.messageHandlers.floor.postMessage(Date.now()));";

void on_loaded(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  std::printf("load %.0f\n", jsc_value_to_double(webkit_javascript_result_get_js_value(result)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--windows N] [--lean]\n", argv[0]);
    return 2;
  }
  int windows = 1;
  bool lean = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--windows") == 0 && i + 1 < argc) windows = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--lean") == 0) lean = true;
  }
  gtk_init(&argc, &argv);
  char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // The page loads its module script from the same folder.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  if (lean)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < windows; ++i) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* report = webkit_user_script_new(
        kReportLoad, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, report);
    webkit_user_script_unref(report);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_loaded), nullptr);
    WebKitWebView* view =
        lean && first != nullptr
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                           settings, "user-content-manager", content, nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                           "user-content-manager", content, nullptr));
    if (first == nullptr) first = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 392 : 312, i == 0 ? 560 : 202);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, uri);
    gtk_widget_show_all(window);
  }
  g_free(uri);
  gtk_main();
  return 0;
}
