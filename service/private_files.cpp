/*
 * Restricts the database's folder and files to the running user. make_database_private creates a
 * missing parent folder as 0700, then passes the database file (created when absent) and its -wal,
 * -shm and .lock siblings through make_private. make_private opens each file without following
 * links and sets 0600 through the open descriptor. The first failure is returned, and the files
 * after it are left as they were.
 */
#include "service/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tamber::service {
namespace {

// Opens without following a link, so a link planted in the folder cannot
// point the change of mode at another file.
Status make_private(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return ok();
    return fail("cannot open " + path + ": " + std::strerror(errno));
  }
  int rc = ::fchmod(fd, 0600);
  // Saved before close, so the message reports the error that fchmod set.
  int error = errno;
  ::close(fd);
  if (rc != 0) return fail("cannot restrict " + path + ": " + std::strerror(error));
  return ok();
}

}  // namespace

Status make_database_private(const std::string& database_path) {
  auto folder = std::filesystem::path(database_path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    const bool existed = std::filesystem::exists(folder, ec);
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
    if (!existed && ::chmod(folder.c_str(), 0700) != 0) {
      return fail("cannot restrict " + folder.string() + ": " + std::strerror(errno));
    }
  }
  if (auto s = make_private(database_path, true); !s) return s;
  for (const char* suffix : {"-wal", "-shm", ".lock"}) {
    if (auto s = make_private(database_path + suffix, false); !s) return s;
  }
  return ok();
}

}  // namespace tamber::service
