#include "confsrc/yaml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confsrc/tree_text_for_test.h"

namespace confsrc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Read returns the tree as TreeText, or the error text.
std::string Read(std::string_view text) {
  auto result = ReadYaml(text, "/etc/gw/config.yaml");
  if (const auto* error = std::get_if<Error>(&result)) return error->Message;
  return TreeText(*std::get<std::shared_ptr<const SettingsMap>>(result));
}

struct Case {
  std::string text;
  std::string want;
};

void ExpectReads(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Read(c.text), c.want);
  }
}

TEST(ReadYamlTest, BuildsTypedTrees) {
  ExpectReads({
      {"", "{}"},
      {"# only a comment\n\n", "{}"},
      {"---\n", "{}"},
      {"~\n", "{}"},
      {"a: 1\nb: [x, 'true', true, 1.5, ~]\nc: {d: 2024-01-31}\n",
       R"({a: 1, b: ["x", "true", true, 1.5f, null], c: {d: @2024-1-31}})"},
      {"a: !!int \"12\"\nb: !!str 42\nc: !<tag:yaml.org,2002:float> 1\n",
       R"({a: 12, b: "42", c: 1f})"},
      {"%TAG !y! tag:yaml.org,2002:\n---\na: !y!int '7'\nb: !local 7\n", R"({a: 7, b: "7"})"},
      {"a: |\n  line\nb: >-\n  folded\n  text\n", R"({a: "line\n", b: "folded text"})"},
      {"a: yes\nb: on\nc: True\nd: \"true\"\n", R"({a: "yes", b: "on", c: true, d: "true"})"},
      // Only the first document counts.
      {"a: 1\n---\nb: 2\n", "{a: 1}"},
      {"a: 1\n--- [\n", "{a: 1}"},
  });
}

TEST(ReadYamlTest, ExpandsAnchorsAndMergeKeys) {
  ExpectReads({
      {"a: &x 1\nb: *x\n", "{a: 1, b: 1}"},
      {"a: &l [1, 2]\nb: *l\n", "{a: [1, 2], b: [1, 2]}"},
      {"base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n", "{base: {x: 1, y: 2}, m: {x: 1, y: 3}}"},
      {"p: &p {k: p, a: 1}\nq: &q {k: q, b: 2}\nm:\n  <<: [*p, *q]\n",
       R"({m: {a: 1, b: 2, k: "p"}, p: {a: 1, k: "p"}, q: {b: 2, k: "q"}})"},
      {"m:\n  <<: {a: 1}\n  b: 2\n", "{m: {a: 1, b: 2}}"},
      // Only a plain, untagged "<<" merges.
      {"m:\n  '<<': {a: 1}\n", "{m: {<<: {a: 1}}}"},
      {"m:\n  !!str <<: {a: 1}\n", "{m: {<<: {a: 1}}}"},
      // An anchor may be defined again; an alias takes the latest.
      {"a: &x 1\nb: &x 2\nc: *x\n", "{a: 1, b: 2, c: 2}"},
      {"&x k: *x\n", R"({k: "k"})"},
  });
}

TEST(ReadYamlTest, FoldsEveryKey) {
  ExpectReads({
      {"HTTP:\n  Routers:\n    R1: {Service: Web}\n",
       R"({http: {routers: {r1: {service: "Web"}}}})"},
      {"L:\n  - {Key: 1, Deep: [{UP: 2}]}\n", "{l: [{deep: [{up: 2}], key: 1}]}"},
      {"ÄÖÜ: 1\nΣΑΣ: 2\nſ: 3\nİ: 4\nᏣ: 5\n", "{i: 4, äöü: 1, ſ: 3, σασ: 2, ꮳ: 5}"},
      // Keys typed as something other than text become text first.
      {"1: a\n0x10: b\nTrue: c\n1.50: d\n~: e\n2024-01-31: f\n",
       R"({1.50: "d", 16: "b", 1: "a", 2024-01-31: "f", true: "c", ~: "e"})"},
      // Two keys folding to one: one survives.
      {"Key: 1\nKEY: 2\n", "{key: 1}"},
      {"base: &b {Name: x}\nm: {<<: *b, name: y}\n", R"({base: {name: "x"}, m: {name: "y"}})"},
  });
}

TEST(ReadYamlTest, ReportsInvalidFiles) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  ExpectReads({
      {"a: 1\na: 2\n", prefix + R"(2:1: key "a" repeated in one mapping)"},
      {"m:\n  a: 1\n  'a': 2\n", prefix + R"(3:4: key "a" repeated in one mapping)"},
      {"m: {<<: {a: 1}, <<: {b: 2}}\n", prefix + R"(1:17: key "<<" repeated in one mapping)"},
      {"- a\n- b\n", prefix + "1:1: the top level is a list, not a mapping"},
      {"just text\n", prefix + "1:1: the top level is text, not a mapping"},
      {"42\n", prefix + "1:1: the top level is an integer, not a mapping"},
      {"a: !!int abc\n", prefix + R"(1:10: value "abc" does not fit its tag !!int)"},
      {"a: !!bool yes\n", prefix + R"(1:11: value "yes" does not fit its tag !!bool)"},
      {"? [a]\n: 1\n", prefix + "1:3: a key must be a scalar, not a list"},
      {"? {a: 1}\n: 1\n", prefix + "1:3: a key must be a scalar, not a mapping"},
      {"a: &m {x: 1}\n*m : 2\n", prefix + "2:2: a key must be a scalar, not a mapping"},
      {"a: *nowhere\n", prefix + R"(1:5: unknown anchor "nowhere")"},
      {"a: &r [*r]\n", prefix + R"(1:9: unknown anchor "r")"},
      {"m:\n  <<: 1\n",
       prefix + R"(2:7: the merge key "<<" needs a mapping or a list of mappings)"},
      {"m:\n  <<: [{a: 1}, 2]\n",
       prefix + R"(2:7: the merge key "<<" needs a mapping or a list of mappings)"},
  });
  // Text that is not UTF-8, or holds characters YAML does not allow, never reaches the parser.
  EXPECT_EQ(Read(std::string("a: b\0c\n", 7)), prefix + "1:5: character U+0000 is not allowed");
  EXPECT_EQ(Read("a:\n  - \x7f\n"), prefix + "2:5: character U+007F is not allowed");
  EXPECT_EQ(Read("a: 1\nbé: \xbf\n"), prefix + "2:5: invalid UTF-8");
  EXPECT_EQ(Read("%\xbf\n"), prefix + "1:2: invalid UTF-8");
  // Lines end at "\r\n" and at a "\r" alone too, as the parser counts them.
  EXPECT_EQ(Read("a: 1\rb: \xbf\n"), prefix + "2:4: invalid UTF-8");
  EXPECT_EQ(Read("a: 1\r\nb: \xbf\n"), prefix + "2:4: invalid UTF-8");
  // The parser's own faults name the file, a line and a column.
  for (const std::string text : {"a: [1, 2\n", "a: 1\n  b: 2\n", "a: \"open\n", "\tx: 1\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Read(text), StartsWith(prefix));
  }
  // Their positions count from 1, like ours: here the second colon of line 2.
  EXPECT_EQ(Read("a: 1\nb: c: d\n"), prefix + "2:5: invalid nested block mapping on the same line");
  // A fault at the end of the text is placed there, not on a line after the last.
  for (const auto& [text, position] : std::vector<std::pair<std::string, std::string>>{
           {"a: [1, 2\n", "2:1"},
           {"a: [1, 2", "1:9"},
           {"x:\n  - [", "2:6"},
           {"x:\r  - [", "2:6"},
           {"k: {\xc3\xa9", "1:6"},
       }) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Read(text), StartsWith(prefix + position + ": "));
  }
}

// A mapping's written keys are first scanned in a short list and then, past a handful, hashed:
// a repeat is found the same way either side of the switch.
TEST(ReadYamlTest, FindsRepeatedKeysInMappingsOfAnySize) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  for (int size = 1; size <= 20; ++size) {
    std::string keys;
    for (int i = 0; i < size; ++i)
      keys += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    SCOPED_TRACE(size);
    EXPECT_THAT(Read(keys), StartsWith("{k"));
    for (int repeated = 0; repeated < size; ++repeated) {
      const std::string key = "k" + std::to_string(repeated);
      EXPECT_EQ(
          Read(keys + "'" + key + "': x\n"),
          prefix + std::to_string(size + 1) + ":2: key \"" + key + "\" repeated in one mapping");
    }
    // Keys that fold to one are not repeats as written.
    EXPECT_THAT(Read(keys + "K0: x\n"), StartsWith("{k"));
  }
}

TEST(ReadYamlTest, RefusesExtremeNestingAndAliasBombs) {
  const std::string tooDeep = "nesting deeper than 256 levels";
  const std::string deepFlow =
      "a: " + std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_THAT(Read(deepFlow), HasSubstr(tooDeep));
  const std::string fits = "a: " + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_THAT(Read(fits), StartsWith("{a: [[["));
  EXPECT_THAT(Read("a: " + std::string(100'000, '[')), HasSubstr(tooDeep));
  // Dots in keys count as levels, since paths split keys at them.
  std::string dotted;
  for (int i = 0; i < kMaxDepth; ++i) dotted += "k.";
  EXPECT_THAT(Read(dotted + "k: 1\n"), HasSubstr(tooDeep));
  // An alias placed deeper than its anchor brings its own depth along.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  EXPECT_THAT(Read("a: &n " + nested + "\nb: " + std::string(100, '[') + "*n" +
                   std::string(100, ']') + "\n"),
              HasSubstr(tooDeep));

  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string name = std::string("l").append(std::to_string(i));
    const std::string previous = std::string("*l").append(std::to_string(i - 1));
    laughs.append(name).append(": &").append(name).append(" [");
    for (int j = 0; j < 10; ++j) laughs.append(j > 0 ? ", " : "").append(previous);
    laughs += "]\n";
  }
  EXPECT_THAT(Read(laughs), HasSubstr("aliases expand to more than 1000000 nodes"));
  const std::string big = "big: &b '" + std::string(1 << 20, 'x') + "'\n";
  std::string copies = big + "l: [";
  for (int j = 0; j < 100; ++j) copies += "*b, ";
  EXPECT_THAT(Read(copies + "]\n"), HasSubstr("aliases expand to more than"));
}

}  // namespace
}  // namespace confsrc
