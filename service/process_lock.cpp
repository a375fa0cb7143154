/*
 * Takes an exclusive, non-blocking flock on the database path plus .lock and keeps the descriptor
 * inside a ProcessLock. The lock lasts until the destructor closes that descriptor.
 */
#include "service/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamber::service {

Result<std::unique_ptr<ProcessLock>> ProcessLock::acquire(const std::string& database_path) {
  std::string path = database_path + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    // EWOULDBLOCK means another process holds the lock; any other errno is reported as it stands.
    if (error == EWOULDBLOCK) {
      return fail("database " + database_path +
                  " is in use by another tamber-service; run one process per SQLite file, "
                  "or share a PostgreSQL database between several");
    }
    return fail("cannot lock " + path + ": " + std::strerror(error));
  }
  return std::unique_ptr<ProcessLock>(new ProcessLock(fd));
}

ProcessLock::~ProcessLock() { ::close(fd_); }

}  // namespace tamber::service
