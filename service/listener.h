#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace tamber::service {

// Opens, binds and listens on HOST:PORT (port 0: any free one); the port
// actually bound, or the reason in the operator's words.
Result<std::uint16_t> listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                std::uint16_t port);

}  // namespace tamber::service
