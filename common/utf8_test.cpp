/*
 * Feeds sanitize_utf8 a table of inputs, runs each case as its own parameterised test named after
 * it, and compares the output byte for byte.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

struct SanitizeCase {
  std::string name;
  std::string input;
  std::string output;
};

class SanitizeUtf8 : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeUtf8, ReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(sanitize_utf8(GetParam().input), GetParam().output);
}

// Case names become test names, so they keep to letters, digits and underscores. In
// truncated_at_end the E2 82 prefix is one maximal part and yields one U+FFFD, while overlong_two
// yields two because C0 is never a lead.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeUtf8,
    ::testing::Values(SanitizeCase{"ascii", "abc", "abc"}, SanitizeCase{"two_to_four_bytes", "é€😀", "é€😀"},
                      SanitizeCase{"lone_continuation", "a\x80z", "a\uFFFDz"},
                      SanitizeCase{"overlong_two", "\xc0\xaf", "\uFFFD\uFFFD"},
                      SanitizeCase{"overlong_three", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
                      SanitizeCase{"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                      SanitizeCase{"beyond_max", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                      SanitizeCase{"truncated_at_end", "a\xe2\x82", "a\uFFFD"},
                      SanitizeCase{"truncated_before_ascii", "\xe2\x82z", "\uFFFDz"},
                      SanitizeCase{"invalid_lead", "\xff\xfe", "\uFFFD\uFFFD"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber
