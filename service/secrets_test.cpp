/*
 * Checks the secrets helpers against fixed expectations: generated tokens, invite codes and ids
 * are matched against their text forms, hashing and base64url against known outputs, and decoding
 * against a table of accepted and refused inputs.
 */
#include "service/secrets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tamber::service {
namespace {

// Fifty rounds of three values each, so a set of 150 means no value repeated, within a kind or
// across kinds.
TEST(Secrets, TokensInvitesAndIdsHaveTheirFormsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = new_token();
    auto invite = new_invite_code();
    auto id = new_uuid();
    ASSERT_TRUE(token && invite && id);
    EXPECT_TRUE(std::regex_match(*token, std::regex("^[A-Za-z0-9_-]{43}$"))) << *token;
    EXPECT_TRUE(is_invite_code(*invite)) << *invite;
    // The third group must start with 4 and the fourth with 8, 9, a or b, the version and variant
    // nibbles of a random UUID.
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << *id;
    seen.insert(*token);
    seen.insert(*invite);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 150u);
}

TEST(Secrets, HashIsSha256Hex) {
  EXPECT_EQ(secret_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Three bytes give four characters, while four and five bytes give six and seven, so no padding is
// written; the first three bytes encode to the two characters where base64url differs from
// standard base64.
TEST(Secrets, Base64UrlMatchesKnownVectors) {
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe, 'f', 'o'};
  EXPECT_EQ(base64url(bytes, 3), "-__-");
  EXPECT_EQ(base64url(bytes, 4), "-__-Zg");
  EXPECT_EQ(base64url(bytes, 5), "-__-Zm8");
}

TEST(Secrets, DecodeBase64AcceptsOnlyStandardPaddedText) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  for (const auto& c : std::vector<Case>{
           {"Zm9v", "foo"},
           {"Zm8=", "fo"},
           {"Zg==", "f"},
           {"+/+/", std::string("\xfb\xff\xbf", 3)},
           {"", std::nullopt},
           {"Zm9", std::nullopt},      // unpadded
           {"Zg", std::nullopt},
           {"-_-_", std::nullopt},     // url alphabet
           {"Zg=a", std::nullopt},     // padding in the middle
           {"=Zg=", std::nullopt},
           {"Zg==Zg==", std::nullopt},  // padding before the end
           {"Zh==", std::nullopt},     // non-zero bits under the padding
           {"Zm9v\n", std::nullopt},
       }) {
    EXPECT_EQ(decode_base64(c.text), c.decoded) << c.text;
  }
}

// Exactly 32 characters pass; one short, one long, or with '+' or '=' fails.
TEST(Secrets, InviteCodeForm) {
  EXPECT_TRUE(is_invite_code("abcdefghijklmnopqrstuvwxyzAB-_09"));
  EXPECT_FALSE(is_invite_code("abcdefghijklmnopqrstuvwxyzAB-_0"));
  EXPECT_FALSE(is_invite_code("abcdefghijklmnopqrstuvwxyzAB-_09a"));
  EXPECT_FALSE(is_invite_code("abcdefghijklmnopqrstuvwxyzAB-+09"));
  EXPECT_FALSE(is_invite_code("abcdefghijklmnopqrstuvwxyzAB-_0="));
}

}  // namespace
}  // namespace tamber::service
