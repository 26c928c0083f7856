#include "valuedump/terminfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "valuedump/file_prefix.h"

namespace valuedump {
namespace {

// The error of a lookup that found no entry.
constexpr std::string_view kNotFound = "database directory not found";
constexpr std::size_t kHeaderSize = 12;
// Position of max_colors among the numeric capabilities of a compiled entry.
constexpr std::size_t kMaxColorsIndex = 13;

// Reads the little-endian signed integer of width 2 or 4 bytes at offset; the caller has checked
// that it lies inside bytes.
std::int32_t readLittleEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  if (width == 2) return static_cast<std::int16_t>(value);
  return static_cast<std::int32_t>(value);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Reads the file at path, or returns nullopt when it cannot be opened or read or is no regular
// file. O_NONBLOCK keeps a FIFO planted in a search directory from blocking the open. One byte
// beyond the size limit is read so that the decoder sees an oversized file as such.
std::optional<std::string> readEntryFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    bytes = readPrefix(fd, kMaxTerminfoEntrySize + 1);
  }
  ::close(fd);
  return bytes;
}

// The directories to search, in order, for the given home directory.
std::vector<std::string> searchDirs(const EnvLookup& env, std::string_view home,
                                    std::span<const std::string_view> systemDirs) {
  std::vector<std::string> dirs;
  if (std::string dir = env("TERMINFO"); !dir.empty()) dirs.push_back(std::move(dir));
  dirs.push_back(joinPath(home, ".terminfo"));
  const std::string listed = env("TERMINFO_DIRS");
  for (std::size_t start = 0; start <= listed.size();) {
    std::size_t end = listed.find(':', start);
    if (end == std::string::npos) end = listed.size();
    // An empty entry names no directory.
    if (end > start) dirs.push_back(listed.substr(start, end - start));
    start = end + 1;
  }
  dirs.insert(dirs.end(), systemDirs.begin(), systemDirs.end());
  return dirs;
}

}  // namespace

std::optional<TerminfoError> DecodeMaxColors(std::string_view entry,
                                             std::optional<int>& maxColors) {
  maxColors.reset();
  if (entry.size() > kMaxTerminfoEntrySize) return TerminfoError{"entry larger than 4095 bytes"};
  if (entry.size() < kHeaderSize) return TerminfoError{"entry shorter than its header"};
  std::size_t numberWidth = 0;
  switch (readLittleEndian(entry, 0, 2)) {
    case kLegacyMagic:
      numberWidth = 2;
      break;
    case kExtendedNumbersMagic:
      numberWidth = 4;
      break;
    default:
      return TerminfoError{"bad magic number"};
  }
  // Names size, boolean count, number count, string count and string table size.
  std::size_t sizes[5];
  for (std::size_t i = 0; i < 5; ++i) {
    const std::int32_t size = readLittleEndian(entry, 2 + 2 * i, 2);
    if (size < 0) return TerminfoError{"negative section size in header"};
    sizes[i] = static_cast<std::size_t>(size);
  }
  const auto [namesSize, booleanCount, numberCount, stringCount, tableSize] = sizes;
  // The numbers start on an even offset: a padding byte follows an odd names-and-booleans run.
  std::size_t numbersOffset = kHeaderSize + namesSize + booleanCount;
  numbersOffset += numbersOffset % 2;
  const std::size_t end = numbersOffset + numberCount * numberWidth + stringCount * 2 + tableSize;
  if (end > entry.size()) return TerminfoError{"entry truncated: sections run past its end"};
  if (numberCount > kMaxColorsIndex) {
    const std::int32_t value =
        readLittleEndian(entry, numbersOffset + kMaxColorsIndex * numberWidth, numberWidth);
    // Negative values mark a capability as absent or cancelled.
    if (value >= 0) maxColors = value;
  }
  return std::nullopt;
}

std::optional<TerminfoError> LookupTerminfo(std::string_view term, const EnvLookup& env,
                                            std::span<const std::string_view> systemDirs,
                                            TerminfoEntry& entry) {
  if (term.empty()) return TerminfoError{"empty terminal name"};
  const std::string home = env("HOME");
  if (home.empty()) return TerminfoError{"home directory not found: HOME is not set"};
  // A name that is a path, or names a directory, would reach files outside the database (the
  // name "../../etc/passwd"): it has no entry.
  if (term.find('/') != std::string_view::npos || term == "." || term == "..") {
    return TerminfoError{std::string(kNotFound)};
  }
  constexpr char kHexDigits[] = "0123456789abcdef";
  const auto firstByte = static_cast<unsigned char>(term.front());
  const std::string subdirs[] = {std::string(1, term.front()),
                                 {kHexDigits[firstByte >> 4], kHexDigits[firstByte & 0xf]}};
  for (const std::string& dir : searchDirs(env, home, systemDirs)) {
    for (const std::string& subdir : subdirs) {
      std::string path = joinPath(joinPath(dir, subdir), term);
      const std::optional<std::string> bytes = readEntryFile(path);
      if (!bytes) continue;
      std::optional<int> maxColors;
      if (auto error = DecodeMaxColors(*bytes, maxColors)) {
        return TerminfoError{path + ": " + error->Message};
      }
      entry = TerminfoEntry{std::move(path), maxColors};
      return std::nullopt;
    }
  }
  return TerminfoError{std::string(kNotFound)};
}

}  // namespace valuedump
