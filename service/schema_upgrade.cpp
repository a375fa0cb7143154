/*
 * Brings a database from its stored version to the number of steps known, or refuses one that is
 * ahead. Each missing step runs inside its own begin/commit together with set_version, and a
 * failure rolls both back. Because the loop stops at the first failure, a later open resumes from
 * the last committed version.
 */
#include "service/schema_upgrade.h"

#include <iostream>

namespace tamber::service {

Result<int> upgrade_schema(SchemaStore& db, std::span<const Migration> steps) {
  auto from = db.version();
  if (!from) return fail(from.error());
  const int known = static_cast<int>(steps.size());
  if (*from > known) {
    return fail("the database's schema is at version " + std::to_string(*from) +
                ", newer than the version this tamber-service knows (" + std::to_string(known) +
                "); a newer build changed it. Run that build, or restore a backup taken "
                "before the upgrade");
  }
  // A new database is made, not upgraded: nothing to tell the operator.
  auto tables = *from == 0 ? db.has_column("rooms", "id") : Result<bool>(true);
  // Fresh only when the version is 0 and rooms has no id column. If that check itself fails, fresh
  // stays false and the upgrade is logged.
  const bool fresh = tables && !*tables;
  // For example, with the database at 1 and four steps, this runs versions 2, 3 and 4, using
  // steps[1] to steps[3].
  for (int version = *from + 1; version <= known; ++version) {
    const Migration& step = steps[static_cast<std::size_t>(version - 1)];
    auto failed = [&](const std::string& why) {
      return fail("upgrading the database's schema to version " + std::to_string(version) + " (" +
                  std::string(step.about) + ") failed: " + why);
    };
    if (auto s = db.begin(); !s) return failed(s.error());
    Status s = step.apply(db);
    if (s) s = db.set_version(version);
    if (s) s = db.commit();
    if (!s) {
      db.rollback();
      return failed(s.error());
    }
  }
  if (*from < known && !fresh) {
    std::clog << "the database's schema is now at version " << known << " (it was at " << *from << ")"
              << std::endl;
  }
  return *from;
}

}  // namespace tamber::service
