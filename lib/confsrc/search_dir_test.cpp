#include "confsrc/search_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "testsupport/temp_dir.h"

namespace confsrc {
namespace {

TEST(SearchDirectoryPathTest, ExpandsVariablesAndCleans) {
  const std::map<std::string, std::string> variables = {
      {"HOME", "/home/ann"}, {"APP", "gw"}, {"DIR", "/srv/x/"}, {"ODD", "$APP"}};
  const Environment environment = [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"./assets/config", "/work/dir/assets/config"},
      {"assets//config/", "/work/dir/assets/config"},
      {"$HOME", "/home/ann"},
      {"$HOME/.gw", "/home/ann/.gw"},
      {"$HOMEDIR/x", "/x"},
      {"${HOME}/etc/$APP", "/home/ann/etc/gw"},
      {"$DIR/../conf", "/srv/conf"},
      {"/a/$UNSET/b", "/a/b"},
      {"$UNSET", "/work/dir"},
      {"/opt/${APP}_$APP", "/opt/gw_gw"},
      {"/cost/$5", "/cost"},
      {"/price$", "/price$"},
      {"/a/$-b", "/a/$-b"},
      {"/a/${open", "/a/${open"},
      {"$ODD", "/work/dir/$APP"},
      {"../../../..", "/"},
      {"/a/./b/../../c/.", "/c"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SearchDirectoryPath(c.text, environment, "/work/dir"), c.want);
  }
  // Without a known working directory only an absolute path names a directory.
  EXPECT_EQ(SearchDirectoryPath("./assets/config", environment, ""), "");
  EXPECT_EQ(SearchDirectoryPath("$HOME/app", environment, ""), "/home/ann/app");
}

TEST(CleanFilePathTest, ResolvesDotsLexically) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", "."},    {"a/../..", ".."},   {"../a/./b/", "../a/b"}, {"//x//y//", "/x/y"},
      {"/..", "/"}, {"a/b/../c", "a/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanFilePath(c.path), c.want);
  }
}

// Every candidate that exists and is not a directory, in the order of the look-up: directory by
// directory, each extension in its order, then the bare name when a type is set.
TEST(CandidateFilesTest, ListsWhatExistsInTheLookupOrder) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::string configName;
    std::vector<std::string> files;  // below the directories a and b; "/" ends a directory,
                                     // "->" makes a link
    bool typed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the extensions in their order, then the bare name",
       "config",
       {"a/config.ini", "a/config", "a/config.yml", "a/config.tfvars", "a/config.json",
        "a/config.yaml"},
       true,
       {"a/config.json", "a/config.yaml", "a/config.yml", "a/config.tfvars", "a/config.ini",
        "a/config"}},
      {"the bare name only with a type",
       "config",
       {"a/config", "a/config.env"},
       false,
       {"a/config.env"}},
      {"directories are passed over",
       "config",
       {"a/config.json/", "a/config.yaml", "a/config/"},
       true,
       {"a/config.yaml"}},
      {"links are followed, a dangling one is absent",
       "config",
       {"a/config.json->gone", "a/config.toml->real.txt", "a/real.txt"},
       true,
       {"a/config.toml"}},
      {"other names are not candidates",
       "config",
       {"a/Config.yaml", "a/config.YAML", "a/config.yaml.bak", "a/configyaml"},
       true,
       {}},
      {"the directories in the order given",
       "config",
       {"b/config.json", "a/config.yml"},
       true,
       {"a/config.yml", "b/config.json"}},
      {"the name given", "app", {"a/config.yaml", "a/app.prop", "a/app"}, false, {"a/app.prop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir temp;
    const fs::path root = temp.Path();
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    for (const std::string& file : c.files) {
      if (file.ends_with("/")) {
        fs::create_directory(root / file);
      } else if (const auto arrow = file.find("->"); arrow != std::string::npos) {
        fs::create_symlink(file.substr(arrow + 2), root / file.substr(0, arrow));
      } else {
        temp.WriteFile(file, "");
      }
    }
    std::vector<std::string> want;
    for (const std::string& file : c.want) want.push_back((root / file).string());
    const std::vector<std::string> directories = {(root / "a").string(), (root / "b").string()};
    EXPECT_EQ(CandidateFiles(directories, c.configName, c.typed), want);
  }
}

}  // namespace
}  // namespace confsrc
