/*
 * Checks CleanPath on empty, relative, dotted and slash-heavy paths, comparing the rewritten
 * buffer with the expected path.
 */
#include "http/path_clean.h"

#include <gtest/gtest.h>

#include <string>

namespace appkit {
namespace {

TEST(PathCleanTest, CleansLexically) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"test1", "/test1"},
      {"/test1", "/test1"},
      {"/test1/", "/test1/"},
      {"//test1", "/test1"},
      {"/a///b", "/a/b"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/.", "/a"},
      {"/a/./b/", "/a/b/"},
      {"/test2/../test1", "/test1"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../../b/", "/b/"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"*", "/*"},
      {"/TEST1", "/TEST1"},
  };
  // Starts dirty and is reused by every row, so a CleanPath that failed to clear its output would
  // fail at once, even for the empty path.
  std::string out = "left over";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CleanPath(c.path, out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace appkit
