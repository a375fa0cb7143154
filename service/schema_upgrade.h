#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tamber::service {

enum class SqlEngine { sqlite, postgres };

// What a migration may do to the database, inside the transaction it runs in.
class SchemaChanger {
 public:
  virtual ~SchemaChanger() = default;
  virtual SqlEngine engine() const = 0;
  // Several statements of our own text; never a value from outside.
  virtual Status run(const std::string& script) = 0;
  virtual Result<bool> has_column(std::string_view table, std::string_view column) = 0;
};

// The engine's side of upgrading: where it keeps the schema's version, and
// its transactions.
class SchemaStore : public SchemaChanger {
 public:
  // 0 for a database nobody has versioned: a new one, or one made by a build
  // from before versions.
  virtual Result<int> version() = 0;
  // Inside the transaction of the migration that reached it.
  virtual Status set_version(int version) = 0;
  virtual Status begin() = 0;
  virtual Status commit() = 0;
  virtual void rollback() = 0;
};

// One step of the schema's history. The version it brings a database to is
// its place in the list, counted from 1.
struct Migration {
  std::string_view about;  // for the error when it fails
  Status (*apply)(SchemaChanger& db);
};

// Runs every step the database has not had yet, each in a transaction of its
// own together with its version, so a database is always at one version and
// never half-way to the next. A database at a version beyond `steps` was
// changed by a newer build: it is refused, and nothing is written to it.
// Returns the version the database had before. An upgrade of an existing
// database is logged, for the operator who wonders why this start took longer.
Result<int> upgrade_schema(SchemaStore& db, std::span<const Migration> steps);

}  // namespace tamber::service
