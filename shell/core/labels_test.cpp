/*
 * Tests check_label against a table of accepted and refused labels. It also checks the exact
 * wording of both error messages, and that peer_label keeps the id's case.
 */
#include "labels.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

struct LabelCase {
  std::string name;
  std::string label;
  bool valid;
};

class CheckLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(CheckLabel, AcceptsLettersDigitsAndFourMarks) {
  // has_value() is true only for an accepted label, so it is compared directly with the row's
  // flag.
  EXPECT_EQ(check_label(GetParam().label).has_value(), GetParam().valid);
}

// Letters and digits from several scripts pass, while an emoji and a middle dot are refused as
// neither. NUL is built with an explicit length so it stays in the string. A lone lead byte and an
// overlong form of the allowed "/" must both fail, because they are ill-formed.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckLabel,
    ::testing::Values(LabelCase{"main", "main", true},
                      LabelCase{"peer_uuid", "peer-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
                      LabelCase{"marks", "a-b/c:d_e", true}, LabelCase{"cyrillic", "peer-Друг", true},
                      LabelCase{"han", "peer-友達", true}, LabelCase{"arabic_indic_digits", "peer-٣٤", true},
                      LabelCase{"empty", "", false}, LabelCase{"space", "peer-a b", false},
                      LabelCase{"dot", "peer-a.b", false}, LabelCase{"hash", "peer-#", false},
                      LabelCase{"quote", "peer-\"", false}, LabelCase{"newline", "peer-\n", false},
                      LabelCase{"emoji", "peer-😀", false}, LabelCase{"middle_dot", "peer-·", false},
                      LabelCase{"nul", std::string("peer-\0", 6), false},
                      LabelCase{"ill_formed_utf8", "peer-\xd0", false},
                      LabelCase{"overlong_slash", "peer-\xc0\xaf", false}),
    [](const auto& info) { return info.param.name; });

// The message quotes the whole label verbatim in backquotes. An empty label gets its own message
// instead.
TEST(CheckLabel, NamesTheLabelInItsError) {
  EXPECT_EQ(check_label("peer-a b").error(),
            "window label `peer-a b` may hold only letters, digits, `-`, `/`, `:` and `_`");
  EXPECT_EQ(check_label("").error(), "window label must not be empty");
}

// The id's mixed case must survive unchanged after the prefix.
TEST(PeerLabel, KeepsTheIdExactly) {
  EXPECT_EQ(peer_label("ABCdef"), "peer-ABCdef");
}

}  // namespace
}  // namespace tamber
