// The least WebKitGTK program that shows the page: N plain windows loading
// one file, nothing else. The desktop benchmark sets the program beside it.
//
//   tamber_desktop_floor FILE [--windows N] [--lean] [--poll URL --token TOKEN]
//                        [--certificate PEM] [--data-manager]
//
// --lean gives the floor the two savings the program itself uses (one web
// process for all windows, no GL compositing), so the difference left is
// the program's own cost.
//
// --poll (implies --lean) adds the room poll and nothing else: the page's
// folder is served as tamber://localhost/, the origin the room service
// admits, and every window fetches URL with the bearer TOKEN, waits for the
// answer and fetches again 2400 ms later, as the page's own loop does. The
// windows start polling 2400 / N ms apart, as windows opened one after the
// other do, rather than all in one burst that the engine would serve in one
// wake-up. What
// the program costs beyond this is its own; what this costs is the web
// engine's price of a poll.
//
// --certificate accepts the bench's own server certificate (PEM) for the
// poll's host, in this process only: the floor reaches an https service the
// way the automated program does, and nothing else on the machine trusts it.
//
// --data-manager gives the floor a web context of its own whose website data
// manager keeps its data and cache in folders named for the floor under the
// XDG data and cache homes, the set-up the program uses, instead of the
// default context; set beside the floor without it, it shows what that
// set-up costs.
//
// Prints "load <epoch ms>" for each window once its page has fired `load`,
// then runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <webkit2/webkit2.h>

namespace {

// The page reports the wall-clock time of its own `load` event.
constexpr const char* kReportLoad =
    "addEventListener('load', () => webkit.messageHandlers.floor.postMessage(Date.now()));";

// The poll as the page makes it: same headers, same options, the next one
// 2400 ms after the end of the last. POLL_URL and POLL_TOKEN are JSON texts.
constexpr const char* kPollLoop = R"((() => {
  const url = POLL_URL;
  const headers = { Authorization: 'Bearer ' + POLL_TOKEN };
  const poll = async () => {
    try {
      await fetch(url, { headers, redirect: 'error', cache: 'no-store',
                         signal: AbortSignal.timeout(15000) });
    } catch {
      // a failed poll is polled again like any other
    }
    setTimeout(poll, 2400);
  };
  setTimeout(poll, POLL_OFFSET);
})();)";

void on_loaded(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  std::printf("load %.0f\n", jsc_value_to_double(webkit_javascript_result_get_js_value(result)));
  std::fflush(stdout);
}

std::string json_text(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    if (static_cast<unsigned char>(*c) < 0x20) continue;
    out += *c;
  }
  return out + "\"";
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// Files of the page's folder under tamber://localhost/, with the types a
// module script needs; anything else is not found.
void serve_folder(WebKitURISchemeRequest* request, gpointer folder) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const char* type = g_str_has_suffix(path.c_str(), ".html") ? "text/html"
                     : g_str_has_suffix(path.c_str(), ".js")  ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                     : g_str_has_suffix(path.c_str(), ".png") ? "image/png"
                                                              : "application/octet-stream";
  gchar* contents = nullptr;
  gsize length = 0;
  std::string file = static_cast<const char*>(folder) + path;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), type);
  g_object_unref(stream);
}

WebKitWebContext* own_context() {
  gchar* data = g_build_filename(g_get_user_data_dir(), "tamber-floor", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), "tamber-floor", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  g_free(data);
  g_free(cache);
  return context;
}

bool accept_certificate(WebKitWebContext* context, const char* pem, const char* url) {
  GError* error = nullptr;
  GTlsCertificate* accepted = g_tls_certificate_new_from_file(pem, &error);
  GUri* parsed = accepted != nullptr ? g_uri_parse(url, G_URI_FLAGS_NONE, &error) : nullptr;
  if (parsed == nullptr) {
    std::fprintf(stderr, "--certificate: %s\n", error->message);
    g_error_free(error);
    g_clear_object(&accepted);
    return false;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, accepted,
                                                    g_uri_get_host(parsed));
  g_uri_unref(parsed);
  g_object_unref(accepted);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s FILE [--windows N] [--lean] [--poll URL --token TOKEN]"
                 " [--certificate PEM] [--data-manager]\n",
                 argv[0]);
    return 2;
  }
  int windows = 1;
  bool lean = false;
  const char* poll_url = nullptr;
  const char* poll_token = "";
  const char* certificate = nullptr;
  bool data_manager = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--windows") == 0 && i + 1 < argc) windows = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--lean") == 0) lean = true;
    else if (std::strcmp(argv[i], "--poll") == 0 && i + 1 < argc) poll_url = argv[++i];
    else if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) poll_token = argv[++i];
    else if (std::strcmp(argv[i], "--certificate") == 0 && i + 1 < argc) certificate = argv[++i];
    else if (std::strcmp(argv[i], "--data-manager") == 0) data_manager = true;
  }
  if (poll_url != nullptr) lean = true;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = data_manager ? own_context() : webkit_web_context_get_default();

  std::string uri;
  std::string poll_script;
  gchar* folder = g_path_get_dirname(argv[1]);
  if (poll_url != nullptr) {
    webkit_web_context_register_uri_scheme(context, "tamber",
                                           serve_folder, folder, nullptr);
    gchar* name = g_path_get_basename(argv[1]);
    uri = std::string("tamber://localhost/") + name;
    g_free(name);
    if (certificate != nullptr && !accept_certificate(context, certificate, poll_url)) return 1;
    poll_script = replaced(replaced(kPollLoop, "POLL_URL", json_text(poll_url)), "POLL_TOKEN",
                           json_text(poll_token));
  } else {
    char* file_uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    uri = file_uri;
    g_free(file_uri);
  }

  WebKitSettings* settings = webkit_settings_new();
  // The page loads its module script from the same folder.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  if (lean)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebView* first = nullptr;
  for (int i = 0; i < windows; ++i) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [content](const char* source) {
      WebKitUserScript* script = webkit_user_script_new(
          source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add_script(kReportLoad);
    if (!poll_script.empty())
      add_script(replaced(poll_script, "POLL_OFFSET", std::to_string(2400 * i / windows)).c_str());
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_loaded), nullptr);
    WebKitWebView* view =
        lean && first != nullptr
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                           settings, "user-content-manager", content, nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "settings", settings, "user-content-manager", content,
                                           nullptr));
    if (first == nullptr) first = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 392 : 312, i == 0 ? 560 : 202);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
  }
  gtk_main();
  g_free(folder);
  return 0;
}
