/*
 * Wraps the SQLite C API: Database owns a connection and caches each prepared statement for its
 * lifetime, and Statement borrows one of those for a single call, binding, stepping and reading
 * columns, then resetting it.
 */
#include "service/sqlite_db.h"

#include <unordered_map>

namespace tamber::service {

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_nullable(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string("storage: ") + sqlite3_errstr(rc));
}

Status Statement::run() {
  auto r = step();
  if (!r) return fail(r.error());
  return ok();
}

std::string Statement::text(int column) const {
  auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  // Checking the type first tells NULL apart from empty text, which text() returns for both.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

struct Database::Cache {
  // Keyed by the pointer, not the SQL text: the same text held at two addresses is prepared twice.
  std::unordered_map<const char*, sqlite3_stmt*> statements;
};

Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle, which carries the detailed message and must be
    // closed.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return fail("cannot open database " + path + ": " + text);
  }
  std::unique_ptr<Database> db(new Database(raw));
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Database::~Database() {
  if (cache_) {
    // Cached statements are finalized before the close, which SQLite refuses while any remain.
    for (auto& [sql, stmt] : cache_->statements) sqlite3_finalize(stmt);
  }
  sqlite3_close(db_);
}

Status Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown";
    sqlite3_free(message);
    return fail("storage: " + text);
  }
  return ok();
}

Result<sqlite3_stmt*> Database::prepare(const char* sql) {
  auto it = cache_->statements.find(sql);
  if (it != cache_->statements.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    // A failed prepare caches nothing, so the next call with the same pointer tries again.
    return fail("storage: " + error());
  }
  cache_->statements.emplace(sql, stmt);
  return stmt;
}

}  // namespace tamber::service
