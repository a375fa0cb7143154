/*
 * Table-tests the newline rule on its edge cases and checks hash_source against known digests, its
 * fixed length, and its indifference to line-end style.
 */
#include "asset_hash.h"

#include <gtest/gtest.h>

namespace tamber::tools {
namespace {

struct NewlineCase {
  std::string input;
  std::string output;
};

class NormalizeNewlines : public ::testing::TestWithParam<NewlineCase> {};

TEST_P(NormalizeNewlines, TurnsCrLfAndLoneCrIntoLf) {
  EXPECT_EQ(normalize_newlines(GetParam().input), GetParam().output);
}

// "a\n\rb" keeps its LF and turns the lone CR into a second LF; "a\r\r\nb" gives one LF for the
// lone CR and one for the pair.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeNewlines,
                         ::testing::Values(NewlineCase{"a\r\nb", "a\nb"}, NewlineCase{"a\rb", "a\nb"},
                                           NewlineCase{"a\n\rb", "a\n\nb"}, NewlineCase{"a\r\r\nb", "a\n\nb"},
                                           NewlineCase{"\r", "\n"}, NewlineCase{"a\n", "a\n"},
                                           NewlineCase{"", ""}));

TEST(HashSource, IsTheQuotedBase64OfSha256) {
  // SHA-256 of the empty text, a published test vector.
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Every source has 53 characters: "'sha256-" (8), 44 Base64 characters, and the closing quote.
  EXPECT_EQ(hash_source("x").size(), 53u);
}

TEST(HashSource, LineEndsDoNotMatterButOneCharacterDoes) {
  const std::string lf = "const a = 1;\nconst b = 2;\n";
  EXPECT_EQ(hash_source("const a = 1;\r\nconst b = 2;\r\n"), hash_source(lf));
  EXPECT_EQ(hash_source("const a = 1;\rconst b = 2;\r"), hash_source(lf));
  EXPECT_NE(hash_source("const a = 1;\nconst b = 3;\n"), hash_source(lf));
}

}  // namespace
}  // namespace tamber::tools
