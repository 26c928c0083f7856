#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "confsrc/config.h"
#include "confsrc/yaml_reader.h"

namespace config {

// Check builds the model of a configuration file with the gateway's own builders and reports
// every error they find (each entry at fault is left out of the model it returns), then every
// warning: what the gateway would read otherwise than its author most likely meant, though it
// would start with it. tree is what ReadYaml read from text, and foldedAway the keys it left out.
// The warnings, each at the place it names:
//   - a key that nothing reads, with the nearest known key at that place when one is close
//     ("servce": did you mean "service"?), and a section that a top-level key with dots such as
//     "http.routers" takes the place of;
//   - a router, entry point or certificate provider name holding "." (the source reads it as a
//     name holding a nested key; a service name holding "." is an error of the builders);
//   - a key left out because it folds to the same lower-case text as an earlier key of its
//     mapping, which is the one read;
//   - a router whose service or entry point names none that is defined;
//   - a rule, or a service value that is not a whole URL, written plain and followed by " #" on
//     its line, which began a comment;
//   - a required section that is present but defines nothing.
// A file that holds nothing but blanks and comments is one error, "the file is empty", rather
// than one for each section it lacks.
Config Check(std::string_view text, const confsrc::SettingsTree& tree,
             const std::vector<confsrc::FoldedAway>& foldedAway, const Reporter& report);

}  // namespace config
