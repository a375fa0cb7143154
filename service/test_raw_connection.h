#pragma once

#include <cstdint>
#include <string>

namespace tamber::service::testing {

// A bare loopback socket, for clients that misbehave in ways an HTTP library
// would not let us.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& data);
  // Everything that arrives until the peer closes or `wait_ms` passes in
  // silence; a whole answer with a known length ends the wait early.
  std::string receive(int wait_ms, bool* closed = nullptr);
  // True when the server has closed its end (EOF or reset), waiting at most wait_ms.
  bool closed_by_peer(int wait_ms);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tamber::service::testing
