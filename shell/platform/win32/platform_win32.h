#pragma once

#include "startup.h"

namespace tamber::win32 {

// Starts the program on Win32 windows hosting WebView2.
class Win32Platform final : public Platform {
 public:
  std::optional<RgbaImage> load_window_icon() override;
  std::string bridge_script() override;
  Status run(const AppContext& context, const Settings& settings,
             std::function<Status(WindowShell&)> setup) override;
};

}  // namespace tamber::win32
