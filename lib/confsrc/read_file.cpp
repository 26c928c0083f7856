#include "confsrc/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace confsrc {
namespace {

Error systemError(const char* operation, const std::string& path, int error) {
  return Error{std::string(operation) + " " + path + ": " + std::strerror(error),
               path,
               {},
               std::strerror(error)};
}

}  // namespace

std::variant<std::string, Error> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  const std::string limit =
      "larger than the limit of " + std::to_string(kMaxFileSize >> 20) + " MiB";
  const Error tooLarge{"read " + path + ": " + limit, path, {}, limit};
  std::string content;
  try {
    // Reserving the size up front, and one byte for the read that finds the end, spares a big
    // file the copies of a growing string; the reads below still go on to the end, whatever the
    // size turns out to be.
    struct stat status;
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
      if (static_cast<std::uintmax_t>(status.st_size) > kMaxFileSize) {
        ::close(fd);
        return tooLarge;
      }
      content.reserve(static_cast<std::size_t>(status.st_size) + 1);
    }
    // Reads go straight into the content's own room, so that no buffer of a read's size stands
    // on the stack, where it would crash a thread with a small one. One byte more than the limit
    // is asked for, so that a file of exactly the limit is read whole and anything longer is
    // known to be too large without reading on.
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    for (;;) {
      const std::size_t held = content.size();
      const std::size_t room = kMaxFileSize + 1 - held;
      if (content.capacity() == held)
        content.reserve(std::max(held + std::min(kChunk, room), 2 * held));
      const std::size_t want = std::min({kChunk, room, content.capacity() - held});
      content.resize(held + want);
      const ssize_t count = ::read(fd, content.data() + held, want);
      const int error = errno;
      content.resize(held + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
      if (count == 0) break;
      if (count < 0) {
        if (error == EINTR) continue;
        ::close(fd);
        return systemError("read", path, error);
      }
      if (static_cast<std::size_t>(count) == room) {
        ::close(fd);
        return tooLarge;
      }
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return systemError("read", path, ENOMEM);
  }
  ::close(fd);
  return content;
}

}  // namespace confsrc
