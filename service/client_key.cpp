#include "service/client_key.h"

#include <boost/asio/ip/address.hpp>

namespace tamber::service {

std::string client_key(std::string_view address, unsigned v6_prefix) {
  // The usual case, a dotted IPv4 peer, needs no parsing.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address_v6(std::string(address), ec);
  if (ec) return std::string(address);
  if (parsed.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed).to_string();
  }
  if (v6_prefix >= 128) return parsed.to_string();
  auto bytes = parsed.to_bytes();
  for (unsigned bit = v6_prefix; bit < 128; ++bit) {
    bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(v6_prefix);
}

}  // namespace tamber::service
