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

  // Checks that storage answers; run once before serving. Rooms come into
  // memory as their members call.
  Status load();

  // Writes the members' polls gathered since the last call, drops expired
  // invites and removes rooms idle for longer than the configured days.
  Status maintain();

  // Another node committed a change to a room (revision 0: removed it).
  void room_changed(const std::string& room_id, std::int64_t revision);
  // What other nodes changed may have been missed: nothing in memory is
  // trusted any longer.
  void forget_all();

  const RoomCache& cache() const { return cache_; }
  // Every path a route answers, each once; and the path polls go to.
  static std::vector<std::string> route_paths();
  static constexpr const char* kPollPath = "/api/room";

  Response handle(const Request& request);

  // The CORS grant for an allowed origin; also used by the HTTP layer for the
  // answers it gives itself (oversized or malformed requests).
  void add_cors(const std::string& origin, Response& response) const;

 private:
  struct Caller {
    std::string member_id;
    std::string room_id;
    RoomCache::Session* session = nullptr;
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
  // nullopt when the caller holds a session, else the answer to give.
  std::optional<Response> authenticate(const Request& request, Caller& out);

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
