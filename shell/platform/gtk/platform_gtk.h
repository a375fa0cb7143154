#pragma once

#include "startup.h"

namespace tamber::gtk {

// Starts the program on GTK 3 and WebKitGTK.
class GtkPlatform final : public Platform {
 public:
  std::optional<RgbaImage> load_window_icon() override;
  std::string bridge_script() override;
  Status run(const AppContext& context, const Settings& settings,
             std::function<Status(WindowShell&)> setup) override;
};

}  // namespace tamber::gtk
