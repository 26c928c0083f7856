/*
 * Renders a settings tree as a single string, so that two trees can be compared as text. The two
 * overloads recurse into each other: a value is dispatched on the type it holds, lists and maps
 * render their children first, and the pieces are joined on the way back up.
 */
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "confsrc/config.h"
#include "confsrc/quote.h"

namespace testsupport {

// TreeText writes a settings tree's value in one line with its type visible, for comparisons in
// tests: null, true, 12, 12u (unsigned), 1.5f, @2024-1-31T1:2:3.5+60 (timestamp), "text", [a, b]
// and {key: value, ...} with the keys sorted.
inline std::string TreeText(const confsrc::Value& value);

inline std::string TreeText(const confsrc::SettingsMap& map) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : map) entries.push_back(std::string(key) + ": " + TreeText(value));
  // Sorts whole entries, not bare keys, so the colon takes part: keys a and a1 come out as {a1: 2,
  // a: 1}.
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? ", " : "") + entries[i];
  return out + "}";
}

inline std::string TreeText(const confsrc::Value& value) {
  struct Writer {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u) + "u"; }
    std::string operator()(double d) const {
      char buffer[40];
      // 17 significant digits keep any two different doubles apart, so 0.1 prints as
      // 0.10000000000000001f.
      std::snprintf(buffer, sizeof buffer, "%.17gf", d);
      return buffer;
    }
    std::string operator()(const confsrc::Timestamp& t) const {
      std::string out = "@" + std::to_string(t.Year) + "-" + std::to_string(t.Month) + "-" +
                        std::to_string(t.Day);
      // Nothing is zero-padded, and the last number counts nanoseconds: .5 is 5 ns, not half a
      // second.
      if (t.HasTime) {
        out += "T" + std::to_string(t.Hour) + ":" + std::to_string(t.Minute) + ":" +
               std::to_string(t.Second) + "." + std::to_string(t.Nanosecond);
      }
      // A negative offset brings its own sign; zero prints +0, unlike an absent offset, which
      // prints nothing.
      if (t.OffsetMinutes)
        out += (*t.OffsetMinutes < 0 ? "" : "+") + std::to_string(*t.OffsetMinutes);
      return out;
    }
    std::string operator()(std::string_view s) const { return confsrc::Quote(s); }
    std::string operator()(const confsrc::List& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) out += (i > 0 ? ", " : "") + TreeText(list[i]);
      return out + "]";
    }
    // The pointer must not be null.
    std::string operator()(const confsrc::SettingsMap* map) const { return TreeText(*map); }
  };
  return std::visit(Writer{}, value.Data);
}

}  // namespace testsupport
