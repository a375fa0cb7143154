/*
 * Tests TrustedProxies through its public calls. One table covers peer, header and expected client
 * for three trusted ranges; other tests cover the empty list and entries whose parse error must
 * name them.
 */
#include "service/trusted_proxies.h"

#include <gtest/gtest.h>

namespace tamber::service {
namespace {

TEST(TrustedProxies, ClientIsTheLastHopNotTrusted) {
  auto proxies = TrustedProxies::parse({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(proxies) << proxies.error();
  struct Case {
    std::string peer, xff, client;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
           {"127.0.0.1", "", "127.0.0.1"},
           // Whatever the client wrote itself sits to the left of what our proxy appended.
           {"127.0.0.1", "1.2.3.4, 203.0.113.7", "203.0.113.7"},
           {"127.0.0.1", "1.2.3.4,203.0.113.7, 10.1.2.3", "203.0.113.7"},
           {"127.0.0.1", "10.0.0.1, 10.0.0.2", "10.0.0.1"},
           {"127.0.0.1", "garbage, 203.0.113.7", "203.0.113.7"},
           {"127.0.0.1", "203.0.113.7, garbage", "127.0.0.1"},
           {"127.0.0.1", "10.9.9.9, not-an-ip", "127.0.0.1"},
           {"127.0.0.1", " , 2001:db8::1 ", "2001:db8::1"},
           {"::ffff:127.0.0.1", "198.51.100.2", "198.51.100.2"},
           {"fd12::1", "198.51.100.2", "198.51.100.2"},
           {"127.0.0.1", "::ffff:198.51.100.2", "198.51.100.2"},
           // From an untrusted peer the header counts for nothing.
           {"198.51.100.9", "203.0.113.7", "198.51.100.9"},
           {"127.0.0.2", "203.0.113.7", "127.0.0.2"},
           {"11.0.0.1", "203.0.113.7", "11.0.0.1"},
       }) {
    EXPECT_EQ(proxies->client_address(c.peer, c.xff), c.client) << c.peer << " / " << c.xff;
  }
}

TEST(TrustedProxies, NoneTrustedMeansThePeer) {
  // An empty list parses, and client_address then returns the peer without reading the header.
  auto proxies = TrustedProxies::parse({});
  ASSERT_TRUE(proxies);
  EXPECT_EQ(proxies->client_address("127.0.0.1", "203.0.113.7"), "127.0.0.1");
}

TEST(TrustedProxies, BadEntriesAreNamed) {
  struct Case {
    std::string entry, error;
  };
  for (const auto& c : std::vector<Case>{
           {"proxy.local", "--trust-proxy: \"proxy.local\" is not an address or range"},
           {"10.0.0.0/33", "--trust-proxy: \"10.0.0.0/33\" has a bad prefix length"},
           {"10.0.0.0/", "--trust-proxy: \"10.0.0.0/\" has a bad prefix length"},
           {"10.0.0.0/8x", "--trust-proxy: \"10.0.0.0/8x\" has a bad prefix length"},
           {"::/129", "--trust-proxy: \"::/129\" has a bad prefix length"},
       }) {
    auto proxies = TrustedProxies::parse({c.entry});
    ASSERT_FALSE(proxies) << c.entry;
    EXPECT_EQ(proxies.error(), c.error);
  }
  auto all = TrustedProxies::parse({"0.0.0.0/0", "::/0"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->client_address("8.8.8.8", "1.1.1.1"), "1.1.1.1");
}

}  // namespace
}  // namespace tamber::service
