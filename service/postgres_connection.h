#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "service/schema.h"
#include "service/sql_connection.h"

struct pg_conn;
struct pg_result;

namespace tamber::service {

// The shared engine for several nodes, through libpq. Statements are sent
// with their values as separate parameters, never spliced. Every wait on the
// server ends at the deadline (set_deadline): a server that stops answering
// costs a call its deadline, never more, and the connection it hung is
// dropped. A dropped or lost connection is made again before the next
// statement outside a transaction; a transaction in flight simply fails. A
// connection attempt that outlives its call is carried on by the next one.
class PostgresConnection final : public SqlConnection {
 public:
  static inline constexpr const char* kChannel = "tamber_rooms";
  // What a node's change feed sends, and then keeps as its connection's
  // statement in pg_stat_activity while it listens: the channel, and what
  // this build reads that older builds did not. A build that reads
  // something new says so here a release before any node issues it; a
  // node issues it only while every listening node says so.
  static inline constexpr const char* kListen = "LISTEN tamber_rooms /* reads: routed-tokens */";
  static inline constexpr const char* kReadsRoutedTokens = "routed-tokens";

  // Connects and brings the schema up to date (`steps`: our schema's
  // history, or another for a test), all within `timeout`.
  static Result<std::unique_ptr<PostgresConnection>> open(
      const std::string& url, std::chrono::milliseconds timeout,
      std::span<const Migration> steps = migrations());
  ~PostgresConnection() override;

  Result<SqlRows> query(const char* sql, std::initializer_list<SqlParam> params) override;
  Status begin() override;
  Status commit() override;
  void rollback() override;
  Status lock_rooms() override;
  Status announce(std::string_view room_id, std::int64_t revision) override;
  void set_origin(std::string origin) override { origin_ = std::move(origin); }
  Result<SqlRows> room_revisions(std::string_view ids_json) override;
  Status record_polls(const Polls& polls) override;
  Result<bool> every_node_reads_routed_tokens() override;

 private:
  explicit PostgresConnection(std::string url) : url_(std::move(url)) {}
  Status connect();
  Status usable();
  // Sends one statement (with parameters unless nparams < 0) and waits for
  // its result, which the caller clears.
  Result<pg_result*> exec(const char* sql, int nparams, const char* const* values);
  // Past the deadline a query's connection is dropped (its state is
  // unknown); a connection attempt is kept for the next call to go on with.
  Status wait_for(short events, bool keep_on_timeout = false);
  std::unexpected<std::string> lost();
  void drop();
  Status command(const char* sql);
  Status upgrade(std::span<const Migration> steps);
  friend class PostgresSchema;
  const std::string& translated(const char* sql);

  std::string url_;
  pg_conn* conn_ = nullptr;
  // Still shaking hands: an attempt a silent server has queued. Dropping it
  // would leave it queued there and start another, and a server that comes
  // back would first work through every one of them.
  bool connecting_ = false;
  int connect_step_ = 0;
  std::chrono::steady_clock::time_point connect_started_;
  bool in_transaction_ = false;
  std::unordered_map<const char*, std::string> sql_;
  std::string origin_;
};

// libpq's complaint about a connection, on one line.
std::string error_text(pg_conn* conn);

// "postgresql://..." or "postgres://..."
bool is_postgres_url(const std::string& target);

}  // namespace tamber::service
