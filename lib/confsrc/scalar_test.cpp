#include "confsrc/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testsupport/settings_tree_text.h"

namespace confsrc {
namespace {

using testsupport::TreeText;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string Core(std::string_view type) { return std::string(kCoreTagPrefix) + std::string(type); }

Value Text(std::string_view text) { return Value{text}; }

std::string Describe(const std::optional<Value>& value) {
  return value ? TreeText(*value) : "unfit for its tag";
}

TEST(TypeScalarTest, AppliesTheRulesInOrder) {
  struct Case {
    std::string text;
    std::string tag;
    bool plain;
    std::optional<Value> want;
  };
  const Timestamp date{.Year = 2024, .Month = 1, .Day = 31, .OffsetMinutes = std::nullopt};
  const Timestamp zoned{.Year = 2001,
                        .Month = 12,
                        .Day = 14,
                        .Hour = 21,
                        .Minute = 59,
                        .Second = 43,
                        .Nanosecond = 100'000'000,
                        .HasTime = true,
                        .OffsetMinutes = -300};
  const Timestamp spaced{.Year = 2001,
                         .Month = 2,
                         .Day = 3,
                         .Hour = 4,
                         .Minute = 5,
                         .Second = 6,
                         .HasTime = true,
                         .OffsetMinutes = std::nullopt};
  const Case cases[] = {
      // A core-schema scalar tag decides the type whatever the style; any other tag, !!map
      // included, gives text.
      {"42", Core("str"), true, Text("42")},
      {"12", Core("int"), false, Value{std::int64_t{12}}},
      {"0x1_0", Core("int"), true, Value{std::int64_t{16}}},
      {"7", Core("float"), true, Value{7.0}},
      {"-.inf", Core("float"), true, Value{-kInf}},
      {"yes", Core("str"), true, Text("yes")},
      {"True", Core("bool"), false, Value{true}},
      {"~", Core("null"), true, Value{}},
      {"", Core("null"), false, Value{}},
      {"2024-01-31", Core("timestamp"), false, Value{date}},
      {"aGVsbG8=", Core("binary"), true, Text("hello")},
      {"aGVs\n bG8h\n", Core("binary"), false, Text("hello!")},
      {"12", "tag:example.com,2000:thing", true, Text("12")},
      {"true", "!", true, Text("true")},
      {"12", Core("map"), true, Text("12")},
      // Values that do not fit their tag.
      {"abc", Core("int"), true, std::nullopt},
      {"1.5", Core("int"), true, std::nullopt},
      {"yes", Core("bool"), true, std::nullopt},
      {"x", Core("null"), true, std::nullopt},
      {"one", Core("float"), true, std::nullopt},
      {"2024-02-30", Core("timestamp"), true, std::nullopt},
      {"a*b=", Core("binary"), true, std::nullopt},
      {"aGVsbG8", Core("binary"), true, std::nullopt},
      // Untagged, a quoted or block scalar is text, whatever it reads as.
      {"true", "", false, Text("true")},
      {"42", "", false, Text("42")},
      {"", "", false, Text("")},
      // Plain empty, ~ and null in three spellings are null; other spellings are text.
      {"", "", true, Value{}},
      {"~", "", true, Value{}},
      {"null", "", true, Value{}},
      {"Null", "", true, Value{}},
      {"NULL", "", true, Value{}},
      {"nULL", "", true, Text("nULL")},
      // true and false in three spellings are booleans; yes, no, on, off, y and n stay text.
      {"true", "", true, Value{true}},
      {"True", "", true, Value{true}},
      {"TRUE", "", true, Value{true}},
      {"false", "", true, Value{false}},
      {"False", "", true, Value{false}},
      {"FALSE", "", true, Value{false}},
      {"tRUE", "", true, Text("tRUE")},
      {"yes", "", true, Text("yes")},
      {"no", "", true, Text("no")},
      {"on", "", true, Text("on")},
      {"off", "", true, Text("off")},
      {"y", "", true, Text("y")},
      {"n", "", true, Text("n")},
      // Infinities with an optional sign, and NaN, in three spellings each.
      {".inf", "", true, Value{kInf}},
      {"+.Inf", "", true, Value{kInf}},
      {"-.INF", "", true, Value{-kInf}},
      {".NaN", "", true, Value{std::nan("")}},
      {".nAn", "", true, Text(".nAn")},
      // A leading digit or sign: a timestamp comes first, and only a real date and time is one.
      {"2024-01-31", "", true, Value{date}},
      {"2024-1-31", "", true, Value{date}},
      {"2001-12-14t21:59:43.10-05:00", "", true, Value{zoned}},
      {"2001-2-3 4:05:06", "", true, Value{spaced}},
      {"2024-02-30", "", true, Text("2024-02-30")},
      {"2023-02-29", "", true, Text("2023-02-29")},
      {"2001-12-14T25:00:00Z", "", true, Text("2001-12-14T25:00:00Z")},
      {"2001-12-14T21:59:43", "", true, Text("2001-12-14T21:59:43")},
      {"2001-12-14 21:59:43Z", "", true, Text("2001-12-14 21:59:43Z")},
      // Then signed integers in every base, with underscores and signs.
      {"42", "", true, Value{std::int64_t{42}}},
      {"-42", "", true, Value{std::int64_t{-42}}},
      {"+42", "", true, Value{std::int64_t{42}}},
      {"1_000", "", true, Value{std::int64_t{1000}}},
      {"0x1F", "", true, Value{std::int64_t{31}}},
      {"-0X1f", "", true, Value{std::int64_t{-31}}},
      {"0o17", "", true, Value{std::int64_t{15}}},
      {"0O17", "", true, Value{std::int64_t{15}}},
      {"017", "", true, Value{std::int64_t{15}}},
      {"0b101", "", true, Value{std::int64_t{5}}},
      {"-0B1", "", true, Value{std::int64_t{-1}}},
      {"0", "", true, Value{std::int64_t{0}}},
      {"9223372036854775807", "", true, Value{std::numeric_limits<std::int64_t>::max()}},
      {"-9223372036854775808", "", true, Value{std::numeric_limits<std::int64_t>::min()}},
      // Then the unsigned range, then the float form.
      {"9223372036854775808", "", true, Value{std::uint64_t{9223372036854775808u}}},
      {"0xFFFFFFFFFFFFFFFF", "", true, Value{std::numeric_limits<std::uint64_t>::max()}},
      {"18446744073709551616", "", true, Value{18446744073709551616.0}},
      {"-9223372036854775809", "", true, Value{-9223372036854775809.0}},
      {"09", "", true, Value{9.0}},
      {"1.5", "", true, Value{1.5}},
      {"-1.", "", true, Value{-1.0}},
      {"+.5", "", true, Value{0.5}},
      {"1e3", "", true, Value{1000.0}},
      {"1_0.2_5E-1", "", true, Value{1.025}},
      {"1e999", "", true, Value{kInf}},
      {"-1e999", "", true, Value{-kInf}},
      {"1e-999", "", true, Value{0.0}},
      // Otherwise text.
      {"0x1G", "", true, Text("0x1G")},
      {"+", "", true, Text("+")},
      {"-", "", true, Text("-")},
      {"1e", "", true, Text("1e")},
      {"1.2.3", "", true, Text("1.2.3")},
      {"127.0.0.1:3001", "", true, Text("127.0.0.1:3001")},
      {"0x", "", true, Text("0x")},
      // A leading point: a decimal fraction, else text.
      {".5", "", true, Value{0.5}},
      {".5e1", "", true, Value{5.0}},
      {".", "", true, Text(".")},
      {".x", "", true, Text(".x")},
      // Anything else is text.
      {"hello world", "", true, Text("hello world")},
      {"A && B || C", "", true, Text("A && B || C")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.tag + (c.plain ? " plain" : " quoted"));
    Arena arena;
    EXPECT_EQ(Describe(TypeScalar(c.text, c.tag, c.plain, arena)), Describe(c.want));
  }
}

}  // namespace
}  // namespace confsrc
