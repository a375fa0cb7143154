// The shared window-shell behaviours held against the in-memory fake, so that
// the fake the core's tests rely on behaves like the real backends.
#include "fake_window_shell.h"
#include "window_shell_contract.h"

namespace tamber::testing {
namespace {

class FakeUnderTest final : public ShellUnderTest {
 public:
  WindowShell& shell() override { return shell_; }
  Status run(std::function<Status(WindowShell&)> setup) override { return shell_.run(std::move(setup)); }
  Seen look(std::string_view label) override {
    auto window = shell_.window(std::string(label));
    if (!window) return {};
    return Seen{true, window->visible, window->minimized, window->always_on_top, window->focused};
  }

 private:
  FakeWindowShell shell_;
};

INSTANTIATE_TEST_SUITE_P(Fake, WindowShellContract,
                         ::testing::Values(ContractBackend{"fake", [] {
                                             return std::unique_ptr<ShellUnderTest>(new FakeUnderTest);
                                           }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber::testing
