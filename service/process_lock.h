#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace tamber::service {

// Held for the life of the process: a second service on the same SQLite file
// would keep its own memory of sessions and rooms and serve stale rooms, so
// it is refused at start instead. The lock is a file beside the database and
// goes with the process, however it ends.
class ProcessLock {
 public:
  static Result<std::unique_ptr<ProcessLock>> acquire(const std::string& database_path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  explicit ProcessLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tamber::service
