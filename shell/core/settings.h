#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamber {

// The shell's one piece of shared state: written once before the event loop
// starts and only read afterwards, so it needs no lock.
struct Settings {
  // The room service base: an absolute URL without a trailing slash.
  std::string api_base;
};

inline constexpr std::uint16_t default_local_test_port = 8080;

// The port of `--local-test PORT`: an unsigned 16-bit decimal with one
// optional leading "+" and leading zeros allowed; anything else, 0 and a
// missing argument give 8080. Never fails: a bad port must not stop the program.
std::uint16_t local_test_port(std::optional<std::string_view> argument);

// Reads the command line without the program name. Only a first argument of
// exactly `--local-test` selects the loopback service; everything else gives
// the default base.
Settings settings_from_args(std::span<const std::string> args);

}  // namespace tamber
