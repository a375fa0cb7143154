#pragma once

#include <functional>
#include <string>

#include "service/http_types.h"

namespace tamber::service {

// Where the HTTP layer hands a whole request. An answer that needs storage may
// come later than the call, so it is delivered through `reply`.
using Reply = std::function<void(Response)>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Runs on the io thread. `reply` may be called at once or later, but only on
  // the io thread, exactly once.
  virtual void handle(Request request, Reply reply) = 0;
  // The CORS grant for an allowed origin, also put on the answers the HTTP
  // layer gives itself (oversized or malformed requests).
  virtual void add_cors(const std::string& origin, Response& response) const = 0;
};

}  // namespace tamber::service
