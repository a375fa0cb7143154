#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tamber {

// Answers the page's promise: success fulfils it with null, an error text
// rejects it with that text. Called exactly once, from any thread; the
// backend carries the answer to the UI thread itself.
using Responder = std::function<void(Status)>;

// One call from a page through the bridge. The labels and the address come
// from the backend's own knowledge of the calling web view, never from the page.
struct CommandCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  Responder respond;
};

}  // namespace tamber
