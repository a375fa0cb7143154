#include "service/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "service/options.h"
#include "service/postgres_connection.h"

namespace tamber::service {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Result<Db> open_existing(const std::string& path) {
  sqlite3* raw = nullptr;
  // Never SQLITE_OPEN_CREATE: a mistyped path is an error, not a new database.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // The service's writes are short; wait them out rather than fail.
  sqlite3_busy_timeout(raw, 10000);
  return db;
}

// The first column of the first row as text, or the engine's complaint.
Result<std::string> first_value(sqlite3* db, const char* sql, const std::string& bound = {}) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, sqlite3_finalize);
  if (!bound.empty()) {
    sqlite3_bind_text(raw, 1, bound.data(), static_cast<int>(bound.size()), SQLITE_TRANSIENT);
  }
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  auto* text = sqlite3_column_text(raw, 0);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

Status sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) return fail("cannot write " + path + " to disk: " + std::strerror(error));
  return ok();
}

Result<BackupSummary> copy_and_check(const std::string& db_path, const std::string& partial) {
  {
    auto source = open_existing(db_path);
    if (!source) return fail(source.error());
    auto done = first_value(source->get(), "VACUUM INTO ?1", partial);
    if (!done) return fail("copying " + db_path + " failed: " + done.error());
  }
  auto copy = open_existing(partial);
  if (!copy) return fail(copy.error());
  auto check = first_value(copy->get(), "PRAGMA integrity_check");
  if (!check) return fail(check.error());
  if (*check != "ok") return fail("the copy failed its integrity check: " + *check);
  BackupSummary summary;
  auto version = first_value(copy->get(), "PRAGMA user_version");
  if (!version) return fail(version.error());
  summary.schema_version = std::stoi(*version);
  // A database no service has opened yet has no tables: nothing to count.
  auto rooms = first_value(copy->get(),
                           "SELECT CASE WHEN EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'rooms') "
                           "THEN (SELECT count(*) FROM rooms) ELSE 0 END");
  if (!rooms) return fail(rooms.error());
  summary.rooms = std::stoll(*rooms);
  return summary;
}

}  // namespace

Status name_without_replacing(const std::string& from, const std::string& to) {
  // The check for an existing file above is only for a clear message: a
  // file may appear at the name after it, so the naming itself must refuse.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int error = errno;
  if (error == EEXIST) return fail(to + " exists; a backup never replaces a file");
  // A file system without the flag: a hard link is made only where no name
  // is, and then the other name goes.
  if (error != EINVAL && error != ENOSYS) {
    return fail("cannot name the copy " + to + ": " + std::strerror(error));
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    error = errno;
    if (error == EEXIST) return fail(to + " exists; a backup never replaces a file");
    return fail("cannot name the copy " + to + ": " + std::strerror(error));
  }
  ::unlink(from.c_str());
  return ok();
}

Result<BackupSummary> backup_sqlite(const std::string& db_path, const std::string& destination,
                                    const std::function<void()>& before_naming) {
  if (is_postgres_url(db_path)) {
    return fail("a PostgreSQL database is backed up with pg_dump, not by tamber-service");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db_path, ec)) return fail("no database at " + db_path);
  if (std::filesystem::exists(destination, ec)) {
    return fail(destination + " exists; a backup never replaces a file");
  }
  // Written under another name first, so that the name always means a whole,
  // checked copy; created empty here so that it is the owner's alone from
  // its first byte (VACUUM INTO fills an empty file).
  const std::string partial = destination + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(partial + " exists: an earlier backup was cut short; remove it");
    return fail("cannot create " + partial + ": " + std::strerror(errno));
  }
  ::close(fd);
  auto summary = copy_and_check(db_path, partial);
  Status placed = summary ? sync_path(partial, O_RDONLY) : Status(fail(summary.error()));
  if (placed && before_naming) before_naming();
  if (placed) placed = name_without_replacing(partial, destination);
  if (!placed) {
    std::filesystem::remove(partial, ec);
    return fail(placed.error());
  }
  auto folder = std::filesystem::path(destination).parent_path();
  if (auto s = sync_path(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY); !s) {
    return fail(s.error());
  }
  return *summary;
}

std::string backup_usage_text() {
  return "\n"
         "Usage: tamber-service backup [--db PATH] DESTINATION\n"
         "  Copies the SQLite database (default: the one the service would use) to\n"
         "  DESTINATION, a new file, while the service runs, and checks the copy.\n"
         "  A PostgreSQL database is backed up with pg_dump instead.\n";
}

int run_backup(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string db_path, destination;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" && i + 1 < args.size()) {
      db_path = args[++i];
    } else if (args[i] == "--help") {
      out << backup_usage_text();
      return 0;
    } else if (destination.empty() && !args[i].starts_with("-")) {
      destination = args[i];
    } else {
      err << "tamber-service backup: unexpected argument " << args[i] << '\n' << backup_usage_text();
      return 2;
    }
  }
  if (destination.empty()) {
    err << "tamber-service backup: name the file to write\n" << backup_usage_text();
    return 2;
  }
  if (db_path.empty()) {
    auto path = default_db_path();
    if (!path) {
      err << "tamber-service backup: " << path.error() << '\n';
      return 1;
    }
    db_path = *path;
  }
  auto summary = backup_sqlite(db_path, destination);
  if (!summary) {
    err << "tamber-service backup: " << summary.error() << '\n';
    return 1;
  }
  out << "backed up " << summary->rooms << " rooms (schema version " << summary->schema_version
      << ") to " << destination << std::endl;
  return 0;
}

}  // namespace tamber::service
