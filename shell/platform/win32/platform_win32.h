#pragma once

#include <chrono>

#include "startup.h"
#include "view_attempts.h"

namespace tamber::win32 {

// Starts the program on Win32 windows hosting WebView2.
class Win32Platform final : public Platform {
 public:
  // `view_deadline`: how long a window waits for its web view (shorter only
  // in the tests of a runtime that never answers).
  explicit Win32Platform(std::chrono::milliseconds view_deadline = tamber::view_deadline)
      : view_deadline_(view_deadline) {}
  std::optional<RgbaImage> load_window_icon() override;
  std::string bridge_script() override;
  Status run(const AppContext& context, const Settings& settings,
             std::function<Status(WindowShell&)> setup) override;

 private:
  std::chrono::milliseconds view_deadline_;
};

}  // namespace tamber::win32
