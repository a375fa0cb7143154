#include "service/sqlite_connection.h"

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
    {"SELECT 1 FROM pragma_table_info('invites') WHERE name = 'made_by'",
     "ALTER TABLE invites ADD COLUMN made_by TEXT"},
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
  for (const char* index : {rooms_active_index_sql, invites_made_by_index_sql}) {
    if (auto s = conn->db_->exec(index); !s) return fail(s.error());
  }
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

}  // namespace tamber::service
