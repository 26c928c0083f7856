#include "confsrc/yaml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/settings_tree_text.h"

namespace confsrc {
namespace {

using testsupport::TreeText;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Read returns the tree as TreeText, or the error text.
std::string Read(std::string_view text) {
  auto result = ReadYaml(text, "/etc/gw/config.yaml");
  if (const auto* error = std::get_if<Error>(&result)) return error->Message;
  return TreeText(std::get<SettingsTree>(result));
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
      // A tag may hold what looks like the anchor's name followed by ":".
      {"a: !x&b:c &b 1\nc: *b\nd: !<t&b:c> &b 2\n", R"({a: "1", c: "1", d: "2"})"},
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

// The error gives its file, place and description as fields, and its text is made of them.
TEST(ReadYamlTest, AnErrorCarriesItsFilePlaceAndDescriptionAsFields) {
  struct Fault {
    std::string text;
    Position at;
    std::string description;
  };
  const Fault cases[] = {
      {"a: 1\na: 2\n", {2, 1}, "key \"a\" repeated in one mapping; it is first at 1:1"},
      {"- x\n", {1, 1}, "the top level is a list, not a mapping"},
      {"a: \"\xFF\"\n", {1, 5}, "invalid UTF-8"},
      {"a:\n  b: *nowhere\n", {2, 6}, "unknown anchor \"nowhere\""},
  };
  for (const Fault& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = ReadYaml(c.text, "/etc/gw/config.yaml");
    const auto* error = std::get_if<Error>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->File, "/etc/gw/config.yaml");
    EXPECT_EQ(error->At, c.at);
    EXPECT_EQ(error->Description, c.description);
    EXPECT_EQ(error->Message,
              "While parsing config: /etc/gw/config.yaml:" + std::to_string(c.at.Line) + ":" +
                  std::to_string(c.at.Column) + ": " + c.description);
  }
}

TEST(ReadYamlTest, NamesEveryKeyLeftOutBecauseItFoldsLikeAnEarlierOne) {
  std::vector<FoldedAway> foldedAway;
  const auto result = ReadYaml(
      "Key: 1\nKEY: 2\nkey: 3\nm:\n  - {Ab: 1, aB: 2}\nbase: &b {Name: x}\nn: {<<: *b, name: y}\n"
      "\t# a comment line indented with a tab\n",
      "f.yaml", &foldedAway);
  ASSERT_FALSE(std::holds_alternative<Error>(result));
  struct Seen {
    std::string written;
    Position at, keptAt;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  seen.reserve(foldedAway.size());
  for (const FoldedAway& key : foldedAway) seen.push_back({key.Written, key.At, key.KeptAt});
  // A key that a merge brings in is overridden as YAML says, not folded away.
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {"KEY", {2, 1}, {1, 1}}, {"key", {3, 1}, {1, 1}}, {"aB", {5, 13}, {5, 6}}}));
}

TEST(ReadYamlTest, ReportsInvalidFiles) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  ExpectReads({
      {"a: 1\na: 2\n", prefix + R"(2:1: key "a" repeated in one mapping; it is first at 1:1)"},
      {"m:\n  a: 1\n  'a': 2\n",
       prefix + R"(3:3: key "a" repeated in one mapping; it is first at 2:3)"},
      {"m: {<<: {a: 1}, <<: {b: 2}}\n",
       prefix + R"(1:17: key "<<" repeated in one mapping; it is first at 1:5; merge several )"
                R"(with one key: "<<: [*a, *b]")"},
      // The first of the two is named where it stands, in a mapping of any size and kind.
      {"m:\n  Key: 1\n  key: 2\n  x: {k: 1, \"k\": 2}\n",
       prefix + R"(4:13: key "k" repeated in one mapping; it is first at 4:7)"},
      {"m:\n  Key: 1\n  key: 2\n  key: 3\n",
       prefix + R"(4:3: key "key" repeated in one mapping; it is first at 3:3)"},
      {"&a k: 1\n*a : 2\n", prefix + R"(2:1: key "k" repeated in one mapping; it is first at 1:1)"},
      {"- a\n- b\n", prefix + "1:1: the top level is a list, not a mapping"},
      {"just text\n", prefix + "1:1: the top level is text, not a mapping"},
      {"42\n", prefix + "1:1: the top level is an integer, not a mapping"},
      // A node's position is where it begins, its tag or anchor included.
      {"a: !!int abc\n", prefix + R"(1:4: value "abc" does not fit its tag !!int)"},
      {"a: !!bool yes\n", prefix + R"(1:4: value "yes" does not fit its tag !!bool)"},
      {"? [a]\n: 1\n", prefix + "1:3: a key must be a scalar, not a list"},
      {"? {a: 1}\n: 1\n", prefix + "1:3: a key must be a scalar, not a mapping"},
      {"a: &m {x: 1}\n*m : 2\n", prefix + "2:1: a key must be a scalar, not a mapping"},
      {"a: *nowhere\n", prefix + R"(1:4: unknown anchor "nowhere")"},
      {"a: &r [*r]\n", prefix + R"(1:8: unknown anchor "r")"},
      {"a: *later\nb:\n  c: &later 1\n",
       prefix + R"(1:4: unknown anchor "later"; it is defined at 3:6, after this alias: an alias )"
                "must come after its anchor"},
      {"a: *r\nb: \"&r\" # &r\nc: &rr 1\n", prefix + R"(1:4: unknown anchor "r")"},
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
}

// Each kind of fault is placed where the user has to look: an opening that is never closed at
// the opening, not at the end of the file; a fault in the text at the character that makes it.
TEST(ReadYamlTest, PlacesEachKindOfErrorAndSaysWhatIsWrong) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  ExpectReads({
      {"a: 1\nc: [1\n", prefix + "2:4: a flow sequence opened at 2:4 is never closed"},
      {"c: [1", prefix + "1:4: a flow sequence opened at 1:4 is never closed"},
      {"c: [1,\n", prefix + "1:4: a flow sequence opened at 1:4 is never closed"},
      {"x:\n  - [", prefix + "2:5: a flow sequence opened at 2:5 is never closed"},
      {"x:\r  - [", prefix + "2:5: a flow sequence opened at 2:5 is never closed"},
      {"k: [1, {a: 2,\n", prefix + "1:8: a flow mapping opened at 1:8 is never closed"},
      {"k: {\xc3\xa9", prefix + "1:4: a flow mapping opened at 1:4 is never closed"},
      {"a: 1\nb: \"open\nc: 2\n",
       prefix + "2:4: a double-quoted text opened at 2:4 is never closed"},
      {"a: 'open\n", prefix + "1:4: a single-quoted text opened at 1:4 is never closed"},
      // A quoted text that a quote meant to open a later one closes, with a fault after that quote
      // on its line, is told as the text left unclosed on its first line.
      {"a: \"open\nb: \"x y\"\n",
       prefix + "1:4: the double-quoted text opened at 1:4 is not closed on its line: it runs on "
                "to the quote at 2:4, and what follows that quote does not parse; close the text "
                "on its line"},
      {"a: &n 'it''s\nb: 'x'\n",
       prefix + "1:7: the single-quoted text opened at 1:7 is not closed on its line: it runs on "
                "to the quote at 2:4, and what follows that quote does not parse; close the text "
                "on its line"},
      {"a: \"open\nb: \" \"x\n",
       prefix + "1:4: the double-quoted text opened at 1:4 is not closed on its line: it runs on "
                "to the quote at 2:4, and what follows that quote does not parse; close the text "
                "on its line"},
      {"a: [\"x,\n  \"y\"]\n",
       prefix + "1:5: the double-quoted text opened at 1:5 is not closed on its line: it runs on "
                "to the quote at 2:3, and what follows that quote does not parse; close the text "
                "on its line"},
      {"x: 1\n\"a: 1\nb: \"c\"\n",
       prefix + "2:1: the double-quoted text opened at 2:1 is not closed on its line: it runs on "
                "to the quote at 3:4, and what follows that quote does not parse; close the text "
                "on its line"},
      {"x: 1\n'a'' 1\nb: 'c'\n",
       prefix + "2:1: the single-quoted text opened at 2:1 is not closed on its line: it runs on "
                "to the quote at 3:4, and what follows that quote does not parse; close the text "
                "on its line"},
      // Quoted texts over several lines that the file goes on from are read; a fault on a later
      // line is its own.
      {"a: \"x\n  y\"\nb: 'p\n\n  q' # c\n", R"({a: "x y", b: "p\nq"})"},
      {"a: \"x\n  y\"\nb: [\n", prefix + "3:4: a flow sequence opened at 3:4 is never closed"},
      {"x: 1\n\"a\" 1\nb: 2\n", prefix + "2:1: this key has no \":\" after it on its line"},
      {"x: 1\nservice app1 # main\nb: 2\n",
       prefix + R"(2:1: "service app1" has no ":" after it on its line; write the ":" after its )"
                R"(key)"},
      {"x: 1\ntls\nb: 2\n", prefix + R"(2:1: "tls" has no ":" after it on its line; write "tls:")"},
      {"a: [1 2, 3 4 5 }\n",
       prefix + R"(1:16: expected "," or "]" in the flow sequence opened at 1:4)"},
      {"\tx: 1\n", prefix + "1:1: a tab cannot start an indentation; indent with spaces"},
      {"a:\n\tb: 1\n", prefix + "2:1: a tab cannot start an indentation; indent with spaces"},
      {"a:\n- \tx\n",
       prefix + R"(2:3: a tab after "-", which this reader does not take for a space; write a )"
                "space"},
      {"? \tx\n: y\n",
       prefix + R"(1:3: a tab after "?", which this reader does not take for a space; write a )"
                "space"},
      {"a: |-\n \tb\n",
       prefix + "2:2: a tab where a block scalar's indentation is expected; indent with spaces, "
                "or write the indentation after | or > (such as |2) so that a tab after it is "
                "part of the text"},
      // A key and its value with no space after the ":" are one text; the fault is at the ":".
      {"a: 1\nservice:app1\nc: 2\n",
       prefix + R"(2:8: "service:app1" has no space after its ":", so it is one text, not a key )"
                R"(and its value; write "service: app1")"},
      {"a: 1\nurl:http://h:1 # note\nc: 2\n",
       prefix + R"(2:4: "url:http://h:1" has no space after its ":", so it is one text, not a )"
                R"(key and its value; write "url: http://h:1")"},
      {"a: 1\nb: c: d\n",
       prefix + R"(2:5: a ":" is not allowed here: put a value that holds ": " in quotes, )"
                R"(and start a nested mapping on the line after its key)"},
      // A line indented deeper than the key above it, whose value is a plain text on the key's
      // line, reads as more of that text: the fault is its indentation.
      {"a: 1\n  b: 2\n",
       prefix + R"(2:3: this line is indented deeper than the key "a" at 1:1, so it reads as )"
                R"(more of that key's value and its ":" is not allowed; indent it to column 1 to )"
                R"(make it a key of the same mapping)"},
      {"l:\n- r:\n    entryPoint: web\n      service: app1\n",
       prefix + R"(4:7: this line is indented deeper than the key "entryPoint" at 3:5, so it )"
                R"(reads as more of that key's value and its ":" is not allowed; indent it to )"
                R"(column 5 to make it a key of the same mapping)"},
      {"'q k': x\r\n\r\n   b: 2\r\n",
       prefix + R"(3:4: this line is indented deeper than the key "q k" at 1:1, so it reads as )"
                R"(more of that key's value and its ":" is not allowed; indent it to column 1 to )"
                R"(make it a key of the same mapping)"},
      // A key without its ":" begins a text that the lines after it continue.
      {"a:\n  b\n    c: 1\n",
       prefix + R"(2:3: "b" has no ":" after it, so the lines after it read as more of the same )"
                R"(text, up to the ":" at 3:6; write "b:")"},
      {"a:\n  b c\n    d: 1\n",
       prefix + R"(2:3: "b c" has no ":" after it, so the lines after it read as more of the same )"
                R"(text, up to the ":" at 3:6; write the ":" after its key)"},
      // A line deeper than the keys of its mapping after a key whose value is on its line.
      {"a:\n  b: 'x'\n    c: 1\n",
       prefix + R"(3:5: this line is indented deeper than the keys of the mapping that starts at )"
                R"(2:3, but the key on the line above it has its value on that same line, so )"
                R"(nothing can be nested under it; indent it to column 3)"},
      // Top-level keys in two columns.
      {"  a: 1\nb: 2\n",
       prefix + R"(2:1: this line is indented to column 1, but the top-level mapping, which )"
                R"(starts at 1:3, has its keys at column 3; the keys of the top level must stand )"
                R"(in one column)"},
      // A key indented between the keys of a mapping and those of a deeper one that its line
      // ends is in line with neither.
      {"a:\n  b:\n    c: 1\n   d: 2\n",
       prefix + R"(4:4: this line is indented to column 4, in line with no mapping: the keys of )"
                R"(the mapping that starts at 2:3 stand at column 3, and those of the one at 3:5, )"
                R"(which ends above this line, at column 5; indent it to one of the two)"},
      {"a:\n  b:\n    - c: 1\n   d: 2\n",
       prefix + R"(4:4: expected a key here, in line with the other keys of the mapping that )"
                R"(starts at 2:3)"},
      // Otherwise the ":" is the fault: after a value of more than one line, and in a list entry.
      {"a: x\n  y\n  b: 2\n",
       prefix + R"(3:4: a ":" is not allowed here: put a value that holds ": " in quotes, )"
                R"(and start a nested mapping on the line after its key)"},
      {"a: x\n  - b: 2\n",
       prefix + R"(2:6: a ":" is not allowed here: put a value that holds ": " in quotes, )"
                R"(and start a nested mapping on the line after its key)"},
      {"a: x\n  b: c: d\n",
       prefix + R"(2:3: this line is indented deeper than the key "a" at 1:1, so it reads as )"
                R"(more of that key's value and its ":" is not allowed; indent it to column 1 to )"
                R"(make it a key of the same mapping)"},
      {"a: ?\nb: 1\n",
       prefix + R"(1:4: a "?" key is not allowed here: put a value that begins with "?" in )"
                R"(quotes, and start a nested mapping on the line after its key)"},
      {"a: @x\n", prefix + R"(1:4: the character "@" cannot start a value here; put the value )"
                           R"(in quotes)"},
      {"a:\n  - 1\n - 2\n",
       prefix + R"(3:2: expected a key here, in line with the other keys of the mapping that )"
                R"(starts at 1:1)"},
      {"a: \"\\q\"\n", prefix + "1:5: unknown escape sequence in double-quoted text"},
      {"a: {b: ?x}\n",
       prefix + R"(1:8: a "?" right before a value in a flow collection; write "? " with a )"
                R"(space for an explicit key, or put the text in quotes)"},
      {"a: [b, :x]\n",
       prefix + R"(1:8: a text that begins with ":" in a flow collection; put the text in )"
                R"(quotes)"},
      {"a: {b: ? x}\n", prefix + "1:8: expected a value here"},
      {"a: [b:[1]]\n", prefix + R"(1:6: a ":" right after a text in a flow collection, with )"
                                R"(a ",", "?" or bracket after it; write a space after the )"
                                R"(":", or put the text in quotes)"},
      {"%YAML 1.3\n---\na: 1\n",
       prefix + "1:1: the %YAML directive names a version this reader does not read (it reads "
                "1.1 and 1.2)"},
      {"%YAML 1.2\na: 1\n",
       prefix + R"(2:1: expected "---" here: after a %YAML or %TAG directive the document )"
                R"(starts with "---")"},
      {"%TAG !e! tag:example.com,2000:\n",
       prefix + R"(2:1: expected "---" here: after a %YAML or %TAG directive the document )"
                R"(starts with "---")"},
      {"a: 1\nb: 2\n  # fine\n\nroot:\n  deep:\n    k: 1\n    k: 2\n",
       prefix + R"(8:5: key "k" repeated in one mapping; it is first at 7:5)"},
      {"a: 1\nb: x \xe2\x82\xac \xff y\n", prefix + "2:8: invalid UTF-8"},
  });
}

// A line of blanks, or of blanks and a comment, is a comment line whatever its blanks, tabs
// included; a tab in the blank lines inside plain and block scalars is read or refused as before.
TEST(ReadYamlTest, ReadsBlankAndCommentLinesIndentedWithTabs) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  ExpectReads({
      {"foo: 1\n\t\nbar: 2\n", "{bar: 2, foo: 1}"},
      {"foo:\n  a: 1\n  \t \n\t\t\n  b: 2\n", "{foo: {a: 1, b: 2}}"},
      {"a: 'x'\n\t# c\nb: [1]\n \t# c\nc:\n\t# c\n  d: 1\n", R"({a: "x", b: [1], c: {d: 1}})"},
      {"\t# only a comment\n", "{}"},
      {"\t\n", "{}"},
      {"a: |\n  x\n  \t\n  y\n", R"({a: "x\n\t\ny\n"})"},
      {"a: x\n\t\n  y\n", prefix + "2:1: a tab cannot start an indentation; indent with spaces"},
      {"a: 1\n\t\nb:\n\t\tc: 1\n",
       prefix + "4:1: a tab cannot start an indentation; indent with spaces"},
      {"a: |+\n  x\n\t\nb: 1\n",
       prefix + "3:1: a tab where a block scalar's indentation is expected; indent with spaces, "
                "or write the indentation after | or > (such as |2) so that a tab after it is "
                "part of the text"},
  });
}

// A surrogate pair of escapes, as JSON writes a character beyond U+FFFF, is that character in
// double quotes, and text as written elsewhere; places after it on its line are the file's own.
TEST(ReadYamlTest, ReadsSurrogatePairEscapesAsTheirCharacter) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  const std::string noCharacter =
      ": this escape names no character: an escape from \\ud800 to \\udbff must be followed by "
      "one from \\udc00 to \\udfff, the two halves of one character, and no character is above "
      "\\U0010FFFF";
  ExpectReads({
      {R"(a: "x\ud83d\ude00y")", "{a: \"x\U0001F600y\"}"},
      {R"({"a": "\uD834\uDD1E\udbff\udfff", "b": "\\ud83d\\ude00"})",
       "{a: \"\U0001D11E\\U0010ffff\", b: \"\\\\ud83d\\\\ude00\"}"},
      {"a: \"\\ud83d\\ude00\" # \\ud83d\\ude00\nb: '\\ud83d\\ude00'\nc: \\ud83d\\ude00\n"
       "d: |\n  \\ud83d\\ude00\n",
       "{a: \"\U0001F600\", b: \"\\\\ud83d\\\\ude00\", c: \"\\\\ud83d\\\\ude00\", "
       "d: \"\\\\ud83d\\\\ude00\\n\"}"},
      {"a: \"\\ud83d\\ude00\"\n\t# c\nb: 1\n", "{a: \"\U0001F600\", b: 1}"},
      {"\t# c\na: \"\\ud83d\\ude00\"\n", "{a: \"\U0001F600\"}"},
      {R"({"a": "\ud83d\ude00", "b": [1})",
       prefix + R"(1:30: expected "," or "]" in the flow sequence opened at 1:28)"},
      {R"({"\ud83d\ude00": 1, "b": 2, "b": 3})",
       prefix + R"(1:29: key "b" repeated in one mapping; it is first at 1:21)"},
      {R"(a: "\ud83d")", prefix + "1:5" + noCharacter},
      {R"(a: "\ude00\ud83d")", prefix + "1:5" + noCharacter},
      {R"(a: "\ud83d\ude00 \ud83dx")", prefix + "1:18" + noCharacter},
      {R"(a: "\U00110000")", prefix + "1:5" + noCharacter},
  });
}

// The four files that the earlier parser misread, each read as YAML 1.2 has it.
TEST(ReadYamlTest, ReadsTheFilesAnEarlierParserMisread) {
  ExpectReads({
      {"a:\n-\n- b\n", "{a: [null, \"b\"]}"},
      {"a:\n  b: |\n  d: 1\n", R"({a: {b: "", d: 1}})"},
      {"a: |\n", R"({a: ""})"},
      {" a:\n b: >-\n c:  # x\n   d: 1\n   e: \"4GiB\"",
       R"({a: null, b: "", c: {d: 1, e: "4GiB"}})"},
  });
}

// Where the parser reads a construct otherwise than YAML 1.2, the file gets the YAML 1.2 reading
// or a refusal that says what to write instead.
TEST(ReadYamlTest, GivesTheYaml12ReadingOrRefuses) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  ExpectReads({
      // A block scalar at the very end keeps its last line break, as with a final "\n".
      {"a: |\n  x", R"({a: "x\n"})"},
      {"a: >\n  x\n  y", R"({a: "x y\n"})"},
      {"a: |+\n  x", R"({a: "x\n"})"},
      {"a: |-\n  x", R"({a: "x"})"},
      {"a: |\r  x", R"({a: "x\n"})"},
      {"a: plain", R"({a: "plain"})"},
      // An anchor name ends at a blank, a line break or a flow indicator, not at ":".
      {"a: &an:chor value\n",
       prefix + R"(1:4: the anchor name "an:chor" holds ":"; anchor names may hold only )"
                R"(ASCII letters, digits, "-" and "_")"},
      {"a: [*x:y]\n", prefix + R"(1:5: the alias name "x:y" holds ":"; anchor names may hold )"
                               R"(only ASCII letters, digits, "-" and "_")"},
      {"a: &\xc3\xa9 v\n", prefix + R"(1:5: an anchor or alias name may hold only ASCII )"
                                    R"(letters, digits, "-" and "_")"},
      {"a: &an-chor_1 v\nb: [*an-chor_1]\n", R"({a: "v", b: ["v"]})"},
      // In a flow collection "?" starts an explicit key only when a space follows it.
      {"{?foo: x}", R"({?foo: "x"})"},
      {"a: {?foo}\n", "{a: {?foo: null}}"},
      {"a: {? foo: x}\n", R"({a: {foo: "x"}})"},
      // A "?" right before the ":" of a key in braces is the key itself.
      {"a: {?: x, b: 1}\n", R"({a: {?: "x", b: 1}})"},
      {"a: {?:}\n", "{a: {?: null}}"},
      {"a: {?:x}\n", prefix +
                         R"(1:5: a "?" right before a value in a flow collection; write )"
                         R"("? " with a space for an explicit key, or put the text in quotes)"},
      // A ":" that a flow indicator follows ends the text before it, but the parser refuses it.
      {"a: {b:, c:}\n", prefix + R"(1:6: a ":" right after a text in a flow collection, with a )"
                                 R"(",", "?" or bracket after it; write a space after the ":", )"
                                 R"(or put the text in quotes)"},
      // The parser drops the indicator that follows an empty explicit key in a flow sequence.
      {"a: [? : x]\n", prefix + R"(1:5: an empty explicit key in a flow sequence, which this )"
                                R"(reader does not read; write the pair in braces: [{? : x}])"},
      {"a: [b, ? ]\nc: 1\n",
       prefix + R"(1:8: an empty explicit key in a flow sequence, which this reader does not )"
                R"(read; write the pair in braces: [{? : x}])"},
      {"a: [? , : b]\n", prefix + R"(1:5: an empty explicit key in a flow sequence, which this )"
                                  R"(reader does not read; write the pair in braces: [{? : x}])"},
      {"a: [{? : x}, ? y]\n", R"({a: [{: "x"}, {y: null}]})"},
      {"a: &m {?foo: x}\nb: !!map {? : y}\nc: [&n {?: z}]\n",
       R"({a: {?foo: "x"}, b: {: "y"}, c: [{?: "z"}]})"},
      {"a: [?foo]\n", prefix +
                          R"(1:5: a "?" right before a value in a flow collection; write )"
                          R"("? " with a space for an explicit key, or put the text in quotes)"},
      {"a: ?foo\n", R"({a: "?foo"})"},
      {"a: [b?]\n", R"({a: ["b?"]})"},
      {"a: {b?: c?}\n", R"({a: {b?: "c?"}})"},
      {"a: [b?\n", prefix + "1:4: a flow sequence opened at 1:4 is never closed"},
      {"k: {a?", prefix + "1:4: a flow mapping opened at 1:4 is never closed"},
      {"a: [\n  b?", prefix + "1:4: a flow sequence opened at 1:4 is never closed"},
      // U+0085, U+2028 and U+2029 are text to YAML 1.2 and line breaks to the parser.
      {"a: 1 # c\xe2\x80\xa8"
       "b: 2\n",
       prefix + R"(1:9: character U+2028 (line separator), which this reader takes for a line )"
                R"(break; write it as \L in double quotes)"},
      {"a: x\xc2\x85y\n", prefix + R"(1:5: character U+0085 (next line), which this reader )"
                                   R"(takes for a line break; write it as \N in double quotes)"},
      {"a: \"x\xe2\x80\xa9y\"\n",
       prefix + R"(1:6: character U+2029 (paragraph separator), which this reader takes for a )"
                R"(line break; write it as \P in double quotes)"},
      {"a: \"x\\Ly\\Pz\\N\"\n", R"({a: "x\u2028y\u2029z\u0085"})"},
      // A tag holds "!" only in its handle; the parser takes the rest into the tag.
      {"a: {b: !*! }\n", prefix + R"(1:8: the tag "!*!" holds a "!" after its handle ("!", "!!" )"
                                  R"(or "!name!"); write that "!" as %21, or put a text that )"
                                  R"(begins with "!" in quotes)"},
      {"a: &x !!str!\n  b: 1\n",
       prefix + R"(1:7: the tag "!!str!" holds a "!" after its handle ("!", "!!" or "!name!"); )"
                R"(write that "!" as %21, or put a text that begins with "!" in quotes)"},
      {"a: [!a%21b x, !<!a!b> y, !!str z]\n", R"({a: ["x", "y", "z"]})"},
      // A comment after a block scalar's header needs a blank before its "#".
      {"b: >#x\n a\n", prefix + R"(1:5: a "#" right after the block scalar's indicators; write a )"
                                R"(space before the comment)"},
      {"b: !t # c | d\n  |2-#\n  a\n",
       prefix + R"(2:6: a "#" right after the block scalar's indicators; write a space before )"
                R"(the comment)"},
      {"b: |2- #x\n  a\nc: >\t# y\n a\n", R"({b: "a", c: "a\n"})"},
      // A byte-order mark may begin a line only before the document.
      {"a:\n\xEF\xBB\xBF"
       "b:\n",
       prefix + "2:1: a byte-order mark at the start of a line inside the document, which this "
                "reader would take for a column of indentation; remove it"},
      {"{a: 1,\n\xEF\xBB\xBF"
       "b: 2}\n",
       prefix + "2:1: a byte-order mark at the start of a line inside the document, which this "
                "reader would take for a column of indentation; remove it"},
      {"# c\n\xEF\xBB\xBF"
       "a: \"x\n\xEF\xBB\xBFy\"\n",
       R"({a: "x \ufeffy"})"},
      // A fault at or after such a mark is told as the mark, which misleads the parser about
      // the indentation of the lines after it; a mark before a comment, or in a scalar, is not.
      {"# c\n\xEF\xBB\xBF"
       "a: 1\nb: 2\n",
       prefix + "2:1: a byte-order mark at the start of a line inside the document, which this "
                "reader would take for a column of indentation; remove it"},
      {"a: 1\n\xEF\xBB\xBF"
       "b: 2\n",
       prefix + "2:1: a byte-order mark at the start of a line inside the document, which this "
                "reader would take for a column of indentation; remove it"},
      {"a: |\n  x\n\xEF\xBB\xBF  y\nb: [\n",
       prefix + "3:1: a byte-order mark at the start of a line inside the document, which this "
                "reader would take for a column of indentation; remove it"},
      {"a: 1\n\xEF\xBB\xBF# c\n\xEF\xBB\xBF\nb: 2\n", "{a: 1, b: 2}"},
      {"a: \"x\n\xEF\xBB\xBFy\"\nb: [\n",
       prefix + "3:4: a flow sequence opened at 3:4 is never closed"},
      {"a: \"x\n\xEF\xBB\xBFy\n",
       prefix + "1:4: a double-quoted text opened at 1:4 is never closed"},
  });
}

TEST(ReadYamlTest, ReadsBlockScalarsAndLinesAsWritten) {
  // An empty block scalar, with each chomping and at each depth, leaves the next key alone.
  for (const std::string indicator : {"|", "|-", "|+", ">", ">-", ">+"}) {
    SCOPED_TRACE(indicator);
    ExpectReads({
        {"a: " + indicator + "\nb: 1\n", R"({a: "", b: 1})"},
        {"a:\n  b: " + indicator + "\n  d: 1\n", R"({a: {b: "", d: 1}})"},
        {"a:\n  b:\n    c: " + indicator + "\n    d: 1\n", R"({a: {b: {c: "", d: 1}}})"},
        {"l:\n- " + indicator + "\n- x\n", R"({l: ["", "x"]})"},
        {"a: " + indicator + "\n", R"({a: ""})"},
    });
  }
  ExpectReads({
      {"strip: >-\n\nclip: >\n\nkeep: |+\n\n", R"({clip: "", keep: "\n", strip: ""})"},
      // Empty entries of a list written at its key's indentation.
      {"a:\n- \n- b\n-\nc: 1\n", R"({a: [null, "b", null], c: 1})"},
      {"a:\n  -\n  - [1]\n", "{a: [null, [1]]}"},
      // Comments after values and on lines of their own.
      {"a: 1 # one\nb: [1, 2] # two\n# end", "{a: 1, b: [1, 2]}"},
      {"a: 'x' #c\nb: \"y\"  # c\nc: z#not a comment\n",
       R"({a: "x", b: "y", c: "z#not a comment"})"},
      // Scalars over several lines fold their line breaks.
      {"a: plain\n  more\n  text\nb: \"dq\n  line\"\nc: 'sq\n\n  y'\n",
       R"({a: "plain more text", b: "dq line", c: "sq\ny"})"},
      // CRLF line ends and a byte-order mark.
      {"\xef\xbb\xbf"
       "a: 1\r\nb: \"x\r\n  y\"\r\nc: |\r\n  l1\r\n  l2\r\n",
       R"({a: 1, b: "x y", c: "l1\nl2\n"})"},
      {"a: 1\r\nb: [1,\r\n  2]\r\n", "{a: 1, b: [1, 2]}"},
      // No final line break.
      {"a: 1", "{a: 1}"},
      {"a: [1, 2]", "{a: [1, 2]}"},
      {"a: 'q'", R"({a: "q"})"},
  });
  // A byte-order mark takes no column.
  EXPECT_EQ(Read("\xef\xbb\xbf"
                 "a: \xff\n"),
            "While parsing config: /etc/gw/config.yaml:1:4: invalid UTF-8");
}

// The first document is read to its end; junk after its top-level value is an error of that
// document, and whatever follows an explicit end or the next "---" is not read.
TEST(ReadYamlTest, ReadsTheFirstDocumentToItsEnd) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  ExpectReads({
      {"{a: 1}\n{b: 2}\n",
       prefix + "2:1: more content after the top-level value, where the document should end"},
      {"a: 1\n'b'\n", prefix + "2:1: this key has no \":\" after it on its line"},
      {"a: 1\n...\n{b: 2}\n", "{a: 1}"},
      {"a: 1\n...\n{b", "{a: 1}"},
      {"a: 1\n---\n[\n", "{a: 1}"},
      // A "..." before any content ends an empty first document.
      {"...\n", "{}"},
      {"# comment\n...\n", "{}"},
      {"... # end\na: 1\n", "{}"},
      {"...", "{}"},
      {"...x: 1\n", R"({...x: 1})"},
  });
}

// SecondDocument is where ReadYaml says that the text goes on past the first document, as
// "LINE:COLUMN", or "none".
std::string SecondDocument(std::string_view text) {
  Position second{7, 7};
  if (std::holds_alternative<Error>(ReadYaml(text, "f.yaml", nullptr, &second))) return "error";
  if (second == Position{}) return "none";
  return std::to_string(second.Line) + ":" + std::to_string(second.Column);
}

// The text goes on past the first document at a "---" that more than blanks, comments and
// markers follow, or at what follows a "..." that is more than those.
TEST(ReadYamlTest, TellsWhereTheTextGoesOnPastTheFirstDocument) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"a: 1\n", "none"},
      {"", "none"},
      {"a: 1\n---\nb: 2\n", "2:1"},
      {"---\na: 1\n--- # two\nb: 2\n", "3:1"},
      {"a: 1\n--- b\n", "2:1"},
      {"a: 1\n---\n---\n[\n", "2:1"},
      {"a: 1\n...\n{b", "3:1"},
      {"a: 1\n... # end\n\n  # c\n...\n---\nb: 2\n", "6:1"},
      {"a: 1\n...\n  x\n", "3:3"},
      {"...\na: 1\n", "2:1"},
      {"a: \"\\ud83d\\ude00\"\n\t# c\n---\nb: 1\n", "3:1"},
      // A marker with nothing after it but blanks, comments and markers is no second document.
      {"a: 1\n---\n", "none"},
      {"a: 1\n--- # c\n\n# d\n", "none"},
      {"a: 1\n---\n...\n---\n", "none"},
      {"a: 1\n...\n# c\n...\n  \n", "none"},
      {"a: 1\n...", "none"},
      {"# c\n...\n", "none"},
      {"a: 1\nb: [\n---\nc: 2\n", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SecondDocument(c.text), c.want);
  }
}

// A mapping's written keys are first scanned in a short list and then, past a handful, hashed:
// a repeat is found the same way either side of the switch.
TEST(ReadYamlTest, FindsRepeatedKeysInMappingsOfAnySize) {
  const std::string prefix = "While parsing config: /etc/gw/config.yaml:";
  for (int size = 1; size <= 20; ++size) {
    std::string keys;
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) of "k" + std::to_string(i).
    for (int i = 0; i < size; ++i)
      keys.append("k")
          .append(std::to_string(i))
          .append(": ")
          .append(std::to_string(i))
          .append("\n");
    SCOPED_TRACE(size);
    EXPECT_THAT(Read(keys), StartsWith("{k"));
    for (int repeated = 0; repeated < size; ++repeated) {
      const std::string key = std::string("k").append(std::to_string(repeated));
      std::string text = keys;
      text.append("'").append(key).append("': x\n");
      std::string want = prefix;
      want.append(std::to_string(size + 1)).append(":1: key \"").append(key);
      want.append("\" repeated in one mapping; it is first at ")
          .append(std::to_string(repeated + 1))
          .append(":1");
      EXPECT_EQ(Read(text), want);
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

// PositionText writes where a value and its key stand as "key@L:C=value@L:C".
std::string PositionText(const Value& value) {
  const auto text = [](Position at) {
    return std::to_string(at.Line) + ":" + std::to_string(at.Column);
  };
  return text(value.KeyAt) + "=" + text(value.At);
}

TEST(ReadYamlTest, KeepsWhereEachKeyAndValueStands) {
  const std::string text =
      "HTTP:\n"
      "  routers:\n"
      "    r1: {service: s, 'rules': !!str x}\n"
      "    r2:\n"
      "      list: [a, &n {k: 1}]\n"
      "  é: *n\n"
      "base: &b {m: 1}\n"
      "merged:\n"
      "  <<: *b\n"
      "  own: |\n"
      "    text\n";
  auto result = ReadYaml(text, "f.yaml");
  ASSERT_TRUE(std::holds_alternative<SettingsTree>(result));
  const SettingsMap& root = std::get<SettingsTree>(result);
  const SettingsMap& http = *root.at("http").AsMap();
  const SettingsMap& routers = *http.at("routers").AsMap();
  const SettingsMap& r1 = *routers.at("r1").AsMap();
  const List& list = *routers.at("r2").AsMap()->at("list").AsList();
  const SettingsMap& merged = *root.at("merged").AsMap();
  struct Placed {
    std::string name;
    const Value& value;
    std::string want;
  };
  const Placed cases[] = {
      {"a block mapping", root.at("http"), "1:1=2:3"},
      {"a flow mapping", routers.at("r1"), "3:5=3:9"},
      {"a plain value", r1.at("service"), "3:10=3:19"},
      {"a quoted key and a tagged value", r1.at("rules"), "3:22=3:31"},
      {"list items have no key", list[0], "0:0=5:14"},
      {"an anchored mapping", list[1], "0:0=5:17"},
      {"inside an anchored mapping", list[1].AsMap()->at("k"), "5:21=5:24"},
      {"an alias stands where it is written", http.at("é"), "6:3=6:6"},
      {"inside an alias, what stands under the anchor", http.at("é").AsMap()->at("k"), "5:21=5:24"},
      {"a merged entry", merged.at("m"), "7:11=7:14"},
      {"a block scalar", merged.at("own"), "10:3=10:8"},
  };
  for (const Placed& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PositionText(c.value), c.want);
  }
}

}  // namespace
}  // namespace confsrc
