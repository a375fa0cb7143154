#include "service/postgres_connection.h"

#include <libpq-fe.h>

#include <vector>

#include "service/schema.h"

namespace tamber::service {
namespace {

// Nodes that start together must not create the tables at the same time.
std::string schema() {
  return "SET client_min_messages = warning;\nSELECT pg_advisory_lock(7411000);" +
         schema_sql({.integer = "BIGINT", .serial = "BIGSERIAL"}) + std::string(rooms_active_index_sql) +
         "\nSELECT pg_advisory_unlock(7411000);";
}

std::string message(pg_conn* conn) {
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return "storage: " + text;
}

}  // namespace

bool is_postgres_url(const std::string& target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(const std::string& url) {
  pg_conn* conn = PQconnectdb(url.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    // The URL may hold a password: name the engine's complaint, not the URL.
    std::string text = conn ? message(conn) : "storage: out of memory";
    PQfinish(conn);
    return fail("cannot connect to PostgreSQL: " + text.substr(9));
  }
  std::unique_ptr<PostgresConnection> db(new PostgresConnection(conn));
  if (auto s = db->command(schema().c_str()); !s) return fail(s.error());
  return db;
}

PostgresConnection::~PostgresConnection() { PQfinish(conn_); }

Status PostgresConnection::usable() {
  if (PQstatus(conn_) == CONNECTION_OK) return ok();
  if (in_transaction_) return fail("storage: connection lost");
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return fail(message(conn_));
  return ok();
}

Status PostgresConnection::command(const char* sql) {
  if (auto s = usable(); !s) return s;
  PGresult* res = PQexec(conn_, sql);
  auto status = PQresultStatus(res);
  bool good = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  std::string error = good ? "" : message(conn_);
  PQclear(res);
  if (!good) return fail(error);
  return ok();
}

// ?N → $N. Only our own constant SQL passes here, never a value.
const std::string& PostgresConnection::translated(const char* sql) {
  auto it = sql_.find(sql);
  if (it != sql_.end()) return it->second;
  std::string out;
  for (const char* p = sql; *p; ++p) out += *p == '?' ? '$' : *p;
  return sql_.emplace(sql, std::move(out)).first->second;
}

Result<SqlRows> PostgresConnection::query(const char* sql,
                                          std::initializer_list<SqlParam> params) {
  if (auto s = usable(); !s) return fail(s.error());
  std::vector<std::string> texts;
  texts.reserve(params.size());
  std::vector<const char*> values;
  for (const auto& p : params) {
    if (auto* n = std::get_if<std::int64_t>(&p)) {
      texts.push_back(std::to_string(*n));
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      texts.emplace_back(*t);
    } else {
      texts.emplace_back();
    }
  }
  std::size_t i = 0;
  for (const auto& p : params) {
    values.push_back(std::holds_alternative<std::nullptr_t>(p) ? nullptr : texts[i].c_str());
    ++i;
  }
  PGresult* res = PQexecParams(conn_, translated(sql).c_str(), static_cast<int>(values.size()),
                               nullptr, values.data(), nullptr, nullptr, 0);
  auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string error = message(conn_);
    PQclear(res);
    return fail(error);
  }
  SqlRows out;
  int rows = PQntuples(res), columns = PQnfields(res);
  out.rows.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows[static_cast<std::size_t>(r)];
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c),
                                     static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
    }
  }
  const char* changed = PQcmdTuples(res);
  out.changed = changed && *changed ? std::stoll(changed) : 0;
  PQclear(res);
  return out;
}

Status PostgresConnection::begin() {
  if (auto s = command("BEGIN"); !s) return s;
  in_transaction_ = true;
  return ok();
}

Status PostgresConnection::commit() {
  auto s = command("COMMIT");
  in_transaction_ = false;
  return s;
}

void PostgresConnection::rollback() {
  in_transaction_ = false;
  if (PQstatus(conn_) == CONNECTION_OK) (void)command("ROLLBACK");
}

Status PostgresConnection::lock_rooms() {
  auto r = query("SELECT pg_advisory_xact_lock(7411001)", {});
  if (!r) return fail(r.error());
  return ok();
}

Status PostgresConnection::announce(std::string_view room_id, std::int64_t revision) {
  std::string payload = std::string(room_id) + " " + std::to_string(revision);
  auto r = query("SELECT pg_notify('tamber_rooms', ?1)", {std::string_view(payload)});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace tamber::service
