#include "service/schema.h"

namespace tamber::service {

std::string schema_sql(const SchemaTypes& types) {
  const std::string integer(types.integer);
  return R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  revision )sql" + integer + R"sql( NOT NULL,
  active )sql" + integer + R"sql( NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  seq )sql" + std::string(types.serial) + R"sql( PRIMARY KEY,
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
  expires )sql" + integer + R"sql( NOT NULL,
  made_by TEXT
);
CREATE INDEX IF NOT EXISTS invites_room ON invites(room_id);
CREATE INDEX IF NOT EXISTS invites_expires ON invites(expires);
)sql";
}

}  // namespace tamber::service
