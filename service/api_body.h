#pragma once

// The JSON bodies Api's handlers take; shared by the files that make up Api,
// not part of its interface.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tamber::service {

// The body as a JSON object, or nullopt for anything else.
inline std::optional<nlohmann::json> object_body(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A required string field; nullopt when absent or of another type.
inline std::optional<std::string> string_field(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tamber::service
