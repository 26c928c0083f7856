/*
 * Runs a program to its end and returns its exit status and output. The child sends both streams
 * to files in a temporary directory and then execs the program. The parent reads the files only
 * after the wait, so the program's own output is complete.
 */
#include "testsupport/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory) {
  // Files rather than pipes catch the output, so that neither stream can fill and stall the
  // program while the other is read.
  const TempDir outputs;
  const std::string out = outputs.Path() + "/stdout";
  const std::string err = outputs.Path() + "/stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  // execv takes pointers to non-const char; they lead into the caller's strings, which have to
  // outlive the call.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || outFd < 0 || errFd < 0 || ::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 ||
        ::dup2(errFd, 2) < 0 || ::chdir(workingDirectory.c_str()) != 0) {
      ::_exit(127);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ProgramRun run;
  // An exit with 3 gives 3, death by a signal gives -1. A failed open, chdir or exec in the child
  // also arrives here, as status 127.
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Stdout = readAll(out);
  run.Stderr = readAll(err);
  return run;
}

}  // namespace testsupport
