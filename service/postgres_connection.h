#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "service/sql_connection.h"

struct pg_conn;

namespace tamber::service {

// The shared engine for several nodes, through libpq. Statements are sent
// with their values as separate parameters (PQexecParams), never spliced.
// A connection that was lost is re-established before the next statement
// outside a transaction; a transaction in flight simply fails.
class PostgresConnection final : public SqlConnection {
 public:
  static inline constexpr const char* kChannel = "tamber_rooms";

  static Result<std::unique_ptr<PostgresConnection>> open(const std::string& url);
  ~PostgresConnection() override;

  Result<SqlRows> query(const char* sql, std::initializer_list<SqlParam> params) override;
  Status begin() override;
  Status commit() override;
  void rollback() override;
  Status lock_rooms() override;
  Status announce(std::string_view room_id, std::int64_t revision) override;

 private:
  explicit PostgresConnection(pg_conn* conn) : conn_(conn) {}
  Status usable();
  Status command(const char* sql);
  const std::string& translated(const char* sql);

  pg_conn* conn_;
  bool in_transaction_ = false;
  std::unordered_map<const char*, std::string> sql_;
};

// "postgresql://..." or "postgres://..."
bool is_postgres_url(const std::string& target);

}  // namespace tamber::service
