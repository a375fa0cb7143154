#pragma once

#include <cstdint>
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
Result<BackupSummary> backup_sqlite(const std::string& db_path, const std::string& destination);

// `tamber-service backup [--db PATH] DESTINATION`
int run_backup(std::span<const std::string> args, std::ostream& out, std::ostream& err);

std::string backup_usage_text();

}  // namespace tamber::service
