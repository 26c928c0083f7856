#pragma once

#include <cstddef>
#include <string_view>

namespace appkit {

// kSniffLength is the number of leading bytes that SniffContentType looks at.
inline constexpr std::size_t kSniffLength = 1445;

// SniffContentType returns the Content-Type of a body of unknown type, found from its first
// kSniffLength bytes by the WHATWG MIME Sniffing rules for an unknown type (scriptable types
// allowed): HTML and XML after leading white space, PDF, PostScript, byte order marks, then the
// image, audio and video, and archive signatures. Text types carry a charset:
// "text/plain; charset=utf-8" for a body without binary bytes ("localhost:3001/ OK\n"),
// "text/html; charset=utf-8", "text/plain; charset=utf-16le"; a body with binary bytes and no
// known signature is "application/octet-stream". It cannot fail.
std::string_view SniffContentType(std::string_view body);

}  // namespace appkit
