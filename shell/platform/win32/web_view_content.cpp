#include "web_view_content.h"

namespace tamber::win32 {

struct WebViewContent::State {
  HostSetup setup;
  std::function<void(std::string)> give_up;
  std::shared_ptr<WebViewHost> host;
  int width = 0;
  int height = 0;
  bool closed = false;
};

Result<std::unique_ptr<WebViewContent>> WebViewContent::make(WebViewEnvironment& environment, void* parent,
                                                             HostSetup setup,
                                                             std::function<void(std::string)> give_up) {
  auto state = std::make_shared<State>();
  state->setup = std::move(setup);
  state->give_up = std::move(give_up);
  std::weak_ptr<State> weak = state;
  Status started = environment.create_view(parent, [weak](Result<std::unique_ptr<WebViewApi>> view) {
    auto state = weak.lock();
    if (!state || state->closed) {
      // The window went before its view arrived: let the view go at once.
      if (view && *view) (*view)->close();
      return;
    }
    if (!view) return state->give_up("cannot create the web view: " + view.error());
    (*view)->set_bounds(state->width, state->height);
    state->host = WebViewHost::attach(std::move(*view), state->setup, [weak](Status ready) {
      auto state = weak.lock();
      if (state && !state->closed && !ready) state->give_up("cannot set up the web view: " + ready.error());
    });
  });
  if (!started) return fail("cannot create the web view: " + started.error());
  return std::unique_ptr<WebViewContent>(new WebViewContent(std::move(state)));
}

WebViewContent::~WebViewContent() { close(); }

void WebViewContent::resize(int width, int height) {
  state_->width = width;
  state_->height = height;
  if (state_->host) state_->host->view().set_bounds(width, height);
}

void WebViewContent::moved() {
  if (state_->host) state_->host->view().parent_moved();
}

void WebViewContent::focused() {
  if (state_->host) state_->host->view().take_focus();
}

void WebViewContent::close() {
  if (state_->closed) return;
  state_->closed = true;
  if (state_->host) state_->host->close();
  state_->host.reset();
}

}  // namespace tamber::win32
