// Feeds arbitrary bytes, as a configuration file, to the YAML reading of the configuration source
// (tree building, anchors and merge keys, typing), then lists and walks what it read the way the
// routing model does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "confsrc/config.h"
#include "confsrc/yaml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = confsrc::ReadYaml(text, "fuzz.yaml");
  const auto* map = std::get_if<std::shared_ptr<const confsrc::SettingsMap>>(&tree);
  if (map == nullptr) return 0;
  const confsrc::Loader loader(*map);
  loader.Settings();
  for (const auto& [key, value] : **map) {
    if (const auto section = loader.Section(key)) section->Settings();
  }
  return 0;
}
