// Feeds arbitrary bytes, as a configuration file, to the check that gateway-check makes: the
// model's builders with every error gathered, and the warnings, which read the file's text again
// at the places the tree gives. Every problem must name a place inside the file (or none, for a
// missing section) and say something.
#include "config/check.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<confsrc::FoldedAway> foldedAway;
  auto tree = confsrc::ReadYaml(text, "fuzz.yaml", &foldedAway);
  if (std::holds_alternative<confsrc::Error>(tree)) return 0;
  const std::uint32_t lines = lineCount(text);
  config::Check(text, std::get<confsrc::SettingsTree>(tree), foldedAway,
                [lines](const config::Problem& problem) {
                  require(!problem.Text.empty());
                  require(problem.At.Line <= lines);
                  require((problem.At.Line == 0) == (problem.At.Column == 0));
                });
  return 0;
}
