#pragma once

#include <string_view>

namespace testsupport {

// The local date and time, then a space, that begin every log line ("2027/01/03 23:06:41 "), as
// a regular expression for GoogleTest's MatchesRegex and ContainsRegex: a line's pattern is
// std::string(kLogLinePrefix) + the message's.
inline constexpr std::string_view kLogLinePrefix =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

}  // namespace testsupport
