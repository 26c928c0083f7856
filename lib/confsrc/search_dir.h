#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// kSupportedExtensions are the configuration types, which are also the extensions that the file
// look-up tries, in the order it tries them.
inline constexpr std::array<std::string_view, 12> kSupportedExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// CandidateFiles lists the files that the file look-up can choose from, in the order it tries
// them: in each directory, the name joined with each supported extension, then the bare name when
// typed (a configuration type is set). Only those that exist and are not directories are listed
// (links are followed; a path whose status cannot be read counts as absent), so the first is the
// file that the look-up chooses and any others are never read. At most the first most are listed
// (the look-up itself asks for one, and looks no further). Returns an empty list when no
// candidate exists.
std::vector<std::string> CandidateFiles(std::span<const std::string> directories,
                                        std::string_view name, bool typed,
                                        std::size_t most = SIZE_MAX);

}  // namespace confsrc
