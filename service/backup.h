#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "common/result.h"

namespace tamber::service {

struct BackupSummary {
  std::int64_t rooms = 0;
  int schema_version = 0;
};

// A consistent copy of a SQLite database that a running service is writing:
// one read transaction (VACUUM INTO), so every commit made before it began is
// in the copy and none made during it is half there. It takes no part in the
// service's own lock, which only keeps a second service off the file. The
// copy is checked (integrity_check) before it gets its name, readable by the
// owner alone, and never replaces an existing file.
// `before_naming` runs just before the checked copy gets its name (tests
// put a file there).
Result<BackupSummary> backup_sqlite(const std::string& db_path, const std::string& destination,
                                    const std::function<void()>& before_naming = {});

// Renames `from` to `to` unless something is at `to` already; never replaces.
Status name_without_replacing(const std::string& from, const std::string& to);

// `tamber-service backup [--db PATH] DESTINATION`
int run_backup(std::span<const std::string> args, std::ostream& out, std::ostream& err);

std::string backup_usage_text();

}  // namespace tamber::service
