#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace valuedump {

// EnvLookup returns the value of the named environment variable, or the empty text when it is
// unset. The colour decision and the terminfo reader see the environment only through it, so
// tests hand them an environment of their own.
using EnvLookup = std::function<std::string(std::string_view name)>;

// kSystemTerminfoDirs are the directories searched after those the environment names.
inline constexpr std::array<std::string_view, 3> kSystemTerminfoDirs = {
    "/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};

// The magic numbers that open a compiled entry: 16-bit numbers, and 32-bit numbers.
inline constexpr std::uint16_t kLegacyMagic = 0432;
inline constexpr std::uint16_t kExtendedNumbersMagic = 01036;

// kMaxTerminfoEntrySize is the largest compiled entry the reader accepts, in bytes.
inline constexpr std::size_t kMaxTerminfoEntrySize = 4095;

// TerminfoError is the error value of a failed lookup or decoding; Message is its text.
struct TerminfoError {
  std::string Message;
};

// TerminfoEntry is what the reader takes from a compiled entry: the file it was read from and
// its max_colors capability, absent when the entry does not have it (absent or cancelled).
struct TerminfoEntry {
  std::string Path;
  std::optional<int> MaxColors;
};

// DecodeMaxColors decodes a compiled terminfo entry in either number format and stores its
// max_colors in maxColors (nullopt when the entry has none). Returns the decoding error when the
// bytes are not a well-formed entry: larger than kMaxTerminfoEntrySize, shorter than its header, a
// wrong magic number, a negative section size, or sections that run past the end. Never reads
// outside entry.
std::optional<TerminfoError> DecodeMaxColors(std::string_view entry, std::optional<int>& maxColors);

// LookupTerminfo finds and decodes the compiled entry for the terminal term. It searches, in
// order: the directory named by TERMINFO, ".terminfo" in the home directory (HOME), each entry of
// TERMINFO_DIRS split at ":", then each of systemDirs (an empty variable or entry names no
// directory); in each it tries the file term in the subdirectory named by term's first character,
// then in the one named by that byte's value in two lower-case hexadecimal digits. A file that
// cannot be opened or read, or is no regular file, counts as missing. On success stores the
// file's path and max_colors in entry. Returns "database directory not found" when no directory
// holds a readable file, the first readable file's decoding error (which ends the search), or,
// before anything is searched, an error when HOME is unset or empty or term is empty. A term
// that holds "/" or is "." or ".." has no entry: it fails as "database directory not found"
// without opening anything.
//
//   TerminfoEntry entry;
//   if (auto error = LookupTerminfo("xterm-256color", env, kSystemTerminfoDirs, entry)) ...
std::optional<TerminfoError> LookupTerminfo(std::string_view term, const EnvLookup& env,
                                            std::span<const std::string_view> systemDirs,
                                            TerminfoEntry& entry);

}  // namespace valuedump
