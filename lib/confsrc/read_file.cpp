#include "confsrc/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace confsrc {
namespace {

Error systemError(const char* operation, const std::string& path, int error) {
  return Error{std::string(operation) + " " + path + ": " + std::strerror(error)};
}

}  // namespace

std::variant<std::string, Error> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string content;
  // Reserving the size up front spares a big file the copies of a growing string; the reads
  // below still go on to the end, whatever the size turns out to be.
  struct stat status;
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    content.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return systemError("read", path, error);
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return content;
}

}  // namespace confsrc
