/*
 * Gives the storage layer its shared pieces: typed reads of result cells, the error text that
 * marks storage as unreachable or out of time, and a transaction guard that rolls back unless
 * committed.
 */
#include "service/sql_connection.h"

#include <charconv>

namespace tamber::service {

std::string SqlRows::text(std::size_t row, std::size_t column) const {
  const auto& v = rows.at(row).at(column);
  return v ? *v : std::string();
}

// A NULL cell, or text that from_chars cannot parse, reads as 0; at() throws on a row or column
// out of range.
std::int64_t SqlRows::integer(std::size_t row, std::size_t column) const {
  const auto& v = rows.at(row).at(column);
  std::int64_t n = 0;
  if (v) std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

std::unexpected<std::string> unavailable(std::string_view detail) {
  return fail(std::string(kStorageUnavailable) + ": " + std::string(detail));
}

bool is_unavailable(const std::string& error) { return error.starts_with(kStorageUnavailable); }

namespace {
constexpr std::string_view kTimedOut = "timed out";
}

std::unexpected<std::string> timed_out() { return unavailable(kTimedOut); }

bool is_timed_out(const std::string& error) { return error == timed_out().error(); }

Status SqlConnection::in_time() const {
  if (std::chrono::steady_clock::now() >= deadline_) return timed_out();
  return ok();
}

Result<SqlTransaction> SqlTransaction::begin(SqlConnection& db) {
  if (auto s = db.begin(); !s) return fail(s.error());
  return SqlTransaction(db);
}

// db_ is cleared only on success, so a failed commit still rolls back when the guard is destroyed.
Status SqlTransaction::commit() {
  auto s = db_->commit();
  if (s) db_ = nullptr;
  return s;
}

}  // namespace tamber::service
