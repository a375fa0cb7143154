#include "window_shell_gtk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "asset_table.h"
#include "web_context_gtk.h"

namespace tamber::gtk {
namespace {

// A private Xvfb for this test process, and a home folder of its own so the
// web profile lands in a temporary place.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char home_template[] = "/tmp/tamber-gtk-test-XXXXXX";
    home_ = mkdtemp(home_template);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  pid_t xvfb_ = -1;
  std::string home_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

WindowOptions options(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = "index.html";
  o.title = "test";
  o.width = 300;
  o.height = 200;
  o.min_width = 200;
  o.min_height = 100;
  o.navigation_filter = [](std::string_view) { return true; };
  return o;
}

constexpr const char* kNoBridge = "(function (token) {})";
constexpr const char* kClosed = "the event loop no longer accepts requests";

TEST(GtkWindowShell, RefusedWindowsLeaveNothingAndTheLastCloseEndsTheLoop) {
  WebContext web(embedded_assets());
  GtkWindowShell shell(web, kNoBridge, [](CommandCall) {});
  std::atomic<bool> worker_ran_on_ui{false};

  Status ran = shell.run([&](WindowShell& s) -> Status {
    EXPECT_TRUE(s.is_ui_thread());
    auto bad = s.create_window(options("peer-a b"));
    EXPECT_FALSE(bad.has_value());
    EXPECT_TRUE(s.window_labels().empty());

    EXPECT_TRUE(s.create_window(options("main")).has_value());
    auto again = s.create_window(options("main"));
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(s.window_labels(), std::vector<std::string>{"main"});
    EXPECT_FALSE(s.show("peer-x").has_value());

    auto native = s.native_handle("main");
    EXPECT_TRUE(native && native->kind == NativeHandle::Kind::gtk && native->value != nullptr);

    // The way open_peer works: a worker hands a window step to the UI thread.
    EXPECT_TRUE(s.spawn([&s, &worker_ran_on_ui] {
                   EXPECT_FALSE(s.is_ui_thread());
                   EXPECT_TRUE(s.post_to_ui([&s, &worker_ran_on_ui] {
                                  worker_ran_on_ui = s.is_ui_thread();
                                  EXPECT_TRUE(s.queue_close("main").has_value());
                                  // Queued, not done: the window is still here.
                                  EXPECT_TRUE(s.has_window("main"));
                                }).has_value());
                 }).has_value());
    return ok();
  });

  EXPECT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(worker_ran_on_ui);
  EXPECT_TRUE(shell.window_labels().empty());
  auto late = shell.post_to_ui([] { ADD_FAILURE() << "ran after the loop ended"; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kClosed);
  auto spawned = shell.spawn([] {});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), kClosed);
}

TEST(GtkWindowShell, FailedSetupEndsTheLoopWithItsError) {
  WebContext web(embedded_assets());
  GtkWindowShell shell(web, kNoBridge, [](CommandCall) {});
  Status ran = shell.run([](WindowShell&) -> Status { return fail("no main window"); });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "no main window");
}

}  // namespace
}  // namespace tamber::gtk
