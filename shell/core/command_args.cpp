/*
 * Checks the commands' JSON arguments and extracts them. Each public reader finds the key with
 * lookup, checks the value's JSON type and returns it; any failure becomes one error string that
 * names the command and the key. Values are never converted, so the string "true" or the number 1
 * is not accepted as a boolean.
 */
#include "command_args.h"

namespace tamber {
namespace {

// Gives the article-prefixed type name used after "got" in errors. The default covers the three
// number kinds (integer, unsigned and float), so they all read "a number".
std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// For example ("set_pin", "pinned", "the key is missing") gives "invalid args `pinned` for command
// `set_pin`: the key is missing".
std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(detail);
}

// The key's value, or the error for a missing key or a non-object argument.
Result<const nlohmann::json*> lookup(std::string_view command, const nlohmann::json& args,
                                     std::string_view key) {
  // Checked first, so null or an array as the whole argument gets its own message instead of being
  // reported as a missing key.
  if (!args.is_object()) {
    return fail(arg_error(command, key,
                          "expected an argument object, got " + std::string(json_type_name(args))));
  }
  // The match is exact and case-sensitive, so "Pinned" does not satisfy "pinned". Other keys in
  // the object are ignored.
  auto it = args.find(key);
  if (it == args.end()) return fail(arg_error(command, key, "the key is missing"));
  // The pointer points into args, so it stays valid only while the caller's args lives.
  return &*it;
}

}  // namespace

Result<bool> boolean_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  Result<const nlohmann::json*> value = lookup(command, args, key);
  if (!value) return fail(std::move(value.error()));
  if (!(*value)->is_boolean()) {
    return fail(arg_error(command, key, "expected a boolean, got " + std::string(json_type_name(**value))));
  }
  return (*value)->get<bool>();
}

Result<std::string> string_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
  Result<const nlohmann::json*> value = lookup(command, args, key);
  if (!value) return fail(std::move(value.error()));
  if (!(*value)->is_string()) {
    return fail(arg_error(command, key, "expected a string, got " + std::string(json_type_name(**value))));
  }
  return (*value)->get<std::string>();
}

}  // namespace tamber
