#include "url.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

// Every origin decision of the shell rests on this parser: what it reads as
// the private host must be what the web view would go to, and what it cannot
// read with certainty must be an error.
struct OriginCase {
  std::string url;
  // Empty scheme: the URL must be refused.
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.url; }

class ParseUrlOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ParseUrlOrigin, ReadsWhatABrowserWouldGoTo) {
  const OriginCase& c = GetParam();
  const Result<UrlOrigin> origin = parse_url_origin(c.url);
  if (c.scheme.empty()) {
    EXPECT_FALSE(origin.has_value()) << "read as " << origin->scheme << "://" << origin->host;
    return;
  }
  ASSERT_TRUE(origin.has_value()) << origin.error();
  EXPECT_EQ(origin->scheme, c.scheme);
  EXPECT_EQ(origin->host, c.host);
  EXPECT_EQ(origin->port, c.port);
}

constexpr std::nullopt_t none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Schemes, ParseUrlOrigin,
    ::testing::Values(OriginCase{"tamber://localhost/index.html", "tamber", "localhost", none},
                      OriginCase{"http://tamber.localhost/", "http", "tamber.localhost", none},
                      OriginCase{"https://tamber.localhost", "https", "tamber.localhost", none},
                      OriginCase{"web+x.y-z://h/", "web+x.y-z", "h", none},
                      // No scheme, a scheme that is not one, or no host.
                      OriginCase{"", "", "", none}, OriginCase{"localhost/index.html", "", "", none},
                      OriginCase{"://localhost", "", "", none}, OriginCase{"1http://h", "", "", none},
                      OriginCase{" http://h", "", "", none}, OriginCase{"ht tp://h", "", "", none},
                      OriginCase{"tamber:localhost", "", "", none},
                      OriginCase{"tamber:/localhost", "", "", none}, OriginCase{"http://", "", "", none},
                      OriginCase{"http:///", "", "", none}, OriginCase{"tamber:///x", "", "", none},
                      OriginCase{"http://:8080/", "", "", none}));

INSTANTIATE_TEST_SUITE_P(
    Case, ParseUrlOrigin,
    ::testing::Values(OriginCase{"HTTPS://Tamber.LocalHost/", "https", "tamber.localhost", none},
                      OriginCase{"TAMBER://LOCALHOST/", "tamber", "localhost", none},
                      OriginCase{"hTtP://[::FFFF:7F00:1]/", "http", "[::ffff:7f00:1]", none}));

INSTANTIATE_TEST_SUITE_P(
    Ports, ParseUrlOrigin,
    ::testing::Values(
        // The scheme's own port is no port; an empty port is the default too.
        OriginCase{"http://h:80/", "http", "h", none}, OriginCase{"https://h:443/", "https", "h", none},
        OriginCase{"http://h:443/", "http", "h", 443}, OriginCase{"https://h:80/", "https", "h", 80},
        OriginCase{"http://h:/", "http", "h", none}, OriginCase{"http://h:0080/", "http", "h", none},
        OriginCase{"tamber://localhost:80/", "tamber", "localhost", 80},
        OriginCase{"http://h:0/", "http", "h", 0}, OriginCase{"http://h:65535", "http", "h", 65535},
        OriginCase{"http://h:65536/", "", "", none}, OriginCase{"http://h:99999999999/", "", "", none},
        OriginCase{"http://h:8a/", "", "", none}, OriginCase{"http://h:-1/", "", "", none},
        OriginCase{"http://h:+80/", "", "", none}, OriginCase{"http://h: 80/", "", "", none},
        OriginCase{"http://h:%38%30/", "", "", none}));

INSTANTIATE_TEST_SUITE_P(
    Userinfo, ParseUrlOrigin,
    ::testing::Values(
        OriginCase{"https://user:pw@tamber.localhost/", "https", "tamber.localhost", none},
        OriginCase{"https://@tamber.localhost/", "https", "tamber.localhost", none},
        // Only the last "@" of the authority ends the userinfo.
        OriginCase{"https://tamber.localhost@evil.test/", "https", "evil.test", none},
        OriginCase{"https://a@tamber.localhost@evil.test/", "https", "evil.test", none},
        OriginCase{"https://tamber.localhost:443@evil.test:81/", "https", "evil.test", 81},
        // An "@" after the authority belongs to the path, query or fragment.
        OriginCase{"https://evil.test/@tamber.localhost", "https", "evil.test", none},
        OriginCase{"https://evil.test?@tamber.localhost", "https", "evil.test", none},
        OriginCase{"https://evil.test#@tamber.localhost", "https", "evil.test", none},
        OriginCase{"tamber://x:y@localhost/", "tamber", "localhost", none}));

INSTANTIATE_TEST_SUITE_P(
    Ipv6, ParseUrlOrigin,
    ::testing::Values(OriginCase{"http://[::1]/", "http", "[::1]", none},
                      OriginCase{"http://[::1]:8080/", "http", "[::1]", 8080},
                      OriginCase{"http://u:p@[::1]:81/x", "http", "[::1]", 81},
                      OriginCase{"http://[::1]:80", "http", "[::1]", none},
                      // A bracket left open, or brackets around a part only.
                      OriginCase{"http://[::1/", "", "", none}, OriginCase{"http://[::1:8080/", "", "", none},
                      OriginCase{"http://::1]/", "", "", none}, OriginCase{"http://a[::1]/", "", "", none},
                      OriginCase{"http://[::1]x/", "", "", none}));

INSTANTIATE_TEST_SUITE_P(
    PercentEncoding, ParseUrlOrigin,
    ::testing::Values(
        // A web view decodes the host of http(s) before it goes anywhere.
        OriginCase{"https://tamber%2Elocalhost/", "https", "tamber.localhost", none},
        OriginCase{"https://%54AMBER%2elocalhost/", "https", "tamber.localhost", none},
        // What decodes to a character no host may hold is refused.
        OriginCase{"https://tamber.localhost%2F.evil.test/", "", "", none},
        OriginCase{"https://evil.test%40tamber.localhost/", "", "", none},
        OriginCase{"https://tamber%zzlocalhost/", "", "", none},
        OriginCase{"https://tamber%00.localhost/", "", "", none},
        OriginCase{"https://tamber.local\thost/", "", "", none},
        OriginCase{"https://tamber localhost/", "", "", none},
        OriginCase{"tamber://local|host/", "", "", none},
        // Other schemes keep the host as written.
        OriginCase{"tamber://local%68ost/", "tamber", "local%68ost", none}));

INSTANTIATE_TEST_SUITE_P(
    TrailingDots, ParseUrlOrigin,
    ::testing::Values(
        // A trailing dot is part of the host: another origin, though it
        // names the same machine, so it never compares equal to the bare one.
        OriginCase{"https://tamber.localhost./", "https", "tamber.localhost.", none},
        OriginCase{"tamber://localhost./", "tamber", "localhost.", none},
        OriginCase{"https://tamber.localhost../", "https", "tamber.localhost..", none}));

INSTANTIATE_TEST_SUITE_P(
    Backslashes, ParseUrlOrigin,
    ::testing::Values(
        // For http(s) a "\" is a "/": it may start the authority and ends it.
        OriginCase{"https:\\\\tamber.localhost\\x", "https", "tamber.localhost", none},
        OriginCase{"https:/\\/\\tamber.localhost/", "https", "tamber.localhost", none},
        OriginCase{"https:tamber.localhost/", "https", "tamber.localhost", none},
        OriginCase{"https://evil.test\\@tamber.localhost/", "https", "evil.test", none},
        // Other schemes give "\" no meaning: here it is part of the userinfo.
        OriginCase{"tamber://localhost\\@evil.test/", "tamber", "evil.test", none},
        OriginCase{"tamber:\\\\localhost/", "", "", none}));

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {Case{"%61pp.js", "app.js"}, Case{"%2F%2f", "//"}, Case{"%41", "A"},
                        Case{"%", "%"}, Case{"%4", "%4"}, Case{"a%4", "a%4"}, Case{"%zz%41", "%zzA"},
                        Case{"%%41", "%A"}, Case{"%00", std::string(1, '\0')},
                        Case{"%D0%AF", "\xD0\xAF"}, Case{"%ff", "\xFF"}, Case{"", ""}}) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tamber
