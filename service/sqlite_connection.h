#pragma once

#include <memory>
#include <span>
#include <string>

#include "service/schema.h"
#include "service/sql_connection.h"
#include "service/sqlite_db.h"

namespace tamber::service {

enum class Durability {
  // Every commit survives a crash of the process (WAL, synchronous=NORMAL).
  process_crash,
  // Every commit also survives power loss and OS crashes (synchronous=FULL).
  machine_crash,
};

// The embedded engine: one file, one writer at a time (BEGIN IMMEDIATE), so
// room locks and announcements have nothing to do.
class SqliteConnection final : public SqlConnection {
 public:
  // Opens the file and brings its schema up to date (`steps`: our schema's
  // history, or another for a test).
  static Result<std::unique_ptr<SqliteConnection>> open(
      const std::string& path, Durability durability,
      std::span<const Migration> steps = migrations());

  Result<SqlRows> query(const char* sql, std::initializer_list<SqlParam> params) override;
  Status begin() override;
  Status commit() override;
  void rollback() override;
  Status lock_rooms() override { return ok(); }
  Status announce(std::string_view, std::int64_t) override { return ok(); }
  Result<SqlRows> room_revisions(std::string_view ids_json) override;
  Status record_polls(const Polls& polls) override;

 private:
  explicit SqliteConnection(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  std::unique_ptr<Database> db_;
};

}  // namespace tamber::service
