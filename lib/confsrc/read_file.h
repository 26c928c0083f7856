#pragma once

#include <string>
#include <variant>

#include "confsrc/config.h"

namespace confsrc {

// ReadWholeFile returns the whole content of the file at path, or the operating system's error
// for opening or reading it ("open PATH: No such file or directory").
std::variant<std::string, Error> ReadWholeFile(const std::string& path);

}  // namespace confsrc
