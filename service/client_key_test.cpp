#include "service/client_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamber::service {
namespace {

// Every address one host can use is one key, whatever tunnel it arrives
// through; hosts that share only a relay or a translator are not.
TEST(ClientKey, AddressesMapToTheHostBehindThem) {
  struct Case {
    const char* address;
    unsigned prefix;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"2001:db8:1:2:a:b:c:d", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:a:b:c:d", 48, "2001:db8:1::/48"},
      {"2001:db8::1", 128, "2001:db8::1"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      // 6to4: the host's 2^80 addresses are one client, the IPv4 one.
      {"2002:c000:207::1", 64, "192.0.2.7"},
      {"2002:c000:207:ffff:1:2:3:4", 64, "192.0.2.7"},
      {"2002:c000:208::1", 128, "192.0.2.8"},
      // Teredo: server 65.54.227.120, flags 8000, port 63721 obfuscated as
      // 03e6; the client 192.0.2.45 obfuscated as 3fff:fdd2.
      {"2001:0:4136:e378:8000:3e6:3fff:fdd2", 64, "192.0.2.45"},
      {"2001:0:4136:e378:8000:ffff:3fff:fdd2", 64, "192.0.2.45"},
      // Another client of the same server.
      {"2001:0:4136:e378:8000:3e6:3fff:fdd1", 64, "192.0.2.46"},
      // NAT64's well-known prefix: the IPv4 client in the last 32 bits.
      {"64:ff9b::c000:207", 64, "192.0.2.7"},
      {"64:ff9b::192.0.2.9", 64, "192.0.2.9"},
      // Near misses stay IPv6 networks.
      {"2001:1::1", 64, "2001:1::/64"},
      {"64:ff9b:1::c000:207", 64, "64:ff9b:1::/64"},
      {"2003:c000:207::1", 64, "2003:c000:207::/64"},
      // Not an address at all.
      {"unix:socket", 64, "unix:socket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_key(c.address, c.prefix), c.key) << c.address << " /" << c.prefix;
  }
}

}  // namespace
}  // namespace tamber::service
