#pragma once

#include <string>
#include <vector>

namespace testsupport {

// ProgramRun is how one run of a program ended: its exit status (-1 when a signal ended it) and
// everything it wrote on standard output and standard error.
struct ProgramRun {
  int Status = -1;
  std::string Stdout;
  std::string Stderr;
};

// RunProgram runs the program at path with the arguments, each passed as it is, in the working
// directory, with standard input on /dev/null and the test's own environment, and waits for it
// to end. Throws std::runtime_error when the program cannot be started.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& workingDirectory);

}  // namespace testsupport
