#include "valuedump/markup.h"

#include <gtest/gtest.h>

#include <string>

namespace valuedump {
namespace {

TEST(ColourMarkupTest, WrapsAnElementAndLeavesAnEmptyOneOut) {
  EXPECT_EQ(ColourMarkup("gray", "#len=2"), "<gray>#len=2</>");
  EXPECT_EQ(ColourMarkup("green", "a\nb"), "<green>a\nb</>");
  EXPECT_EQ(ColourMarkup("green", ""), "");
}

TEST(RenderMarkupTest, RendersEachWayByTheSwitch) {
  struct Case {
    std::string piece;
    std::string on;
    std::string off;
  };
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"<green>x</>", "\x1b[0;32mx\x1b[0m", "x"},
      {"<red>a</> and <bold>b</>", "\x1b[0;31ma\x1b[0m and \x1b[1mb\x1b[0m", "a and b"},
      {"<red>a\nb</>", "\x1b[0;31ma\nb\x1b[0m", "a\nb"},
      // The shortest inner run wins, so the outer span ends at the inner "</>".
      {"<red>a<blue>b</>c</>", "\x1b[0;31ma<blue>b\x1b[0mc</>", "abc"},
      // An unknown name stays, and its inner text is not searched again.
      {"<nosuch>x</>", "<nosuch>x</>", "x"},
      {"<nosuch><red>x</></>", "<nosuch><red>x</></>", "x"},
      // Empty spans vanish whatever their name.
      {"a<red></>b", "ab", "ab"},
      {"a<nosuch></>b", "ab", "ab"},
      // A replacement lands where the span's text first occurs, here inside the unknown span.
      {"<nosuch><red>x</> <red>x</>", "<nosuch>\x1b[0;31mx\x1b[0m <red>x</>", "x x"},
      // A span that renders to nothing joins the text around it, which can form a copy.
      {"<re<x></>d>hi</> <red>hi</>", "\x1b[0;31mhi\x1b[0m <red>hi</>", "<red>hi hi"},
      // Without "</>" nothing is rendered or removed.
      {"a<id>b", "a<id>b", "a<id>b"},
      {"<red>x", "<red>x", "<red>x"},
      {"<red>x</> <blue>y", "\x1b[0;31mx\x1b[0m <blue>y", "x y"},
      // A name needs at least one character out of letters, digits and "_=,;".
      {"<>x</>", "<>x</>", "x"},
      {"<a-b>x</>", "<a-b>x</>", "<a-b>x"},
      {"</>", "</>", ""},
      // Removal is one pass: runs that removal joins up stay.
      {"<<a>b></>", "<<a>b></>", "<b>"},
      {"x < y</>", "x < y</>", "x < y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(RenderMarkup(c.piece, true), c.on);
    EXPECT_EQ(RenderMarkup(c.piece, false), c.off);
  }
}

TEST(RenderMarkupTest, KnowsTheNamedColoursStylesCssKeywordsAndSettings) {
  struct Case {
    std::string name;
    std::string parameters;  // empty: not in the table, the span stays unchanged
  };
  const Case cases[] = {
      {"magenta", "0;35"},
      {"gray", "0;90"},
      {"green", "0;32"},
      {"red", "0;31"},
      {"redB", "1;31"},
      {"lightBlue", "0;94"},
      {"lightWhite", "0;97;40"},
      {"bgLightCyan", "106"},
      {"bold", "1"},
      {"underscore", "4"},
      {"strikethrough", "9"},
      {"error", "97;41"},
      {"warning", "1;33"},
      {"tomato", "38;2;255;99;71"},
      {"aliceblue", "38;2;240;248;255"},
      {"yellowgreen", "38;2;154;205;50"},
      {"lightblue", "38;2;173;216;230"},
      {"lightgoldenrodyellow", "38;2;250;250;210"},
      {"fg=red", "31"},
      {"bg=lightBlue", "104"},
      {"fg=default;bg=default", "39;49"},
      {"op=bold,underscore", "1;4"},
      {"fg=red;bg=white;op=bold", "31;47;1"},
      {"fg=tomato;bg=navy", "38;2;255;99;71;48;2;0;0;128"},
      {"op=reverse;fg=cyan", "7;36"},
      {"Red", ""},
      {"nosuch", ""},
      {"fg=nosuch", ""},
      {"fg=red;", ""},
      {"fg=", ""},
      {"op=bold,", ""},
      {"op=red", ""},
      {"size=3", ""},
      {"=", ""},
      {"fg=redB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string span = "<" + c.name + ">t</>";
    const std::string want = c.parameters.empty() ? span : "\x1b[" + c.parameters + "mt\x1b[0m";
    EXPECT_EQ(RenderMarkup(span, true), want);
    EXPECT_EQ(RenderMarkup(span, false), "t");
  }
}

}  // namespace
}  // namespace valuedump
