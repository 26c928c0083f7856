#include "confsrc/scalar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace confsrc {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, text) != words.end();
}

bool isNull(std::string_view text) { return isOneOf(text, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> parseBool(std::string_view text) {
  if (isOneOf(text, {"true", "True", "TRUE"})) return true;
  if (isOneOf(text, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

std::optional<double> parseInfinityOrNaN(std::string_view text) {
  if (isOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (isOneOf(text, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Cursor reads a text from left to right for the timestamp grammar.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // number reads between minDigits and maxDigits decimal digits.
  std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
    int value = 0;
    std::size_t count = 0;
    while (count < maxDigits && at < text.size() && isDigit(text[at])) {
      value = value * 10 + (text[at++] - '0');
      ++count;
    }
    if (count < minDigits) return std::nullopt;
    return value;
  }
};

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// readClock reads "h:m:s" and an optional fraction into the timestamp.
bool readClock(Cursor& cursor, Timestamp& stamp) {
  const auto hour = cursor.number(1, 2);
  if (!hour || !cursor.take(':')) return false;
  const auto minute = cursor.number(1, 2);
  if (!minute || !cursor.take(':')) return false;
  const auto second = cursor.number(1, 2);
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return false;
  stamp.HasTime = true;
  stamp.Hour = static_cast<std::int8_t>(*hour);
  stamp.Minute = static_cast<std::int8_t>(*minute);
  stamp.Second = static_cast<std::int8_t>(*second);
  if (cursor.take('.')) {
    std::int32_t scale = 100'000'000;
    std::size_t digits = 0;
    while (!cursor.done() && isDigit(cursor.text[cursor.at])) {
      // Digits past the nanosecond are read and dropped.
      stamp.Nanosecond += (cursor.text[cursor.at++] - '0') * scale;
      scale /= 10;
      ++digits;
    }
    if (digits == 0) return false;
  }
  return true;
}

bool readZone(Cursor& cursor, Timestamp& stamp) {
  if (cursor.take('Z')) {
    stamp.OffsetMinutes = 0;
    return true;
  }
  int sign = 1;
  if (cursor.take('-')) {
    sign = -1;
  } else if (!cursor.take('+')) {
    return false;
  }
  const auto hours = cursor.number(2, 2);
  if (!hours || !cursor.take(':')) return false;
  const auto minutes = cursor.number(2, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return false;
  stamp.OffsetMinutes = static_cast<std::int16_t>(sign * (*hours * 60 + *minutes));
  return true;
}

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// parseInteger reads a signed integer, or an unsigned one above the signed range, in decimal,
// hexadecimal (0x), octal (0o or a leading 0) or binary (0b), with an optional sign. Underscores
// must already be removed.
std::optional<Value> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    const char marker = text[1];
    if (marker == 'x' || marker == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (marker == 'o' || marker == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (marker == 'b' || marker == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto signedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > signedMax + 1) return std::nullopt;
    // Negating in unsigned arithmetic keeps the most negative value representable.
    return Value{static_cast<std::int64_t>(0 - magnitude)};
  }
  if (magnitude <= signedMax) return Value{static_cast<std::int64_t>(magnitude)};
  return Value{magnitude};
}

// isFloatForm checks an optional sign, digits with an optional point and further digits or a
// point followed by digits, and an optional exponent.
bool isFloatForm(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// decimalMagnitude estimates the power of ten of a number in float form, enough to tell an
// overflow from an underflow.
long long decimalMagnitude(std::string_view text) {
  std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  long long integerDigits = 0, leadingZeros = 0;
  bool seenNonZero = false, afterPoint = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    if (text[at] == '.') {
      afterPoint = true;
    } else if (!seenNonZero && text[at] == '0') {
      if (afterPoint) ++leadingZeros;
    } else {
      seenNonZero = true;
      if (!afterPoint) ++integerDigits;
    }
  }
  long long exponent = 0;
  if (at < text.size()) {
    ++at;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
    for (; at < text.size() && exponent < 1'000'000; ++at)
      exponent = exponent * 10 + (text[at] - '0');
    if (negative) exponent = -exponent;
  }
  return (integerDigits > 0 ? integerDigits - 1 : -(leadingZeros + 1)) + exponent;
}

std::optional<double> parseFloat(std::string_view text) {
  if (!isFloatForm(text)) return std::nullopt;
  const bool negative = text[0] == '-';
  std::string_view digits = text;
  if (digits[0] == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = decimalMagnitude(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// parseNumber applies the numeric part of the plain-scalar rules: timestamp, signed integer,
// unsigned integer, floating-point number.
std::optional<Value> parseNumber(std::string_view text) {
  if (auto stamp = ParseTimestamp(text)) return Value{*stamp};
  const std::string bare = withoutUnderscores(text);
  if (auto integer = parseInteger(bare)) return integer;
  if (auto number = parseFloat(bare)) return Value{*number};
  return std::nullopt;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int bitCount = 0, padding = 0, symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    ++symbols;
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::size_t index = alphabet.find(c);
    if (index == std::string_view::npos || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(index);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out += static_cast<char>((bits >> bitCount) & 0xff);
    }
  }
  if (symbols % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

std::optional<Value> typeTagged(std::string_view text, std::string_view type, Arena& arena) {
  if (type == "str") return Value{text};
  if (type == "null") return isNull(text) ? std::optional<Value>(Value{}) : std::nullopt;
  if (type == "bool") {
    if (auto boolean = parseBool(text)) return Value{*boolean};
    return std::nullopt;
  }
  if (type == "int") return parseInteger(withoutUnderscores(text));
  if (type == "float") {
    if (auto special = parseInfinityOrNaN(text)) return Value{*special};
    const std::string bare = withoutUnderscores(text);
    if (auto integer = parseInteger(bare)) {
      if (const auto* s = std::get_if<std::int64_t>(&integer->Data)) {
        return Value{static_cast<double>(*s)};
      }
      return Value{static_cast<double>(std::get<std::uint64_t>(integer->Data))};
    }
    if (auto number = parseFloat(bare)) return Value{*number};
    return std::nullopt;
  }
  if (type == "timestamp") {
    if (auto stamp = ParseTimestamp(text)) return Value{*stamp};
    return std::nullopt;
  }
  if (type == "binary") {
    if (auto bytes = decodeBase64(text)) return Value{arena.Text(*bytes)};
    return std::nullopt;
  }
  return Value{text};
}

}  // namespace

std::optional<Timestamp> ParseTimestamp(std::string_view text) {
  Cursor cursor{text};
  Timestamp stamp;
  const auto year = cursor.number(4, 4);
  if (!year || !cursor.take('-')) return std::nullopt;
  const auto month = cursor.number(1, 2);
  if (!month || !cursor.take('-')) return std::nullopt;
  const auto day = cursor.number(1, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) {
    return std::nullopt;
  }
  stamp.Year = static_cast<std::int16_t>(*year);
  stamp.Month = static_cast<std::int8_t>(*month);
  stamp.Day = static_cast<std::int8_t>(*day);
  if (cursor.take('T') || cursor.take('t')) {
    if (!readClock(cursor, stamp) || !readZone(cursor, stamp)) return std::nullopt;
  } else if (cursor.take(' ')) {
    if (!readClock(cursor, stamp)) return std::nullopt;
  }
  if (!cursor.done()) return std::nullopt;
  return stamp;
}

std::optional<Value> TypeScalar(std::string_view text, std::string_view tag, bool plain,
                                Arena& arena) {
  if (!tag.empty()) {
    if (tag.starts_with(kCoreTagPrefix)) {
      return typeTagged(text, tag.substr(kCoreTagPrefix.size()), arena);
    }
    return Value{text};
  }
  if (!plain) return Value{text};
  if (isNull(text)) return Value{};
  if (auto boolean = parseBool(text)) return Value{*boolean};
  if (auto special = parseInfinityOrNaN(text)) return Value{*special};
  const char first = text[0];
  if (isDigit(first) || first == '+' || first == '-') {
    if (auto number = parseNumber(text)) return number;
  } else if (first == '.') {
    if (auto number = parseFloat(text)) return Value{*number};
  }
  return Value{text};
}

}  // namespace confsrc
