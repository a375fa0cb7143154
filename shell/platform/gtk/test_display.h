#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace tamber::gtk
