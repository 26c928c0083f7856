#pragma once

#include <string_view>

namespace appkit {

// IsValidHost reports whether host holds only bytes that a host name, an IP address (bracketed
// IPv6 included, with a percent-encoded zone) or a port may hold: letters, digits and
// "-._~!$&'()*+,;=:[]%". The empty text is valid; spaces, control bytes, "/", "?", "#", "@", "<",
// '"' and bytes above 0x7F are not.
bool IsValidHost(std::string_view host);

}  // namespace appkit
