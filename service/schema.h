#pragma once

#include <string>
#include <string_view>

namespace tamber::service {

// The column types that differ between the storage engines.
struct SchemaTypes {
  std::string_view integer;  // a 64-bit integer
  std::string_view serial;   // a 64-bit key the engine counts up itself
};

// The tables and their indexes, written once for every engine. The indexes on
// rooms.active and invites.made_by are not here: an old database gains those
// columns only in its upgrade, so each engine adds them once the column is
// certain.
std::string schema_sql(const SchemaTypes& types);

inline constexpr const char* rooms_active_index_sql =
    "CREATE INDEX IF NOT EXISTS rooms_active ON rooms(active);";
// The member who made an invite: their unused invites go when they leave.
// Invites made before it was kept have none and simply expire.
inline constexpr const char* invites_made_by_index_sql =
    "CREATE INDEX IF NOT EXISTS invites_made_by ON invites(made_by);";

}  // namespace tamber::service
