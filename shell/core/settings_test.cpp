/*
 * Table-driven tests for the two argument readers in settings.h, plus a check that the build's
 * default base follows the api_base rule. Each row is one call with the result it must give; the
 * rows cover the accepted shapes, the limits and the inputs that must fall back.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "config.h"

namespace tamber {
namespace {

// One row: the optional second argument as local_test_port receives it (nullopt when none is
// given) and the port it must yield.
struct PortCase {
  std::optional<std::string_view> argument;
  std::uint16_t port;
};

class LocalTestPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(LocalTestPort, FollowsThePortRule) {
  EXPECT_EQ(local_test_port(GetParam().argument), GetParam().port);
}

// Traced through the digit loop: "+0" and "00000" both end at value 0 and fall back to 8080, while
// "65536" passes the limit only at its last digit. "++9000" loses just one "+", so the second "+"
// fails the digit check, as a space or a trailing letter does. "4294975376" is rejected at its
// sixth digit (4, 42, 429, 4294, 42949, 429497 > 65535). The zero-padded 3000 stays 0 through the
// zeros and then climbs 3, 30, 300, 3000.
INSTANTIATE_TEST_SUITE_P(Table, LocalTestPort,
                         ::testing::Values(PortCase{std::nullopt, 8080}, PortCase{"9000", 9000},
                                           PortCase{"+9000", 9000}, PortCase{"09000", 9000},
                                           PortCase{"65535", 65535}, PortCase{"65536", 8080},
                                           PortCase{"0", 8080}, PortCase{"+0", 8080},
                                           PortCase{"00000", 8080}, PortCase{"-1", 8080},
                                           PortCase{"+", 8080}, PortCase{"-", 8080}, PortCase{"", 8080},
                                           PortCase{"++9000", 8080}, PortCase{" 9000", 8080},
                                           PortCase{"9000 ", 8080}, PortCase{"9000a", 8080},
                                           PortCase{"1", 1},
                                           // Many leading zeros are still a small number.
                                           PortCase{"0000000000000000000003000", 3000},
                                           // Would wrap a 32-bit accumulator back into range.
                                           PortCase{"4294975376", 8080}, PortCase{"99999999999999999999", 8080},
                                           PortCase{"٣٠٠٠", 8080}));

struct ArgsCase {
  std::vector<std::string> args;
  // Because an empty string stands for the default, no row can expect a literally empty base.
  std::string api_base;  // "" for the build's default
};

class SettingsFromArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(SettingsFromArgs, PicksTheServiceBase) {
  // The default is read from config at run time, so the table does not depend on the build's
  // value.
  const std::string expected =
      GetParam().api_base.empty() ? std::string(config::default_api_base) : GetParam().api_base;
  EXPECT_EQ(settings_from_args(GetParam().args).api_base, expected);
}

// Only an exact first argument selects loopback. A case change, an "=" form, a longer flag or a
// flag in second place all give the default. Anything after the port is ignored, so a repeated
// flag keeps the first port.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFromArgs,
    ::testing::Values(ArgsCase{{}, ""}, ArgsCase{{"--local-test"}, "http://127.0.0.1:8080"},
                      ArgsCase{{"--local-test", "3000"}, "http://127.0.0.1:3000"},
                      ArgsCase{{"--local-test", "+3000"}, "http://127.0.0.1:3000"},
                      ArgsCase{{"--local-test", "03000"}, "http://127.0.0.1:3000"},
                      ArgsCase{{"--local-test", "70000"}, "http://127.0.0.1:8080"},
                      ArgsCase{{"--local-test", "abc"}, "http://127.0.0.1:8080"},
                      ArgsCase{{"--local-test", "3000", "--local-test", "4000"}, "http://127.0.0.1:3000"},
                      ArgsCase{{"--other", "--local-test", "3000"}, ""},
                      ArgsCase{{"--LOCAL-TEST", "3000"}, ""}, ArgsCase{{"--local-test=3000"}, ""},
                      ArgsCase{{"--local-tests", "3000"}, ""}, ArgsCase{{"", "--local-test"}, ""}));

// settings_from_args builds the loopback base itself, but it copies the default as it stands, so
// the default must already meet the rule.
TEST(DefaultApiBase, IsAnHttpsOriginWithoutTrailingSlash) {
  const std::string_view base = config::default_api_base;
  EXPECT_TRUE(base.starts_with("https://"));
  EXPECT_FALSE(base.ends_with("/"));
}

}  // namespace
}  // namespace tamber
