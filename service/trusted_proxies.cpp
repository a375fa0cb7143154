/*
 * Parses the trusted-proxy list into address ranges. From a connection's peer and its
 * X-Forwarded-For header, it then decides which client address to believe. Addresses pass through
 * plain so that an IPv4-mapped IPv6 peer matches IPv4 ranges. client_address walks the header from
 * its right end for as long as each hop is still a trusted proxy.
 */
#include "service/trusted_proxies.h"

#include <charconv>
#include <optional>

namespace tamber::service {
namespace {

namespace ip = boost::asio::ip;

// v4-mapped v6 addresses (::ffff:a.b.c.d) are the v4 address they carry, so a
// v4 range also covers a dual-stack socket's view of the same peer.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return a.to_v6().to_v4();
  }
  return a;
}

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain(a);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool prefix_matches(const ip::address& a, const ip::address& network, unsigned prefix) {
  // An IPv4 range never matches an IPv6 address, or the reverse, since their byte arrays differ in
  // length.
  if (a.is_v4() != network.is_v4()) return false;
  auto compare = [prefix](const auto& x, const auto& y) {
    unsigned bits = prefix;
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
      unsigned take = bits >= 8 ? 8 : bits;
      // Example: with prefix 12, the first byte is compared whole, then take is 4, giving mask
      // 0xF0 for the second byte; bits then reach zero and later bytes are ignored.
      unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((x[i] & mask) != (y[i] & mask)) return false;
      bits -= take;
    }
    return true;
  };
  if (a.is_v4()) return compare(a.to_v4().to_bytes(), network.to_v4().to_bytes());
  return compare(a.to_v6().to_bytes(), network.to_v6().to_bytes());
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    std::string_view text = trim(entry);
    auto slash = text.find('/');
    auto address = parse_address(text.substr(0, slash));
    if (!address) return fail("--trust-proxy: \"" + entry + "\" is not an address or range");
    // A bare address is a range of its own full width: /32 for IPv4, /128 for IPv6.
    unsigned width = address->is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      auto digits = text.substr(slash + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // Refuses an empty length after the slash, non-digits, trailing characters as in /8x, and
      // lengths past the family's bit count.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          prefix > width) {
        return fail("--trust-proxy: \"" + entry + "\" has a bad prefix length");
      }
    }
    out.ranges_.push_back(Range{*address, prefix, std::string(text)});
  }
  return out;
}

std::vector<std::string> TrustedProxies::wider_than_private() const {
  std::vector<std::string> out;
  for (const auto& r : ranges_) {
    if (r.prefix < (r.network.is_v4() ? 8u : 7u)) out.push_back(r.entry);
  }
  return out;
}

bool TrustedProxies::contains(const ip::address& address) const {
  auto a = plain(address);
  for (const auto& r : ranges_) {
    if (prefix_matches(a, r.network, r.prefix)) return true;
  }
  return false;
}

bool TrustedProxies::trusts(std::string_view address) const {
  if (ranges_.empty()) return false;
  auto parsed = parse_address(address);
  return parsed && contains(*parsed);
}

std::string TrustedProxies::client_address(const std::string& peer,
                                           std::string_view forwarded_for) const {
  if (ranges_.empty()) return peer;
  auto peer_address = parse_address(peer);
  // A peer outside every range is itself the client, whatever the header says.
  if (!peer_address || !contains(*peer_address)) return peer;
  std::string believed = peer_address->to_string();
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    // Takes one comma-separated hop at a time from the right; an empty hop, such as the blank
    // after a trailing comma, is skipped.
    auto comma = rest.rfind(',');
    std::string_view hop = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (hop.empty()) continue;
    auto address = parse_address(hop);
    // A hop that does not parse stops the walk at the last address believed, which may still be
    // the peer itself.
    if (!address) return believed;
    believed = address->to_string();
    if (!contains(*address)) return believed;
  }
  return believed;
}

}  // namespace tamber::service
