#pragma once

#include <string>
#include <string_view>

namespace tools {

// AppendJsonText appends text to out as a JSON string: in double quotes, with the quote, the
// backslash and control characters escaped, and each byte that is not UTF-8 as U+FFFD (JSON
// holds only Unicode text).
void AppendJsonText(std::string& out, std::string_view text);

}  // namespace tools
