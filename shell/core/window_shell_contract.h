#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "window_shell.h"

namespace tamber::testing {

// One backend as the shared window-shell tests drive it. Every backend's
// test program compiles window_shell_contract.cpp and instantiates the
// suite with a factory for its own shell:
//
//   INSTANTIATE_TEST_SUITE_P(Win32, WindowShellContract,
//                            ::testing::Values(ContractBackend{"win32", make}));
class ShellUnderTest {
 public:
  virtual ~ShellUnderTest() = default;
  virtual WindowShell& shell() = 0;
  // Runs `setup` once the event loop is ready and returns when the loop ends.
  virtual Status run(std::function<Status(WindowShell&)> setup) = 0;

  // What the system shows of a window, asked of the system itself wherever
  // the backend can (UI thread). A backend may run the loop's pending events
  // before it reads.
  struct Seen {
    bool exists = false;
    bool visible = false;
    bool minimized = false;
    bool topmost = false;
    bool focused = false;
  };
  virtual Seen look(std::string_view label) = 0;
  // How many readings a change may take to show: 1 where the system answers
  // at once, more where a separate process (a window manager) answers later.
  virtual int patience() const { return 1; }

  // Reads until `holds` is true or patience runs out; the last reading.
  template <class Holds>
  Seen look_until(std::string_view label, Holds holds) {
    Seen seen = look(label);
    for (int i = 1; i < patience() && !holds(seen); ++i) seen = look(label);
    return seen;
  }
};

struct ContractBackend {
  std::string name;
  std::function<std::unique_ptr<ShellUnderTest>()> make;
};

inline std::string PrintToString(const ContractBackend& backend) { return backend.name; }

class WindowShellContract : public ::testing::TestWithParam<ContractBackend> {
 protected:
  void SetUp() override { backend_ = GetParam().make(); }
  ShellUnderTest& backend() { return *backend_; }

 private:
  std::unique_ptr<ShellUnderTest> backend_;
};

// A plain frameless window as the contract makes them.
WindowOptions contract_window(std::string label, bool always_on_top = false);

}  // namespace tamber::testing
