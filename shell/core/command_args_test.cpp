/*
 * Table tests for boolean_arg and spot checks for string_arg. They pin the exact error strings, so
 * changing arg_error's wording or json_type_name's labels breaks them.
 */
#include "command_args.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

using nlohmann::json;

// A case's name doubles as the gtest parameter name through the lambda at the end of the suite, so
// names must be unique and valid identifiers.
struct BooleanCase {
  std::string name;
  json args;
  // Holds either the value or the full error text; EXPECT_EQ compares the whole Result.
  Result<bool> expected;
};

class BooleanArg : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanArg, AcceptsOnlyAJsonBoolean) {
  EXPECT_EQ(boolean_arg("set_pin", GetParam().args, "pinned"), GetParam().expected);
}

// The shared start of every error in this suite, built from the command and key passed at the
// call.
const std::string prefix = "invalid args `pinned` for command `set_pin`: ";

// The cases cover the accepted values, values of the wrong type that must not be coerced, a
// missing key, a differently cased key, and an argument that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Table, BooleanArg,
    ::testing::Values(
        BooleanCase{"true", {{"pinned", true}}, true}, BooleanCase{"false", {{"pinned", false}}, false},
        BooleanCase{"extra_keys_ignored", {{"pinned", true}, {"window", "peer-x"}, {"x", 1}}, true},
        BooleanCase{"string_true", {{"pinned", "true"}}, fail(prefix + "expected a boolean, got a string")},
        BooleanCase{"one", {{"pinned", 1}}, fail(prefix + "expected a boolean, got a number")},
        BooleanCase{"null", {{"pinned", nullptr}}, fail(prefix + "expected a boolean, got null")},
        BooleanCase{"array", {{"pinned", json::array({true})}}, fail(prefix + "expected a boolean, got an array")},
        BooleanCase{"missing", json::object(), fail(prefix + "the key is missing")},
        BooleanCase{"other_case", {{"Pinned", true}}, fail(prefix + "the key is missing")},
        BooleanCase{"args_not_object", json::array(), fail(prefix + "expected an argument object, got an array")}),
    [](const auto& info) { return info.param.name; });

// string_arg shares lookup with boolean_arg, so only its own type check and the command and key in
// the messages are tested here.
TEST(StringArg, ReadsTheKeyAndNamesCommandAndKeyInErrors) {
  EXPECT_EQ(string_arg("copy_text", {{"text", "abc"}}, "text"), Result<std::string>("abc"));
  EXPECT_EQ(string_arg("copy_text", {{"text", 5}}, "text").error(),
            "invalid args `text` for command `copy_text`: expected a string, got a number");
  EXPECT_EQ(string_arg("open_peer", json::object(), "peer").error(),
            "invalid args `peer` for command `open_peer`: the key is missing");
  // A null argument counts as a non-object, not as a missing key.
  EXPECT_EQ(string_arg("open_peer", nullptr, "peer").error(),
            "invalid args `peer` for command `open_peer`: expected an argument object, got null");
}

}  // namespace
}  // namespace tamber
