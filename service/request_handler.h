#pragma once

#include <functional>
#include <string>

#include "service/http_types.h"

namespace tamber::service {

using Reply = std::function<void(Response)>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Runs on the io thread. `reply` may be called at once or later, but only on the io thread, exactly once.
  virtual void handle(Request request, Reply reply) = 0;
  virtual void add_cors(const std::string& origin, Response& response) const = 0;
};

}  // namespace tamber::service
