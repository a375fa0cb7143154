/*
 * Gives a test a plain TCP socket to the loopback address on a chosen port. The constructor
 * connects once and records whether that worked. receive polls and appends until the line goes
 * quiet, the stream ends, or a response's whole Content-Length body is in. closed_by_peer calls
 * receive only for its end-of-stream flag.
 */
#include "service/test_raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamber::service::testing {

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(const std::string& data) {
  // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE; a
  // partial write also yields false.
  return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string RawConnection::receive(int wait_ms, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return out;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
    auto head_end = out.find("\r\n\r\n");
    auto cl = out.find("Content-Length: ");
    if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
      std::size_t len = std::stoul(out.substr(cl + 16));
      // Example: if "\r\n\r\n" starts at index 60 and Content-Length is 5, the answer is whole
      // once 60+4+5 = 69 bytes are in.
      if (out.size() >= head_end + 4 + len) return out;
    }
  }
}

bool RawConnection::closed_by_peer(int wait_ms) {
  bool closed = false;
  receive(wait_ms, &closed);
  return closed;
}

}  // namespace tamber::service::testing
