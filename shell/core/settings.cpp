#include "settings.h"

#include "config.h"

namespace tamber {

std::uint16_t local_test_port(std::optional<std::string_view> argument) {
  if (!argument) return default_local_test_port;
  std::string_view digits = *argument;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return default_local_test_port;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return default_local_test_port;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stop before the value can wrap: leading zeros keep it small, so a long
    // run of them is still accepted.
    if (value > 65535) return default_local_test_port;
  }
  if (value == 0) return default_local_test_port;
  return static_cast<std::uint16_t>(value);
}

Settings settings_from_args(std::span<const std::string> args) {
  if (args.empty() || args[0] != "--local-test") {
    return Settings{std::string(config::default_api_base)};
  }
  std::optional<std::string_view> port;
  if (args.size() > 1) port = args[1];
  return Settings{"http://127.0.0.1:" + std::to_string(local_test_port(port))};
}

}  // namespace tamber
