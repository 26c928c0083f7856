#pragma once

#include <fmt/format.h>

#include <string_view>

namespace appkit {

// LogLine writes one line to standard error through the process-wide logger:
// "2024/05/01 13:45:07 message" (local date and time, one space, the message, a line feed).
// The line is written whole with one write under the logger's lock, so lines from different
// threads never interleave. The logger is usable from the first moment of static
// initialisation and is never torn down; logging never throws and never prints text of its own.
void LogLine(std::string_view message);

// Log joins its parts with single spaces (each part as fmt formats it) and logs the result:
// Log("listen tcp", ":3002:", "bind: address already in use").
template <typename... Parts>
void Log(const Parts&... parts) {
  fmt::memory_buffer message;
  std::string_view separator;
  ((fmt::format_to(std::back_inserter(message), "{}{}", separator, parts), separator = " "), ...);
  LogLine(std::string_view(message.data(), message.size()));
}

}  // namespace appkit
