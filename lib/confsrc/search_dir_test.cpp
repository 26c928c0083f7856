#include "confsrc/search_dir.h"

#include <gtest/gtest.h>

#include <map>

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

}  // namespace
}  // namespace confsrc
