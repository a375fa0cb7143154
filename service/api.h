#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/clock.h"
#include "service/http_types.h"
#include "service/options.h"
#include "service/rate_limiter.h"
#include "service/room_cache.h"
#include "service/storage.h"
#include "service/trusted_proxies.h"

namespace tamber::service {

// Routing, access rules and request rules of the room service. Storage does
// the SQL; this layer decides who may do what and what the answer looks like.
class Api {
 public:
  Api(const Options& options, std::unique_ptr<Storage> storage, const Clock& clock);

  // Fills memory from storage; run once before serving.
  Status load();

  Response handle(const Request& request);

  // The CORS grant for an allowed origin; also used by the HTTP layer for the
  // answers it gives itself (oversized or malformed requests).
  void add_cors(const std::string& origin, Response& response) const;

 private:
  struct Caller {
    std::string member_id;
    std::string room_id;
  };
  enum class Access { anyone, member };
  // Which per-address budgets a route draws on: creating and joining rooms
  // have a stricter one of their own; the health probe draws on none.
  enum class Limit { none, general, enroll };
  using Handler = Response (Api::*)(const Request&, const Caller&);
  struct Route {
    const char* method;
    const char* path;
    Access access;
    Limit limit;
    Handler handler;
  };
  static const std::vector<Route>& routes();

  Response route(const Request& request);
  std::optional<Response> limited(const Route& route, const std::string& client);
  Response preflight(const Request& request, const std::string& allow) const;
  const Caller* authenticate(const Request& request, Caller& out) const;

  Response create_room(const Request&, const Caller&);
  Response join_room(const Request&, const Caller&);
  Response get_room(const Request&, const Caller&);
  Response update_profile(const Request&, const Caller&);
  Response create_invite(const Request&, const Caller&);
  Response leave(const Request&, const Caller&);
  Response health(const Request&, const Caller&);
  Response download(const Request&, const Caller&);
  Response page(const Request&, const Caller&);

  Response enrolled(const Storage::Enrolled& enrolled, const std::string& token);
  Response storage_failure(const std::string& error);
  std::int64_t now_seconds() const;

  const Options& options_;
  std::unique_ptr<Storage> storage_;
  const Clock& clock_;
  RoomCache cache_;
  TrustedProxies proxies_;
  std::optional<RateLimiter> limiter_;
  std::optional<RateLimiter> enroll_limiter_;
};

inline constexpr std::int64_t kInviteLifetimeSeconds = 48 * 60 * 60;

}  // namespace tamber::service
