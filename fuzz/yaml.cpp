// Feeds arbitrary bytes, as a configuration file, to the YAML reading of the configuration source
// (tree building, anchors and merge keys, typing), then lists and walks what it read the way the
// routing model does. A refused file must be reported as "While parsing config: fuzz.yaml:LINE:
// COLUMN: DESCRIPTION", with a position that counts from 1 and a line inside the file.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "confsrc/config.h"
#include "confsrc/yaml_reader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// takeNumber reads the decimal number that text starts with, and the ":" after it.
long takeNumber(std::string_view& text) {
  long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  require(error == std::errc() && end < text.data() + text.size() && *end == ':');
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return number;
}

// lineCount counts the lines of text as YAML does: "\n", "\r\n" and a "\r" alone end a line.
long lineCount(std::string_view text) {
  long lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++lines;
    }
  }
  return lines;
}

void checkError(std::string_view message, std::string_view text) {
  constexpr std::string_view kPrefix = "While parsing config: fuzz.yaml:";
  require(message.starts_with(kPrefix));
  message.remove_prefix(kPrefix.size());
  const long line = takeNumber(message);
  const long column = takeNumber(message);
  require(line >= 1 && column >= 1);
  require(line <= lineCount(text));
  require(message.size() > 1 && message.starts_with(' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = confsrc::ReadYaml(text, "fuzz.yaml");
  if (const auto* error = std::get_if<confsrc::Error>(&tree)) {
    checkError(error->Message, text);
    return 0;
  }
  const auto& map = std::get<std::shared_ptr<const confsrc::SettingsMap>>(tree);
  const confsrc::Loader loader(map);
  loader.Settings();
  for (const auto& [key, value] : *map) {
    if (const auto section = loader.Section(key)) section->Settings();
  }
  return 0;
}
