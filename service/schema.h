#pragma once

#include <string>
#include <string_view>

namespace tamber::service {

// The column types that differ between the storage engines.
struct SchemaTypes {
  std::string_view integer;  // a 64-bit integer
  std::string_view serial;   // a 64-bit key the engine counts up itself
};

// The tables and their indexes, written once for every engine. The index on
// rooms.active is not here: an old SQLite database gains that column only in
// its upgrade, so each engine adds the index once the column is certain.
std::string schema_sql(const SchemaTypes& types);

inline constexpr const char* rooms_active_index_sql =
    "CREATE INDEX IF NOT EXISTS rooms_active ON rooms(active);";

}  // namespace tamber::service
