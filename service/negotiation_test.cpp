/*
 * Table-driven checks of accepts_brotli and none_match_names: each case gives a header, for the
 * second an etag too, and the expected answer, and a failure prints the inputs so the failing row
 * is plain.
 */
#include "service/negotiation.h"

#include <gtest/gtest.h>

namespace tamber::service {
namespace {

TEST(AcceptsBrotli, ReadsCodingsAndWeights) {
  struct Case {
    const char* header;
    bool expected;
  };
  // Rows cover case-insensitive names and q, br against the wildcard in either order, malformed or
  // overlong weights, empty list entries, and codings that merely contain the letters br.
  const Case cases[] = {
      {"", false},
      {"gzip, deflate", false},
      {"identity", false},
      {"gzip, deflate, br, zstd", true},
      {"BR", true},
      {"br;q=0", false},
      {"br; q=0.000", false},
      {"br;Q=0", false},
      {"br;q=0.001", true},
      {"br;q=1.000", true},
      {"gzip;q=1.0, br;q=0.5", true},
      {"*", true},
      {"*;q=0", false},
      {"*, br;q=0", false},    // the named coding outranks the wildcard
      {"br;q=0, *", false},
      {"br, *;q=0", true},
      {"br;q=abc", false},     // an unreadable weight is no acceptance
      {"br;q=1.5", false},
      {"br;q=0.0001", false},
      {" ,, br ,", true},
      {"brotli", false},
      {"xbr, br;q=0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_brotli(c.header), c.expected) << c.header;
}

TEST(NoneMatchNames, ComparesTagsWeaklyAndReadsLists) {
  struct Case {
    const char* header;
    const char* etag;
    bool expected;
  };
  // Rows cover a weak prefix on either side, lists with and without spaces, a padded wildcard,
  // unquoted or unterminated tags, trailing junk and a lowercase prefix.
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", true},
      {"W/\"abc\"", "\"abc\"", true},
      {"\"abc\"", "W/\"abc\"", true},
      {"\"abd\"", "\"abc\"", false},
      {"\"abc.br\"", "\"abc\"", false},
      {"\"x\", \"abc\"", "\"abc\"", true},
      {"\"x\",W/\"abc\"", "\"abc\"", true},
      {"\"x\" , \"y\"", "\"abc\"", false},
      {"*", "\"abc\"", true},
      {" * ", "\"abc\"", true},
      {"abc", "\"abc\"", false},         // a tag is always quoted
      {"\"abc", "\"abc\"", false},
      {"\"x\"junk, \"abc\"", "\"abc\"", false},
      {"\"a,b\", \"abc\"", "\"abc\"", true},  // a comma may sit inside a tag
      {"w/\"abc\"", "\"abc\"", false},   // the weak prefix is case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(none_match_names(c.header, c.etag), c.expected) << c.header << " vs " << c.etag;
  }
}

}  // namespace
}  // namespace tamber::service
