#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tamber {

// Reads one key of a command's argument object, which must hold a JSON
// boolean. Errors name the command and the key, e.g.
// "invalid args `pinned` for command `set_pin`: expected a boolean, got null".
Result<bool> boolean_arg(std::string_view command, const nlohmann::json& args, std::string_view key);

// The same for a key that must hold a JSON string.
Result<std::string> string_arg(std::string_view command, const nlohmann::json& args, std::string_view key);

}  // namespace tamber
