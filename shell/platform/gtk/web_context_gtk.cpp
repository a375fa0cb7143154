#include "web_context_gtk.h"

#include <cstdlib>
#include <string>

#include "config.h"
#include "data_dirs.h"
#include "scheme_handler_gtk.h"

namespace tamber::gtk {
namespace {

WebKitWebContext* new_context() {
  const std::string app_id(config::app_identifier);
  auto dirs = resolve_data_dirs(app_id);
  if (!dirs) return webkit_web_context_new();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dirs->data.c_str(), "base-cache-directory", dirs->cache.c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

}  // namespace

WebContext::WebContext(const AssetTable& assets) {
  context_ = new_context();
  register_private_scheme(context_, assets);

  settings_ = webkit_settings_new();
  // Software GL under this kind of setup maps a whole compiler into every
  // process; the page is a few cards and draws fine without it.
  webkit_settings_set_hardware_acceleration_policy(settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);

#ifdef TAMBER_DESKTOP_AUTOMATION
  // Test builds only, and then only when the test asks for it.
  const char* wanted = std::getenv("TAMBER_AUTOMATION");
  if (wanted != nullptr && std::string(wanted) == "1") {
    automated_ = true;
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "tamber");
                       webkit_application_info_set_version(info, 0, 1, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer me) {
                                          auto* web = static_cast<WebContext*>(me);
                                          return web->automation_view_ ? web->automation_view_()
                                                                       : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
#endif
}

WebContext::~WebContext() {
  g_clear_object(&settings_);
  g_clear_object(&context_);
}

void WebContext::set_automation_view(std::function<WebKitWebView*()> pick) {
  automation_view_ = std::move(pick);
}

WebKitWebView* WebContext::new_view(WebKitUserContentManager* content, WebKitWebView* related) {
  // The settings go in at construction: changing them on a related view
  // afterwards took its web process down. A related view takes its context
  // and automation state from the view it joins.
  if (related != nullptr) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                        "settings", settings_, "user-content-manager", content,
                                        nullptr));
  }
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                      settings_, "user-content-manager", content,
                                      "is-controlled-by-automation", automated_, nullptr));
}

}  // namespace tamber::gtk
