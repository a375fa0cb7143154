/*
 * Reads the arguments, builds the application context on a thread with its own stack, then hands
 * the context and Settings to the platform, whose setup opens the main window. Each failure is
 * written once to `errors` and gives fatal_exit_status.
 */
#include "startup.h"

#include <exception>
#include <ostream>

#include "permissions.h"
#include "stack_thread.h"
#include "window_factory.h"

namespace tamber {

Result<AppContext> build_app_context(Platform& platform, const AssetTable& assets) {
  AppContext context;
  context.assets = &assets;
  context.grants = &grant_table();
  context.window_icon = platform.load_window_icon();
  context.bridge_script = platform.bridge_script();
  return context;
}

int run_desktop(std::span<const std::string> args, Platform& platform, const AssetTable& assets,
                std::ostream& errors) {
  const Settings settings = settings_from_args(args);

  // This starting value only survives if the task never assigns `context`.
  // run_on_thread_with_stack joins before it returns, so the captures by reference stay valid and
  // the assignment is complete before the checks below.
  Result<AppContext> context = fail("the context-building thread returned nothing");
  Status started = run_on_thread_with_stack(context_thread_stack_size, [&] {
    // The thread is a boundary: whatever a platform throws ends here as a value.
    try {
      context = build_app_context(platform, assets);
    } catch (const std::exception& e) {
      context = fail(e.what());
    } catch (...) {
      context = fail("unknown exception");
    }
  });
  if (!started) {
    errors << "unable to create thread with 8MiB stack: " << started.error() << std::endl;
    return fatal_exit_status;
  }
  // A thread that started but threw lands here, with the exception's message carried as the error.
  if (!context) {
    errors << "building the generated application context failed during creation: " << context.error()
           << std::endl;
    return fatal_exit_status;
  }

  // `settings` outlives the callback because run returns only once the last window has gone.
  Status ran = platform.run(*context, settings, [&settings](WindowShell& shell) {
    return open_window(shell, settings, std::nullopt);
  });
  if (!ran) {
    errors << "Tamber desktop runtime: " << ran.error() << std::endl;
    return fatal_exit_status;
  }
  return 0;
}

}  // namespace tamber
