#pragma once

#include <functional>
#include <memory>

#include <webkit2/webkit2.h>

namespace tamber {
struct AssetTable;
}

namespace tamber::gtk {

// The one WebKit context of the process: its profile lives in the per-user
// data folder, the private scheme serves the embedded page, and every view
// shares one settings object.
class WebContext {
 public:
  explicit WebContext(const AssetTable& assets);
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  // A new view with its own content manager. With `related`, the view joins
  // that view's web process instead of starting one of its own.
  WebKitWebView* new_view(WebKitUserContentManager* content, WebKitWebView* related);

  // Whether views are driven by a WebDriver session (test builds only).
  bool automated() const { return automated_; }
  // Which view a WebDriver session should attach to when it starts.
  void set_automation_view(std::function<WebKitWebView*()> pick);

 private:
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  bool automated_ = false;
  std::function<WebKitWebView*()> automation_view_;
};

}  // namespace tamber::gtk
