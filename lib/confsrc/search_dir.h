#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace confsrc {

// Environment returns the value of an environment variable, or nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// ProcessEnvironment reads the process's own environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// SearchDirectoryPath turns the text of a search directory into an absolute, clean path: a
// leading "$HOME" (alone or before "/") becomes the value of HOME, then every $NAME and ${NAME}
// becomes the variable's value (empty when unset; NAME is letters, digits and underscores, and a
// "$" that starts no such reference stays), and a path that does not begin with "/" is joined to
// workingDirectory before CleanFilePath. Returns the empty text for a relative path when
// workingDirectory is empty (unknown): no absolute directory can stand for it.
std::string SearchDirectoryPath(std::string_view text, const Environment& environment,
                                std::string_view workingDirectory);

// CleanFilePath drops "." components, resolves ".." components lexically (".." above the root of an
// absolute path is dropped) and removes doubled and trailing slashes; an empty result is ".".
std::string CleanFilePath(std::string_view path);

}  // namespace confsrc
