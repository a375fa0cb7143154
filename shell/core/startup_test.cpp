/*
 * Drives run_desktop end to end through a FakePlatform that records what it is given and where it
 * is called from. It also checks that a thread refused by the system is reported and runs nothing.
 * Each failure path is checked for both the exit status and the exact text written to the error
 * stream.
 */
#include "startup.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "asset_table.h"
#include "fake_window_shell.h"
#include "permissions.h"
#include "stack_thread.h"

namespace tamber {
namespace {

using testing::FakeWindowShell;

// Records the thread, stack size, context and base it sees. It can fail on demand through
// icon_throws and run_error, and runs setup against a fake shell.
class FakePlatform : public Platform {
 public:
  std::optional<RgbaImage> load_window_icon() override {
    icon_thread = std::this_thread::get_id();
#ifdef __GLIBC__
    // Reads the calling thread's actual stack size, which is possible only with glibc; elsewhere
    // stack_size stays 0.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
#endif
    // Throwing after recording lets a test confirm that the throw was caught on the context
    // thread.
    if (icon_throws) throw std::runtime_error("icon exploded");
    return RgbaImage{1, 1, {1, 2, 3, 4}};
  }
  std::string bridge_script() override { return "window.__SHELL__ = {};"; }
  Status run(const AppContext& context, const Settings& settings,
             std::function<Status(WindowShell&)> setup) override {
    seen_context = context;
    seen_base = settings.api_base;
    if (run_error) return fail(*run_error);
    // Wraps setup's error the way the Platform contract describes, so a test can tell a failed
    // setup from a failed start.
    if (Status s = setup(shell); !s) return fail("setup failed: " + s.error());
    return ok();
  }

  FakeWindowShell shell;
  bool icon_throws = false;
  std::optional<std::string> run_error;
  std::thread::id icon_thread;
  std::size_t stack_size = 0;
  std::optional<AppContext> seen_context;
  std::string seen_base;
};

const AssetTable no_assets{};

// Runs with an empty asset table and captures everything written to the error stream.
int run(FakePlatform& platform, std::vector<std::string> args, std::string& errors) {
  std::ostringstream stream;
  const int status = run_desktop(args, platform, no_assets, stream);
  errors = stream.str();
  return status;
}

TEST(RunDesktop, BuildsTheContextOnItsOwnThreadThenOpensTheMainWindow) {
  FakePlatform platform;
  std::string errors;
  EXPECT_EQ(run(platform, {"--local-test", "3000"}, errors), 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(platform.seen_base, "http://127.0.0.1:3000");
  // Builds the context on a thread other than the caller's.
  EXPECT_NE(platform.icon_thread, std::this_thread::get_id());
  ASSERT_TRUE(platform.seen_context);
  EXPECT_EQ(platform.seen_context->assets, &no_assets);
  EXPECT_EQ(platform.seen_context->grants, &grant_table());
  EXPECT_EQ(platform.seen_context->bridge_script, "window.__SHELL__ = {};");
  ASSERT_TRUE(platform.seen_context->window_icon);
  EXPECT_EQ(platform.seen_context->window_icon->pixels.size(), 4u);

  const auto main = platform.shell.window("main");
  ASSERT_TRUE(main);
  // The main window's init script carries the loopback base as a quoted string.
  EXPECT_NE(main->options.init_script.find("\"http://127.0.0.1:3000\""), std::string::npos);
}

#ifdef __GLIBC__
TEST(RunDesktop, TheContextThreadHasAnEightMebibyteStack) {
  FakePlatform platform;
  std::string errors;
  ASSERT_EQ(run(platform, {}, errors), 0);
  // The check is at least, not equal, because the system may hand out a larger stack than
  // requested.
  EXPECT_GE(platform.stack_size, 8u * 1024 * 1024);
}
#endif

TEST(RunDesktop, AFailingShellIsFatal) {
  FakePlatform platform;
  platform.run_error = "cannot open display";
  std::string errors;
  EXPECT_EQ(run(platform, {}, errors), 101);
  EXPECT_EQ(errors, "Tamber desktop runtime: cannot open display\n");
}

TEST(RunDesktop, AMainWindowThatCannotOpenEndsTheProcess) {
  FakePlatform platform;
  platform.shell.fail_operation("create_window", "web view cannot be created");
  std::string errors;
  EXPECT_EQ(run(platform, {}, errors), 101);
  EXPECT_EQ(errors, "Tamber desktop runtime: setup failed: web view cannot be created\n");
}

TEST(RunDesktop, AContextThatCannotBeBuiltIsFatalAndNothingRuns) {
  FakePlatform platform;
  platform.icon_throws = true;
  std::string errors;
  EXPECT_EQ(run(platform, {}, errors), 101);
  EXPECT_EQ(errors, "building the generated application context failed during creation: icon exploded\n");
  // Because the context failed, platform.run was never reached.
  EXPECT_FALSE(platform.seen_context);
}

TEST(RunOnThreadWithStack, ReportsAThreadThatCannotStartAndRunsNothing) {
  bool ran = false;
  // The test relies on no system granting a stack of half the address space, so thread creation is
  // refused.
  const Status result =
      run_on_thread_with_stack(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tamber
