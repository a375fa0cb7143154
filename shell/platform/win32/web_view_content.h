#pragma once

#include <functional>
#include <memory>

#include "web_view_api.h"
#include "web_view_host.h"
#include "window_content.h"

namespace tamber::win32 {

// One window's content in the program: asks the environment for a web view
// and, once it arrives, hands it to a WebViewHost. The view comes later than
// the window, so the size is kept until then; a view that cannot be made
// (or set up) closes the window through `give_up`, so that no window stays
// without its page.
class WebViewContent final : public WindowContent {
 public:
  static Result<std::unique_ptr<WebViewContent>> make(WebViewEnvironment& environment, void* parent,
                                                      HostSetup setup,
                                                      std::function<void(std::string error)> give_up);
  ~WebViewContent() override;

  void resize(int width, int height) override;
  void moved() override;
  void focused() override;
  void close() override;

  struct State;

 private:
  explicit WebViewContent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tamber::win32
