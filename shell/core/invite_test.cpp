/*
 * Runs is_invite_link against one fixed base over a table of texts. Only the exact link is
 * accepted. Each other row changes one thing: the base, port or case, the code length, a stray
 * character, surrounding whitespace, the separator, or the text being empty or ordinary.
 */
#include "invite.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

const std::string base = "http://127.0.0.1:8080";
// The code holds the boundary characters of each allowed class: both ends of the upper-case
// letters, lower-case letters and digits, plus hyphen and underscore. This pattern repeats to 32
// characters.
const std::string code = "AZaz09-_AZaz09-_AZaz09-_AZaz09-_";

struct InviteCase {
  std::string name;
  std::string text;
  bool accepted;
};

class IsInviteLink : public ::testing::TestWithParam<InviteCase> {};

TEST_P(IsInviteLink, AcceptsOnlyALinkOfTheOwnBase) {
  EXPECT_EQ(is_invite_link(base, GetParam().text), GetParam().accepted);
}

// Rows that end in a disallowed character drop one code character first, so the total stays 32 and
// only the character check can refuse them. The non_ascii row drops two, because "я" takes two
// bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, IsInviteLink,
    ::testing::Values(InviteCase{"exact", base + "/#join=" + code, true},
                      InviteCase{"other_base", "https://rooms.tamber.app/#join=" + code, false},
                      InviteCase{"other_port", "http://127.0.0.1:9000/#join=" + code, false},
                      InviteCase{"base_in_other_case", "HTTP://127.0.0.1:8080/#join=" + code, false},
                      InviteCase{"code_31", base + "/#join=" + code.substr(1), false},
                      InviteCase{"code_33", base + "/#join=" + code + "a", false},
                      InviteCase{"equals_sign", base + "/#join=" + code.substr(1) + "=", false},
                      InviteCase{"plus", base + "/#join=" + code.substr(1) + "+", false},
                      InviteCase{"slash", base + "/#join=" + code.substr(1) + "/", false},
                      InviteCase{"dot", base + "/#join=" + code.substr(1) + ".", false},
                      InviteCase{"non_ascii", base + "/#join=" + code.substr(2) + "я", false},
                      InviteCase{"blank_after", base + "/#join=" + code + " ", false},
                      InviteCase{"newline_after", base + "/#join=" + code + "\n", false},
                      InviteCase{"blank_before", " " + base + "/#join=" + code, false},
                      InviteCase{"other_separator", base + "/#invite=" + code, false},
                      InviteCase{"no_slash", base + "#join=" + code, false},
                      InviteCase{"query_after", base + "/#join=" + code + "?x", false},
                      InviteCase{"bare_prefix", base + "/#join=", false}, InviteCase{"empty", "", false},
                      InviteCase{"ordinary_text", "hello", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber
