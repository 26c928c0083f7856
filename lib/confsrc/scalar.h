#pragma once

#include <optional>
#include <string_view>

#include "confsrc/config.h"

namespace confsrc {

// The prefix of the YAML core schema's tags, as a resolved tag ("!!int" resolves to
// "tag:yaml.org,2002:int").
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// TypeScalar types one YAML scalar from its text (escapes already resolved), its resolved tag
// (empty when none was written) and whether it was written plain (not quoted, not a block):
// a core-schema tag decides first, then quoted and block scalars are text, then a plain scalar
// is null, a boolean, an infinity or NaN, a timestamp, a signed or unsigned integer, a
// floating-point number or, failing all of these, text. Returns nullopt when the text does not
// fit its tag ("!!int abc", "!!bool yes"). A value of text is a view of the given text, but for
// the bytes that "!!binary" decodes, which are held in the arena.
std::optional<Value> TypeScalar(std::string_view text, std::string_view tag, bool plain,
                                Arena& arena);

// ParseTimestamp reads a real calendar date "YYYY-M-D", alone, or followed by "T" or "t" and
// "h:m:s", an optional fraction and a zone ("Z" or "+hh:mm"), or followed by one space and
// "h:m:s" with an optional fraction and no zone. Returns nullopt for anything else.
std::optional<Timestamp> ParseTimestamp(std::string_view text);

}  // namespace confsrc
