#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "app_context.h"
#include "result.h"
#include "settings.h"
#include "window_shell.h"

namespace tamber {

// What a platform backend supplies to start the program.
class Platform {
 public:
  virtual ~Platform() = default;
  // Called on the context-building thread; none when the icon cannot be loaded.
  virtual std::optional<RgbaImage> load_window_icon() = 0;
  // The script that defines __SHELL__ in every page.
  virtual std::string bridge_script() = 0;
  // Starts the window shell with the context, runs `setup` once its event
  // loop is ready and returns when the last window has gone. Page calls go to
  // handle_page_call (app.h). An error is the shell's own description; a
  // failed setup is reported the same way, carrying setup's error.
  virtual Status run(const AppContext& context, const Settings& settings,
                     std::function<Status(WindowShell&)> setup) = 0;
};

// The whole start-up: reads the arguments (without the program name),
// registers Settings, builds the context on a dedicated 8 MiB thread and
// runs the platform. Returns the process exit status (0, or 101 after a
// fatal message on standard error).
// Defined beside the generated asset table (CMake target tamber_assets).
int run_desktop(std::span<const std::string> args, Platform& platform);

// The same with the asset table and the stream for fatal messages given.
int run_desktop(std::span<const std::string> args, Platform& platform, const AssetTable& assets,
                std::ostream& errors);

// The record the shell is started with. Runs on the context-building thread.
Result<AppContext> build_app_context(Platform& platform, const AssetTable& assets);

inline constexpr int fatal_exit_status = 101;

}  // namespace tamber
