// Feeds arbitrary bytes, as a configuration file, to the YAML reading of the configuration source
// (tree building, anchors and merge keys, typing), then lists and walks what it read the way the
// routing model does. A refused file must be reported with its file, a position that counts from
// 1 on a line inside the file and a description, and with the text "While parsing config:
// fuzz.yaml:LINE:COLUMN: DESCRIPTION" made of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "confsrc/config.h"
#include "confsrc/yaml_reader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// lineCount counts the lines of text as YAML does: "\n", "\r\n" and a "\r" alone end a line.
std::uint32_t lineCount(std::string_view text) {
  std::uint32_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++lines;
    }
  }
  return lines;
}

// checkError requires the error's place inside the file, and its text made of its fields.
void checkError(const confsrc::Error& error, std::string_view text) {
  require(error.File == "fuzz.yaml");
  require(error.At.Line >= 1 && error.At.Column >= 1);
  require(error.At.Line <= lineCount(text));
  require(!error.Description.empty());
  require(error.Message == "While parsing config: fuzz.yaml:" + std::to_string(error.At.Line) +
                               ":" + std::to_string(error.At.Column) + ": " + error.Description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = confsrc::ReadYaml(text, "fuzz.yaml");
  if (const auto* error = std::get_if<confsrc::Error>(&tree)) {
    checkError(*error, text);
    return 0;
  }
  const auto& map = std::get<confsrc::SettingsTree>(tree);
  const confsrc::Loader loader(map);
  loader.Settings();
  for (const auto& [key, value] : map) {
    if (const auto section = loader.Section(key)) section->Settings();
  }
  return 0;
}
