#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "confsrc/config.h"

namespace confsrc {

// kMaxFileSize is the most a configuration file may hold, in bytes (256 MiB): enough for any
// real routing table, and a bound on what a file that never ends (a link to /dev/zero, a FIFO
// whose writer goes on) can make the process hold.
inline constexpr std::size_t kMaxFileSize = std::size_t{256} << 20;

// ReadWholeFile returns the whole content of the file at path, or the error: the operating
// system's error for opening or reading it ("open PATH: No such file or directory"),
// "read PATH: larger than the limit of 256 MiB" for a file, or a stream that goes on, past
// kMaxFileSize bytes, and "read PATH: Cannot allocate memory" when the content does not fit in
// memory.
std::variant<std::string, Error> ReadWholeFile(const std::string& path);

}  // namespace confsrc
