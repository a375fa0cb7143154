#include "service/client_key.h"

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace tamber::service {
namespace {

using Bytes = boost::asio::ip::address_v6::bytes_type;

std::string dotted(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return boost::asio::ip::address_v4(std::array<unsigned char, 4>{a, b, c, d}).to_string();
}

bool starts_with(const Bytes& bytes, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (auto b : prefix) {
    if (bytes[i++] != b) return false;
  }
  return true;
}

// The IPv4 host behind an address that only carries one through IPv6: every
// address such a host can use is one client, as its own IPv4 address is.
std::optional<std::string> tunnelled_v4(const Bytes& b) {
  // 6to4: 2002:AABB:CCDD::/48 belongs to the host at AA.BB.CC.DD, which can
  // pick any of its 2^80 addresses.
  if (starts_with(b, {0x20, 0x02})) return dotted(b[2], b[3], b[4], b[5]);
  // Teredo: 2001:0000::/32; the last 32 bits are the client's public
  // address with every bit inverted. The server's address (bits 32-63) is
  // shared by all of its clients and says nothing about which one this is.
  if (starts_with(b, {0x20, 0x01, 0x00, 0x00})) {
    return dotted(b[12] ^ 0xff, b[13] ^ 0xff, b[14] ^ 0xff, b[15] ^ 0xff);
  }
  // NAT64's well-known prefix 64:ff9b::/96 carries the IPv4 client in its
  // last 32 bits; all of a translator's clients would otherwise share one /64.
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return dotted(b[12], b[13], b[14], b[15]);
  }
  return std::nullopt;
}

}  // namespace

std::string client_key(std::string_view address, unsigned v6_prefix) {
  // The usual case, a dotted IPv4 peer, needs no parsing.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address_v6(std::string(address), ec);
  if (ec) return std::string(address);
  if (parsed.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed).to_string();
  }
  auto bytes = parsed.to_bytes();
  if (auto v4 = tunnelled_v4(bytes)) return *v4;
  if (v6_prefix >= 128) return parsed.to_string();
  for (unsigned bit = v6_prefix; bit < 128; ++bit) {
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(v6_prefix);
}

}  // namespace tamber::service
