#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/clock.h"
#include "service/http_types.h"
#include "service/options.h"
#include "service/rate_limiter.h"
#include "service/request_handler.h"
#include "service/room_cache.h"
#include "service/storage.h"
#include "service/storage_runner.h"
#include "service/trusted_proxies.h"

namespace tamber::service {

// Routing, access rules and request rules of the room service. Storage does
// the SQL; this layer decides who may do what and what the answer looks like.
// Polls of rooms in memory are answered at once; whatever needs the database
// is handed to the storage runner and answered when it is done, or with 503
// storage_unavailable when it is not done within its deadline.
class Api final : public RequestHandler {
 public:
  Api(const Options& options, std::unique_ptr<StorageRunner> storage, const Clock& clock);
  // Storage calls run inline, on the calling thread.
  Api(const Options& options, std::unique_ptr<Storage> storage, const Clock& clock);

  using Done = std::function<void(Status)>;

  // Checks that storage answers. Inline storage only: the answer is waited for.
  Status load();

  // Writes the members' polls gathered since the last call, drops expired
  // invites and removes rooms idle for longer than the configured days.
  void maintain(Done done);

  // A node committed a change to a room (revision 0: removed it); `own`:
  // this node did. Only a revision this node holds already (or, of its own,
  // one below the revision held) is passed over: its own commit may be one
  // whose answer never came (a COMMIT that outlived its deadline and went
  // through), and another node's revision below the one held means the
  // database may have lost commits, which the room is then raised above.
  // A room that cannot be read again now stays held, marked, and is read
  // again at the next call that reaches the database: only the database
  // saying it is gone drops it.
  void room_changed(const std::string& room_id, std::int64_t revision, bool own = false);
  // Rooms whose read failed are otherwise read again only at the next call
  // that reaches the database, and a node serving polls from memory may make
  // none for minutes: its owner calls this now and then. Costs nothing while
  // no room is marked.
  void retry_stale() { contacted(); }
  // What other nodes changed while nobody listened is unknown: asks storage
  // for the revisions of the rooms in memory, keeps those unchanged and
  // reads the others again.
  void revalidate(Done done);

  // Drops the rooms no member asked this node for since the last call: with
  // a proxy routing each room to one node, those are another node's (enrolled
  // here, or routed elsewhere since), and holding them would cost memory and
  // a read at each of their changes.
  void age_out() { cache_.drop_unrequested(); }

  const RoomCache& cache() const { return cache_; }
  // Rooms read again after another node's announcement, since start.
  std::uint64_t rereads() const { return rereads_; }
  // Every path a route answers, each once; and the path polls go to.
  static std::vector<std::string> route_paths();
  static constexpr const char* kPollPath = "/api/room";

  void handle(Request request, Reply reply) override;
  // Inline storage only: the answer is there on return.
  Response handle(const Request& request);

  // The CORS grant for an allowed origin; also used by the HTTP layer for the
  // answers it gives itself (oversized or malformed requests).
  void add_cors(const std::string& origin, Response& response) const override;

 private:
  class Answer;
  using AnswerPtr = std::shared_ptr<Answer>;
  // The reply of a request being routed, kept as it came until a handler
  // needs to answer later.
  struct Later {
    Reply reply;
    const std::string* origin = nullptr;
    AnswerPtr answer;
    const Api* api = nullptr;
    AnswerPtr take();
  };
  struct Caller {
    std::string member_id;
    std::string room_id;
    RoomCache::Session* session = nullptr;
  };
  enum class Access { anyone, member };
  // Which per-address budgets a route draws on: creating and joining rooms
  // have a stricter one of their own; the health probe draws on the general
  // one unless a trusted proxy asks itself.
  enum class Limit { general, enroll, health };
  // What a route takes in its body. Only JSON is taken, and it must say so:
  // a browser sends a cross-site form or text/plain body without asking
  // first, but never a JSON one.
  enum class Body { none, json };
  // A handler answers at once by returning the response, or takes the reply
  // from `later` and returns nothing.
  using Handler = std::optional<Response> (Api::*)(const Request&, const Caller&, Later&);
  struct Route {
    std::string_view method;
    std::string_view path;
    Access access;
    Limit limit;
    Body body;
    Handler handler;
  };
  static const std::vector<Route>& routes();

  std::optional<Response> route(Request& request, Later& later);
  std::optional<Response> limited(const Route& route, const Request& request);
  std::optional<Response> enrolment_budget();
  void enrolment_refused(const std::string& error);
  Response preflight(const Request& request, const std::string& allow) const;
  std::optional<Response> authenticated(const Route& route, Request& request, Later& later);

  // Runs `work(Storage&)` (which returns a Result) through the runner and
  // hands its result to `then` on the io thread. With an answer, an overdue
  // call answers `overdue` (storage_unavailable unless given).
  template <class Work, class Then>
  void call(AnswerPtr answer, Work work, Then then,
            std::optional<Response> overdue = std::nullopt);

  std::optional<Response> create_room(const Request&, const Caller&, Later&);
  std::optional<Response> join_room(const Request&, const Caller&, Later&);
  std::optional<Response> get_room(const Request&, const Caller&, Later&);
  std::optional<Response> update_profile(const Request&, const Caller&, Later&);
  std::optional<Response> create_invite(const Request&, const Caller&, Later&);
  std::optional<Response> leave(const Request&, const Caller&, Later&);
  std::optional<Response> health(const Request&, const Caller&, Later&);
  std::optional<Response> download(const Request&, const Caller&, Later&);
  std::optional<Response> page(const Request&, const Caller&, Later&);

  // A storage call succeeded, so the database answers: rooms marked for
  // reading again are read now.
  void contacted();
  // A room as a write of this node left it. One below the revision held is
  // not simply older: the database may have gone back, so it is asked.
  void take(const Room& room);
  // Reads the room again from a database that may hold it below `held`.
  void read_above(const std::string& room_id, std::int64_t held);
  // This node's writes to a room in flight: its own announcement of one is
  // left to the write's answer, unless the write ends without one.
  void begin_write(const std::string& room_id) { ++writing_[room_id]; }
  void end_write(const std::string& room_id);
  struct Writing {
    Api& api;
    std::string room_id;
    ~Writing() { api.end_write(room_id); }
  };
  // Reads again those of `held` whose revision in storage differs.
  void reread(std::vector<RoomCache::Held> held, Done done);

  // The answer to a new member: the room and the token, routed to the room.
  Response enrolled(const Storage::Enrolled& enrolled, const std::string& secret);
  // Storage's answer to a create or a join, as the caller is told it.
  void answer_enrolment(const AnswerPtr& answer, const std::string& secret,
                        Result<Storage::Enrolled> result);
  Response storage_failure(const std::string& error);
  std::int64_t now_seconds() const;
  std::int64_t now_millis() const;

  const Options& options_;
  std::unique_ptr<StorageRunner> storage_;
  const Clock& clock_;
  RoomCache cache_;
  TrustedProxies proxies_;
  std::optional<RateLimiter> limiter_;
  std::optional<RateLimiter> enroll_limiter_;
  // Held rooms known to be older than storage: id → the revision announced.
  std::unordered_map<std::string, std::int64_t> stale_;
  bool refreshing_ = false;
  std::unordered_map<std::string, int> writing_;
  // Own announcements heard while a write to the room was in flight.
  std::unordered_map<std::string, std::int64_t> owed_;
  std::uint64_t rereads_ = 0;
  // Everyone's enrolments together: one bucket.
  std::optional<RateLimiter> service_enroll_limiter_;
};

inline constexpr std::int64_t kInviteLifetimeSeconds = 48 * 60 * 60;

}  // namespace tamber::service
