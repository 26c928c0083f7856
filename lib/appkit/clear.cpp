#include "appkit/clear.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace appkit {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// findCommand returns the first executable file named name in the PATH entries, or nothing when
// there is none. The match may be relative; the caller decides whether to run it.
std::optional<std::string> findCommand(std::string_view searchPath, std::string_view name) {
  if (searchPath.empty()) return std::nullopt;
  for (;;) {
    const size_t colon = searchPath.find(':');
    const std::string_view entry = searchPath.substr(0, colon);
    std::string candidate(entry.empty() ? "." : entry);
    candidate.append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(colon + 1);
  }
}

}  // namespace

void Clear() {
  const char* searchPath = std::getenv("PATH");
  const std::optional<std::string> command = findCommand(searchPath ? searchPath : "", "clear");
  // A command found through a relative or empty entry depends on the working directory, where
  // anyone may have planted a "clear"; such a match is never run.
  if (!command || command->front() != '/') return;

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "clear";
  char* const argv[] = {arg0, nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, command->c_str(), &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace appkit
