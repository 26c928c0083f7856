/*
 * Runs tables of inputs through the parser, the percent-decoder and the location builder, and
 * compares the results with those expected. The location cases go through the parser first and
 * hand its parts to the builder, so they depend on both. The parts are views into the row's own
 * string, which outlives them. Each row is traced by its input, so that a failure names it.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace appkit {
namespace {

TEST(RequestTargetTest, CutsTheThreeForms) {
  struct Case {
    std::string target;
    std::string scheme, authority, host, path, query;
  };
  const Case cases[] = {
      {"/", "", "", "", "/", ""},
      {"/test2?x=1", "", "", "", "/test2", "?x=1"},
      {"/a?", "", "", "", "/a", "?"},
      {"/a?b?c", "", "", "", "/a", "?b?c"},
      {"//test1", "", "", "", "//test1", ""},
      {"/a:b", "", "", "", "/a:b", ""},
      {"*", "", "", "", "*", ""},
      {"http://example.com:8080/test1", "http", "example.com:8080", "example.com:8080", "/test1",
       ""},
      {"http://example.com", "http", "example.com", "example.com", "", ""},
      {"http://example.com?q", "http", "example.com", "example.com", "", "?q"},
      {"HTTP://user:pw@example.com/a", "HTTP", "user:pw@example.com", "example.com", "/a", ""},
      {"http:///test1", "http", "", "", "/test1", ""},
      {"http:/test1", "http", "", "", "/test1", ""},
      {"svn+ssh://h/p", "svn+ssh", "h", "h", "/p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<RequestTarget> parts = ParseRequestTarget(c.target);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->authority, c.authority);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
}

TEST(RequestTargetTest, RefusesOtherTargets) {
  // "example.com:80" fails late: dots may stand in a scheme, so "example.com" is cut off as one,
  // and the "80" left does not begin with "/".
  for (const std::string target :
       {"", "test1", "?x", "1http://h/", "http:test1", "http:", "**", "example.com:80", "-://h/",
        // Bytes no request-target holds.
        "/path#frag", "/#", "http://h/#", "/caf\xc3\xa9", "/\xc0\xaf", "/?\x80", "/a b", "/a\tb",
        "/\x01", "/\x7f", "http://h\xffx/"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ParseRequestTarget(target).has_value());
  }
}

TEST(RequestTargetTest, PercentDecodesEveryValidEscape) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/test%31", "/test1"},
      {"/test1%2F", "/test1/"},
      {"/%2e%2E/a", "/../a"},
      {"/a%20b", "/a b"},
      {"/%00", std::string("/\0", 2)},
      {"/%ff", "/\xFF"},
      {"/a+b", "/a+b"},
      {"", ""},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
      {"/a%", std::nullopt},
  };
  // Shared by the rows, so that leftovers would show: the empty text follows "/a+b" and must still
  // give an empty result.
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const bool decoded = PercentDecode(c.text, out);
    EXPECT_EQ(decoded, c.want.has_value());
    // After a refusal out holds only what was decoded before it, "/" for "/%4g", so it is not
    // compared.
    if (decoded && c.want) {
      EXPECT_EQ(out, *c.want);
    }
  }
}

TEST(RequestTargetTest, LocationKeepsSchemeAuthorityAndQueryAndEscapesThePath) {
  struct Case {
    std::string target;
    std::string path;
    std::string want;
  };
  // The path written is the second column, already decoded; the target gives only scheme,
  // authority and query. Bytes outside the safe set become uppercase hex, so "*" (0x2A) comes out
  // as "%2A" even where the target was "*".
  const Case cases[] = {
      {"//test1", "/test1", "/test1"},
      {"/test2/../test1?a=b", "/test1", "/test1?a=b"},
      {"/./", "/", "/"},
      {"/a/../b?", "/b", "/b?"},
      {"/a%2F%2Fb", "/a/b", "/a/b"},
      {"/x/../a%20b", "/a b", "/a%20b"},
      {"/x/../a%3Fb", "/a?b", "/a%3Fb"},
      {"/x/../a%23b", "/a#b", "/a%23b"},
      {"/x/../%25", "/%", "/%25"},
      {"/x/../%C3%A9", "/\xC3\xA9", "/%C3%A9"},
      {"/x/..//a-_.~$&+,:;=@b", "/a-_.~$&+,:;=@b", "/a-_.~$&+,:;=@b"},
      {"/x/../!'()*", "/!'()*", "/%21%27%28%29%2A"},
      {"*", "/*", "/%2A"},
      {"http://example.com:8080//test1?q=1", "/test1", "http://example.com:8080/test1?q=1"},
      {"http://example.com", "/", "http://example.com/"},
      {"http://u@example.com/a/..", "/", "http://u@example.com/"},
      {"http:///a/../b", "/b", "http:///b"},
      {"http:/a/../b", "/b", "http:/b"},
  };
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<RequestTarget> parts = ParseRequestTarget(c.target);
    ASSERT_TRUE(parts.has_value());
    BuildLocation(*parts, c.path, out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace appkit
