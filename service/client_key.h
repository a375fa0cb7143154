#pragma once

#include <string>
#include <string_view>

namespace tamber::service {

// Who a client is for every budget: an IPv4 address as it is, an IPv6
// address as its network of `v6_prefix` bits (a /64 by default), since a
// single subscriber commonly holds a whole /64 and can pick any address in
// it. "2001:db8:1:2:a:b:c:d" with 64 bits is "2001:db8:1:2::/64". An
// address that carries an IPv4 host is that host's IPv4 address: IPv4-mapped
// (::ffff:0:0/96), 6to4 (2002::/16), Teredo (2001::/32, the client's
// address inverted in the last 32 bits) and NAT64 (64:ff9b::/96). Text that
// is no address is its own key.
std::string client_key(std::string_view address, unsigned v6_prefix);

inline constexpr unsigned kDefaultIpv6Prefix = 64;

}  // namespace tamber::service
