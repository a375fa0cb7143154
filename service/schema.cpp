#include "service/schema.h"

#include <array>
#include <string>

namespace tamber::service {
namespace {

struct ColumnTypes {
  const char* integer;  // a 64-bit integer
  const char* serial;   // a 64-bit key the engine counts up itself
};

ColumnTypes types(SqlEngine engine) {
  // SQLite: INTEGER PRIMARY KEY is the row id, which it counts up itself.
  if (engine == SqlEngine::sqlite) return {"INTEGER", "INTEGER"};
  return {"BIGINT", "BIGSERIAL"};
}

// 1. The tables as the builds before versions left them. On a database one
// of those builds made they exist already, in one of their earlier shapes,
// which the next two steps complete; the index on rooms.active waits for
// step 2, since the oldest shape has no such column.
Status create_tables(SchemaChanger& db) {
  const ColumnTypes t = types(db.engine());
  const std::string integer = t.integer;
  return db.run(R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  revision )sql" + integer + R"sql( NOT NULL,
  active )sql" + integer + R"sql( NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  seq )sql" + std::string(t.serial) + R"sql( PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  photo TEXT,
  updated )sql" + integer + R"sql( NOT NULL,
  seen )sql" + integer + R"sql( NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS members_room ON members(room_id);
CREATE TABLE IF NOT EXISTS invites (
  code_hash TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  expires )sql" + integer + R"sql( NOT NULL
);
CREATE INDEX IF NOT EXISTS invites_room ON invites(room_id);
CREATE INDEX IF NOT EXISTS invites_expires ON invites(expires);
)sql");
}

// 2. Idle rooms expire. SQLite databases made before that lack the activity
// columns; their rooms count as active from the moment of the upgrade. The
// first PostgreSQL databases have them, but rooms.active without a default.
Status add_activity(SchemaChanger& db) {
  if (db.engine() == SqlEngine::postgres) {
    if (auto s = db.run("ALTER TABLE rooms ALTER COLUMN active SET DEFAULT 0"); !s) return s;
  } else {
    auto active = db.has_column("rooms", "active");
    if (!active) return fail(active.error());
    if (!*active) {
      if (auto s = db.run("ALTER TABLE rooms ADD COLUMN active INTEGER NOT NULL DEFAULT 0;"
                          "UPDATE rooms SET active = CAST(strftime('%s', 'now') AS INTEGER);");
          !s) {
        return s;
      }
    }
    auto seen = db.has_column("members", "seen");
    if (!seen) return fail(seen.error());
    if (!*seen) {
      if (auto s = db.run("ALTER TABLE members ADD COLUMN seen INTEGER NOT NULL DEFAULT 0"); !s) return s;
    }
  }
  return db.run("CREATE INDEX IF NOT EXISTS rooms_active ON rooms(active)");
}

// 3. An invite is deleted when it is used. The first SQLite databases kept
// used invites with a flag instead; those go, and the flag with them.
Status drop_used_invites(SchemaChanger& db) {
  if (db.engine() != SqlEngine::sqlite) return ok();
  auto flagged = db.has_column("invites", "used");
  if (!flagged) return fail(flagged.error());
  if (!*flagged) return ok();
  return db.run("DELETE FROM invites WHERE used <> 0; ALTER TABLE invites DROP COLUMN used;");
}

// 4. A member's unused invites go when they leave, so an invite remembers who
// made it. Invites made before have no maker and simply expire.
Status remember_invite_makers(SchemaChanger& db) {
  auto present = db.has_column("invites", "made_by");
  if (!present) return fail(present.error());
  if (!*present) {
    if (auto s = db.run("ALTER TABLE invites ADD COLUMN made_by TEXT"); !s) return s;
  }
  return db.run("CREATE INDEX IF NOT EXISTS invites_made_by ON invites(made_by)");
}

constexpr std::array kMigrations = {
    Migration{"tables", create_tables},
    Migration{"room activity", add_activity},
    Migration{"invites deleted when used", drop_used_invites},
    Migration{"invites remember their maker", remember_invite_makers},
};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

}  // namespace tamber::service
