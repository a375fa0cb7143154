#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web_view_api.h"

namespace tamber::win32 {

// The WebView2 loader, found beside the program at run time, so that a
// machine without it gets a message instead of a refusal to start at all.
class WebView2Loader {
 public:
  // Loads WebView2Loader.dll from the program's own folder.
  static Result<WebView2Loader> load();
  // The installed runtime's version, or why there is none.
  Result<std::wstring> runtime_version() const;
  // Starts making the one environment (profile in `data_folder`, or the
  // web view's default when none); `done` runs on this thread's message loop,
  // and so does `browser_exited` each time the environment's browser exits.
  Status create_environment(const std::optional<std::wstring>& data_folder,
                            std::function<void(Result<std::unique_ptr<WebViewEnvironment>>)> done,
                            std::function<void()> browser_exited) const;

 private:
  HMODULE module_ = nullptr;
  void* create_ = nullptr;
  void* version_ = nullptr;
};

}  // namespace tamber::win32
