#include "service/sqlite_connection.h"

#include <nlohmann/json.hpp>

#include "service/schema.h"

namespace tamber::service {
namespace {

// Databases made before rooms could expire lack the activity columns; their
// rooms count as active from the moment of the upgrade.
constexpr const char* kUpgrades[][2] = {
    {"SELECT 1 FROM pragma_table_info('rooms') WHERE name = 'active'",
     "ALTER TABLE rooms ADD COLUMN active INTEGER NOT NULL DEFAULT 0;"
     "UPDATE rooms SET active = CAST(strftime('%s', 'now') AS INTEGER)"},
    {"SELECT 1 FROM pragma_table_info('members') WHERE name = 'seen'",
     "ALTER TABLE members ADD COLUMN seen INTEGER NOT NULL DEFAULT 0"},
};

}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path,
                                                                 Durability durability) {
  auto db = Database::open(path);
  if (!db) return fail(db.error());
  const char* sync = durability == Durability::machine_crash ? "PRAGMA synchronous=FULL"
                                                             : "PRAGMA synchronous=NORMAL";
  // INTEGER PRIMARY KEY is the row id, which SQLite counts up itself.
  const std::string schema = schema_sql({.integer = "INTEGER", .serial = "INTEGER"});
  for (const char* sql : {"PRAGMA journal_mode=WAL", sync, "PRAGMA foreign_keys=ON", schema.c_str()}) {
    if (auto s = (*db)->exec(sql); !s) return fail(s.error());
  }
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(std::move(*db)));
  for (const auto& [probe, upgrade] : kUpgrades) {
    auto present = conn->query(probe, {});
    if (!present) return fail(present.error());
    if (present->empty()) {
      if (auto s = conn->db_->exec(upgrade); !s) return fail(s.error());
    }
  }
  // Invites used to be kept after use with a flag; now using one deletes it.
  auto flagged = conn->query("SELECT 1 FROM pragma_table_info('invites') WHERE name = 'used'", {});
  if (!flagged) return fail(flagged.error());
  if (!flagged->empty()) {
    if (auto s = conn->db_->exec("DELETE FROM invites WHERE used <> 0"); !s) return fail(s.error());
  }
  if (auto s = conn->db_->exec(rooms_active_index_sql); !s) return fail(s.error());
  return conn;
}

Result<SqlRows> SqliteConnection::query(const char* sql, std::initializer_list<SqlParam> params) {
  if (auto s = in_time(); !s) return fail(s.error());
  auto raw = db_->prepare(sql);
  if (!raw) return fail(raw.error());
  Statement s(*raw);
  int index = 1;
  for (const auto& p : params) {
    if (auto* n = std::get_if<std::int64_t>(&p)) {
      s.bind(index, *n);
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      s.bind(index, *t);
    } else {
      s.bind_nullable(index, std::nullopt);
    }
    ++index;
  }
  SqlRows out;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    int columns = s.columns();
    auto& r = out.rows.emplace_back();
    r.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) r.push_back(s.optional_text(c));
  }
  out.changed = db_->changes();
  return out;
}

Status SqliteConnection::begin() {
  // A call that waited past its deadline for its turn is not started: its
  // caller has been told it failed.
  if (auto s = in_time(); !s) return s;
  return db_->exec("BEGIN IMMEDIATE");
}
Status SqliteConnection::commit() { return db_->exec("COMMIT"); }
void SqliteConnection::rollback() { (void)db_->exec("ROLLBACK"); }

Result<SqlRows> SqliteConnection::room_revisions(std::string_view ids_json) {
  return query("SELECT id, revision FROM rooms WHERE id IN (SELECT value FROM json_each(?1))",
               {ids_json});
}

Status SqliteConnection::record_polls(const Polls& polls) {
  // The whole batch travels as one bound JSON array of [member, room, at].
  nlohmann::json batch = nlohmann::json::array();
  for (std::size_t i = 0; i < polls.at.size(); ++i) {
    batch.push_back({polls.member_ids[i], polls.room_ids[i], polls.at[i]});
  }
  std::string text = batch.dump();
  // A member or room may appear more than once: the latest poll counts.
  auto seen = query(
      "UPDATE members SET seen = p.at FROM (SELECT json_extract(value, '$[0]') AS id, "
      "max(json_extract(value, '$[2]')) AS at FROM json_each(?1) GROUP BY 1) AS p "
      "WHERE members.id = p.id AND members.seen < p.at",
      {std::string_view(text)});
  if (!seen) return fail(seen.error());
  auto active = query(
      "UPDATE rooms SET active = p.at FROM (SELECT json_extract(value, '$[1]') AS id, "
      "max(json_extract(value, '$[2]')) AS at FROM json_each(?1) GROUP BY 1) AS p "
      "WHERE rooms.id = p.id AND rooms.active < p.at",
      {std::string_view(text)});
  if (!active) return fail(active.error());
  return ok();
}

}  // namespace tamber::service
