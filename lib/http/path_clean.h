#pragma once

#include <string>
#include <string_view>

namespace appkit {

// CleanPath writes the lexically cleaned form of a decoded URL path to out (its capacity is
// reused, so a warm buffer costs no allocation):
//   - an empty path becomes "/", and a path without a leading "/" gets one;
//   - runs of slashes become one, "." segments are dropped, each ".." drops itself and the segment
//     before it, and ".." segments that would climb above the root are dropped;
//   - a trailing slash survives, unless the result is "/" itself.
// CleanPath("/test2/../test1") is "/test1", CleanPath("//a/./b/") is "/a/b/". It cannot fail.
void CleanPath(std::string_view path, std::string& out);

}  // namespace appkit
