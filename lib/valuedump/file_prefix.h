#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace valuedump {

// readPrefix reads from the open file descriptor fd until end of file or until limit bytes have
// been read, whichever comes first, retrying after EINTR. Returns the bytes read, or nullopt
// when a read fails. Bounding the read keeps a huge or endless file from being read whole.
std::optional<std::string> readPrefix(int fd, std::size_t limit);

}  // namespace valuedump
