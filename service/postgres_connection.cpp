#include "service/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "service/schema.h"

namespace tamber::service {
namespace {

// Nodes that start together must not create the tables at the same time.
std::string schema() {
  return "SET client_min_messages = warning;\nSELECT pg_advisory_lock(7411000);" +
         schema_sql({.integer = "BIGINT", .serial = "BIGSERIAL"}) + std::string(rooms_active_index_sql) +
         "\nALTER TABLE invites ADD COLUMN IF NOT EXISTS made_by TEXT;\n" + std::string(invites_made_by_index_sql) +
         "\nSELECT pg_advisory_unlock(7411000);";
}

// libpq's complaint on one line, for the log.
std::string one_line(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    bool space = c == '\n' || c == '\t' || c == ' ';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}


bool good(PGresult* res) {
  auto status = PQresultStatus(res);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

std::string error_text(pg_conn* conn) { return one_line(conn ? PQerrorMessage(conn) : "out of memory"); }

bool is_postgres_url(const std::string& target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

Result<std::unique_ptr<PostgresConnection>> PostgresConnection::open(
    const std::string& url, std::chrono::milliseconds timeout) {
  std::unique_ptr<PostgresConnection> db(new PostgresConnection(url));
  db->set_deadline(std::chrono::steady_clock::now() + timeout);
  // The URL may hold a password: name the engine's complaint, not the URL.
  if (auto s = db->connect(); !s) {
    std::string why = s.error().substr(s.error().find(": ") + 2);
    return fail("cannot connect to PostgreSQL: " + why);
  }
  if (auto s = db->command(schema().c_str()); !s) return fail(s.error());
  db->set_deadline(Deadline::max());
  return db;
}

PostgresConnection::~PostgresConnection() { drop(); }

void PostgresConnection::drop() {
  // Non-blocking by then, so the goodbye it sends cannot hang on a full socket.
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  connecting_ = false;
}

std::unexpected<std::string> PostgresConnection::lost() {
  std::string text = error_text(conn_);
  drop();
  return unavailable(text);
}

Status PostgresConnection::wait_for(short events, bool keep_on_timeout) {
  for (;;) {
    int ms = -1;
    if (deadline_ != Deadline::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (!keep_on_timeout) drop();
        return timed_out();
      }
      ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd fd{PQsocket(conn_), events, 0};
    int n = ::poll(&fd, 1, ms);
    if (n > 0) return ok();
    if (n < 0 && errno != EINTR) return lost();
  }
}

// The handshake step by step rather than PQconnectdb, which would wait on a
// silent server for as long as the operating system lets it.
Status PostgresConnection::connect() {
  auto now = std::chrono::steady_clock::now();
  // An attempt older than this is not coming back; the operating system
  // would give up on it about now too.
  if (conn_ && connecting_ && now - connect_started_ > std::chrono::seconds(30)) drop();
  if (!conn_) {
    conn_ = PQconnectStart(url_.c_str());
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD) return lost();
    connecting_ = true;
    connect_started_ = now;
    connect_step_ = PGRES_POLLING_WRITING;
  }
  while (connect_step_ != PGRES_POLLING_OK) {
    if (connect_step_ == PGRES_POLLING_FAILED) return lost();
    short events = connect_step_ == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto s = wait_for(events, true); !s) return s;
    connect_step_ = PQconnectPoll(conn_);
  }
  connecting_ = false;
  if (PQsetnonblocking(conn_, 1) != 0) return lost();
  return ok();
}

Status PostgresConnection::usable() {
  if (auto s = in_time(); !s) return s;
  if (conn_ && !connecting_ && PQstatus(conn_) == CONNECTION_OK) return ok();
  if (in_transaction_) return unavailable("connection lost");
  if (!connecting_) drop();
  return connect();
}

Result<PGresult*> PostgresConnection::exec(const char* sql, int nparams,
                                           const char* const* values) {
  if (auto s = usable(); !s) return fail(s.error());
  int sent = nparams < 0 ? PQsendQuery(conn_, sql)
                         : PQsendQueryParams(conn_, sql, nparams, nullptr, values, nullptr,
                                             nullptr, 0);
  if (!sent) return lost();
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost();
    // The server may be sending while we send: read that, or both stall.
    if (auto s = wait_for(POLLOUT | POLLIN); !s) return fail(s.error());
    if (!PQconsumeInput(conn_)) return lost();
  }
  // A script answers with a result per statement; the first failure is the
  // one to report, else the last result.
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (auto s = wait_for(POLLIN); !s) {
        PQclear(kept);
        return fail(s.error());
      }
      if (!PQconsumeInput(conn_)) {
        PQclear(kept);
        return lost();
      }
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    if (kept && !good(kept)) {
      PQclear(res);
    } else {
      PQclear(kept);
      kept = res;
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    PQclear(kept);
    return lost();
  }
  if (!kept || !good(kept)) {
    std::string error = kept ? one_line(PQresultErrorMessage(kept)) : error_text(conn_);
    PQclear(kept);
    return fail("storage: " + error);
  }
  return kept;
}

Status PostgresConnection::command(const char* sql) {
  auto res = exec(sql, -1, nullptr);
  if (!res) return fail(res.error());
  PQclear(*res);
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
  auto done = exec(translated(sql).c_str(), static_cast<int>(values.size()), values.data());
  if (!done) return fail(done.error());
  PGresult* res = *done;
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
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return;
  // Past the deadline a rollback still must not leave the transaction open
  // on a connection that is kept: drop the connection instead.
  if (!in_time()) return drop();
  (void)command("ROLLBACK");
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

Result<SqlRows> PostgresConnection::room_revisions(std::string_view ids_json) {
  return query(
      "SELECT id, revision FROM rooms WHERE id IN (SELECT json_array_elements_text(?1::json))",
      {ids_json});
}

}  // namespace tamber::service
