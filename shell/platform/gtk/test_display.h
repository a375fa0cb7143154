#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "window_shell.h"

namespace tamber::gtk {

// A private X display for one GTK test program: an Xvfb on a display number
// it picks itself, a window manager when the tests read back what a manager
// does, and a home of its own so the web profile lands in a temporary
// folder. Registered once per program with AddGlobalTestEnvironment.
class TestDisplay : public ::testing::Environment {
 public:
  struct Options {
    std::string home_prefix;  // e.g. "tamber-gtk-test"; a temporary folder below /tmp
    bool window_manager = false;
  };
  explicit TestDisplay(Options options) : options_(std::move(options)) {}

  void SetUp() override;
  void TearDown() override;

 private:
  Options options_;
  pid_t xvfb_ = -1;
  pid_t window_manager_ = -1;
  pid_t bus_ = -1;
  std::string home_;
  std::string marker_;  // NAME=VALUE that every process started here carries
};

// A small plain window that may load anything: what these tests look at is
// the window or the bridge, not the navigation rule.
WindowOptions test_window(std::string label);

// Runs the loop (nested inside the shell's own) until `done` or the time is up.
template <typename Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// The web view of a shell's window, or null once it shows something else.
WebKitWebView* view_of(WindowShell& shell, const std::string& label);

// The script's value as JSON text, or "error: ..." when it threw.
std::string evaluate(WebKitWebView* view, const std::string& script);

// Whether the view has finished loading `uri`.
bool loaded(WebKitWebView* view, const std::string& uri);

// Runs a shell command (xdotool and the like) on a worker thread while the
// loop goes on, and returns its exit status.
int run_while_pumping(const std::string& command);

}  // namespace tamber::gtk
