#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"

namespace tamber::service {

// The proxies whose X-Forwarded-For is believed, as addresses or CIDR ranges.
// Behind a proxy every connection comes from the proxy, so without this every
// client would share one rate-limit bucket; believing the header from anyone
// would let a client pick its own bucket.
class TrustedProxies {
 public:
  // Entries such as "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8".
  // Errors name the entry at fault.
  static Result<TrustedProxies> parse(const std::vector<std::string>& entries);

  bool empty() const { return ranges_.empty(); }
  // The entries wider than the widest private network (10.0.0.0/8 for IPv4,
  // fc00::/7 for IPv6), as given: they take in addresses on the open
  // internet whose owners could then name any client in X-Forwarded-For.
  std::vector<std::string> wider_than_private() const;
  bool contains(const boost::asio::ip::address& address) const;
  // The same for an address as text; text that is no address is not trusted.
  bool trusts(std::string_view address) const;

  // The client: the peer when it is not a trusted proxy, otherwise the last
  // X-Forwarded-For hop that is not one (hops are appended left to right by
  // each proxy on the way, so the right end is the part our proxies wrote).
  // A hop that is no address ends the walk at the last address believed.
  std::string client_address(const std::string& peer, std::string_view forwarded_for) const;

 private:
  struct Range {
    boost::asio::ip::address network;
    unsigned prefix = 0;
    std::string entry;
  };
  std::vector<Range> ranges_;
};

}  // namespace tamber::service
