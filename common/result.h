#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tamber {

// Failures are values: an error is a short text that travels unchanged to
// whoever has to decide what the user sees.
using Status = std::expected<void, std::string>;

template <class T>
using Result = std::expected<T, std::string>;

inline Status ok() { return {}; }

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tamber
