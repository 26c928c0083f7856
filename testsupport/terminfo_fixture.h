#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.h"
#include "valuedump/terminfo.h"

namespace testsupport {

// CompiledEntry returns the bytes of a compiled terminfo entry: the header, the names (and their
// NUL), booleanCount true flags, the padding byte when needed, the numbers in the width the magic
// number implies, and one string capability with its table.
std::string CompiledEntry(std::uint16_t magic, std::string_view names, int booleanCount,
                          const std::vector<std::int32_t>& numbers);

// EntryWithMaxColors returns an entry in the given format whose max_colors is maxColors, with
// every other number absent.
std::string EntryWithMaxColors(std::uint16_t magic, std::int32_t maxColors);

// MapEnv returns an environment lookup over vars; variables not in it are unset.
valuedump::EnvLookup MapEnv(std::map<std::string, std::string> vars);

// FixtureDir is a test directory whose path stands as "$T" in the texts of a fixture table.
class FixtureDir : public TempDir {
 public:
  // Expand replaces every "$T" in text with the directory's path.
  std::string Expand(std::string_view text) const;
};

}  // namespace testsupport
