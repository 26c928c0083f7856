#pragma once

#include <string>

namespace tools {

// ConfigSchema returns a JSON Schema (draft 2020-12) of the gateway's configuration file, as
// JSON text ending in a line break, made from the keys that the checker walks (config/keys.h):
// every known key with the type of its value and a description for editors, in the documented
// spelling and, by pattern, in any other letter case; the required sections and the required
// keys of a certificate provider; and the names that must not contain ".". Keys that nothing
// reads are allowed, as the gateway ignores them.
std::string ConfigSchema();

}  // namespace tools
