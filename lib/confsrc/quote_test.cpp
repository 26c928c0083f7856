#include "confsrc/quote.h"

#include <gtest/gtest.h>

namespace confsrc {
namespace {

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"config", "\"config\""},
      {"", "\"\""},
      {"[/a /b c]", "\"[/a /b c]\""},
      {R"(say "hi"\)", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"Größe ſ 日本", "\"Größe ſ 日本\""},
      {"\xff\xfe"
       "a",
       R"("\xff\xfea")"},
      {"\xc3", R"("\xc3")"},
      {"\u00a0\u200b", R"("\u00a0\u200b")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"😀", "\"😀\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

}  // namespace
}  // namespace confsrc
