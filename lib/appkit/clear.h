#pragma once

namespace appkit {

// Clear clears the terminal by running the external command "clear" and waiting for it to end.
// The command is the first executable file named "clear" in a PATH entry (an empty entry is the
// current directory; an empty or unset PATH finds nothing). When that first match is not an
// absolute path, because its entry was relative or empty, nothing is run. The child gets no
// arguments, our environment, working directory and standard output; it reads from /dev/null and
// its standard error goes to /dev/null. Reports nothing: a missing command, a failed start and a
// non-zero exit status are all ignored.
void Clear();

}  // namespace appkit
