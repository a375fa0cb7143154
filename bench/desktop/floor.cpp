// The least WebKitGTK program that shows the page: N plain windows loading
// one file, nothing else. The desktop benchmark sets the program beside it.
//
//   tamber_desktop_floor FILE [--windows N] [--lean] [--poll URL --token TOKEN]
//                        [--page BASE SESSION]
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
// --page (implies --lean) shows the page itself in a room instead: the page's
// folder is served as with --poll, the first window shows the room and each
// later one a friend's widget, the page reading SESSION (the stored session,
// JSON) for the service at BASE as it does inside the program, and the page
// polls by its own loop. The windows open 2400 / N ms apart, as the
// program's widgets are opened one after the other. What the program costs
// beyond this is the shell's; what this costs beyond --poll is the page's.
// The page comes with the program's own content security policy, taken from
// the same build (the program adds its scripts' hashes to script-src; the
// floor's scripts are injected, so 'self' serves).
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
#include <vector>

#include <webkit2/webkit2.h>

#include "config.h"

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

struct Served {
  std::string folder;
  std::string policy;  // for HTML, when set
};

// Files of the page's folder under tamber://localhost/, with the types a
// module script needs; anything else is not found.
void serve_folder(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const Served*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const char* type = g_str_has_suffix(path.c_str(), ".html") ? "text/html"
                     : g_str_has_suffix(path.c_str(), ".js")  ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                     : g_str_has_suffix(path.c_str(), ".png") ? "image/png"
                                                              : "application/octet-stream";
  gchar* contents = nullptr;
  gsize length = 0;
  std::string file = served->folder + path;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, type);
  if (!served->policy.empty() && std::strcmp(type, "text/html") == 0) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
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

std::string read_script(const char* name) {
  gchar* contents = nullptr;
  std::string path = std::string(TAMBER_FLOOR_SCRIPTS) + "/" + name;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return {};
  std::string text = contents;
  g_free(contents);
  return text;
}

struct Floor {
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  bool lean = false;
  std::string uri;
  std::vector<std::string> scripts;  // per window, after the load report
  int windows = 1;
  int opened = 0;
  WebKitWebView* first = nullptr;
};

void open_window(Floor& floor) {
  const int i = floor.opened++;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [content](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(
        source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(kReportLoad);
  if (!floor.scripts[i].empty()) add_script(floor.scripts[i].c_str());
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_loaded), nullptr);
  WebKitWebView* view =
      floor.lean && floor.first != nullptr
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", floor.first,
                                         "settings", floor.settings, "user-content-manager",
                                         content, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", floor.context,
                                         "settings", floor.settings, "user-content-manager",
                                         content, nullptr));
  if (floor.first == nullptr) floor.first = view;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), i == 0 ? 392 : 312, i == 0 ? 560 : 202);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, floor.uri.c_str());
  gtk_widget_show_all(window);
}

gboolean open_next(gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  open_window(*floor);
  return floor->opened < floor->windows ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s FILE [--windows N] [--lean] [--poll URL --token TOKEN]"
                 " [--page BASE SESSION] [--certificate PEM] [--data-manager]\n",
                 argv[0]);
    return 2;
  }
  Floor floor;
  const char* poll_url = nullptr;
  const char* poll_token = "";
  const char* page_base = nullptr;
  const char* page_session = nullptr;
  Served served;
  const char* certificate = nullptr;
  bool data_manager = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--windows") == 0 && i + 1 < argc) floor.windows = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--lean") == 0) floor.lean = true;
    else if (std::strcmp(argv[i], "--poll") == 0 && i + 1 < argc) poll_url = argv[++i];
    else if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) poll_token = argv[++i];
    else if (std::strcmp(argv[i], "--page") == 0 && i + 2 < argc) {
      page_base = argv[++i];
      page_session = argv[++i];
    } else if (std::strcmp(argv[i], "--certificate") == 0 && i + 1 < argc) certificate = argv[++i];
    else if (std::strcmp(argv[i], "--data-manager") == 0) data_manager = true;
  }
  const char* service = page_base != nullptr ? page_base : poll_url;
  if (service != nullptr) floor.lean = true;
  gtk_init(&argc, &argv);
  floor.context = data_manager ? own_context() : webkit_web_context_get_default();

  gchar* folder = g_path_get_dirname(argv[1]);
  served.folder = folder;
  g_free(folder);
  floor.scripts.assign(floor.windows, std::string());
  if (service != nullptr) {
    webkit_web_context_register_uri_scheme(floor.context, "tamber", serve_folder, &served,
                                           nullptr);
    gchar* name = g_path_get_basename(argv[1]);
    floor.uri = std::string("tamber://localhost/") + name;
    g_free(name);
    if (certificate != nullptr && !accept_certificate(floor.context, certificate, service))
      return 1;
  } else {
    char* file_uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    floor.uri = file_uri;
    g_free(file_uri);
  }
  if (page_base != nullptr) {
    served.policy = std::string(tamber::config::page_policy()) + "; script-src 'self'";
    const std::string source = read_script("page_session.js");
    if (source.empty()) {
      std::fprintf(stderr, "--page: %s/page_session.js cannot be read\n", TAMBER_FLOOR_SCRIPTS);
      return 1;
    }
    // SESSION is JSON already and goes in as it is.
    const std::string with_session =
        replaced(replaced(source, "PAGE_BASE", json_text(page_base)), "PAGE_SESSION",
                 page_session);
    for (int i = 0; i < floor.windows; ++i)
      floor.scripts[i] = replaced(with_session, "PAGE_INDEX", std::to_string(i));
  } else if (poll_url != nullptr) {
    const std::string poll = replaced(replaced(kPollLoop, "POLL_URL", json_text(poll_url)),
                                      "POLL_TOKEN", json_text(poll_token));
    for (int i = 0; i < floor.windows; ++i)
      floor.scripts[i] =
          replaced(poll, "POLL_OFFSET", std::to_string(2400 * i / floor.windows));
  }

  floor.settings = webkit_settings_new();
  // The page loads its module script from the same folder.
  webkit_settings_set_allow_file_access_from_file_urls(floor.settings, TRUE);
  if (floor.lean)
    webkit_settings_set_hardware_acceleration_policy(floor.settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (page_base != nullptr) {
    // The page polls as soon as it starts, so the windows' start is spread.
    open_window(floor);
    if (floor.windows > 1) g_timeout_add(2400 / floor.windows, open_next, &floor);
  } else {
    while (floor.opened < floor.windows) open_window(floor);
  }
  gtk_main();
  return 0;
}
