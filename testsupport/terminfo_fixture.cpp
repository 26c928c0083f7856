#include "testsupport/terminfo_fixture.h"

#include <fstream>

namespace testsupport {
namespace {

void appendLittleEndian(std::string& bytes, std::int64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string CompiledEntry(std::uint16_t magic, std::string_view names, int booleanCount,
                          const std::vector<std::int32_t>& numbers) {
  const std::string stringTable("\033[H\0", 4);
  std::string bytes;
  for (const std::int64_t field :
       {std::int64_t{magic}, static_cast<std::int64_t>(names.size() + 1),
        std::int64_t{booleanCount}, static_cast<std::int64_t>(numbers.size()), std::int64_t{1},
        static_cast<std::int64_t>(stringTable.size())}) {
    appendLittleEndian(bytes, field, 2);
  }
  bytes += names;
  bytes += '\0';
  bytes.append(booleanCount, '\1');
  if (bytes.size() % 2 != 0) bytes += '\0';
  for (const std::int32_t number : numbers) {
    appendLittleEndian(bytes, number, magic == valuedump::kExtendedNumbersMagic ? 4 : 2);
  }
  appendLittleEndian(bytes, 0, 2);
  return bytes + stringTable;
}

std::string EntryWithMaxColors(std::uint16_t magic, std::int32_t maxColors) {
  std::vector<std::int32_t> numbers(15, -1);
  numbers[13] = maxColors;
  return CompiledEntry(magic, "test|fixture terminal", 2, numbers);
}

valuedump::EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto found = vars.find(std::string(name));
    return found != vars.end() ? found->second : std::string();
  };
}

std::string FixtureDir::Expand(std::string_view text) const {
  std::string expanded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "$T") {
      expanded += Path();
      ++i;
    } else {
      expanded += text[i];
    }
  }
  return expanded;
}

}  // namespace testsupport
