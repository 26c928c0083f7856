#pragma once

#include <string_view>

namespace appkit {

// LogLine writes one line to standard error through the process-wide logger:
// "2024/05/01 13:45:07 message" (local date and time, one space, the message, a line feed).
// The line is written whole with one write under the logger's lock, so lines from different
// threads never interleave. The logger is usable from the first moment of static
// initialisation and is never torn down; logging never throws and never prints text of its own.
// A line that cannot be written (standard error a pipe whose reader has gone) is lost, and only
// that line: the write raises no SIGPIPE, so the process goes on.
void LogLine(std::string_view message);

}  // namespace appkit
