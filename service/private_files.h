#pragma once

#include <string>

#include "common/result.h"

namespace tamber::service {

// The database holds every member's card and the hashes of their tokens:
// no other local user may read it, whatever the umask. Creates the folder
// of `database_path` as 0700 when it is missing (a folder that exists is the
// operator's to set), then makes the database file (created empty when
// missing), its -wal and -shm files and its lock file 0600. The engine
// creates its -wal and -shm files later with the database file's mode.
Status make_database_private(const std::string& database_path);

}  // namespace tamber::service
