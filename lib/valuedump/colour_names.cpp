#include "valuedump/colour_names.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace valuedump {
namespace {

struct NamedParameters {
  std::string_view name;
  std::string_view parameters;
};

// The named colours: the eight basic colours with their light forms, the bold forms of both,
// the backgrounds, and semantic aliases for messages. "lightWhite" also sets a black background
// so that it stays readable on light terminals.
constexpr NamedParameters kNamedColours[] = {
    {"black", "0;30"},       {"red", "0;31"},
    {"green", "0;32"},       {"yellow", "0;33"},
    {"blue", "0;34"},        {"magenta", "0;35"},
    {"cyan", "0;36"},        {"white", "0;37"},
    {"gray", "0;90"},        {"grey", "0;90"},
    {"darkGray", "0;90"},    {"lightRed", "0;91"},
    {"lightGreen", "0;92"},  {"lightYellow", "0;93"},
    {"lightBlue", "0;94"},   {"lightMagenta", "0;95"},
    {"lightCyan", "0;96"},   {"lightWhite", "0;97;40"},
    {"blackB", "1;30"},      {"redB", "1;31"},
    {"greenB", "1;32"},      {"yellowB", "1;33"},
    {"blueB", "1;34"},       {"magentaB", "1;35"},
    {"cyanB", "1;36"},       {"whiteB", "1;37"},
    {"grayB", "1;90"},       {"lightRedB", "1;91"},
    {"lightGreenB", "1;92"}, {"lightYellowB", "1;93"},
    {"lightBlueB", "1;94"},  {"lightMagentaB", "1;95"},
    {"lightCyanB", "1;96"},  {"lightWhiteB", "1;97"},
    {"bgBlack", "40"},       {"bgRed", "41"},
    {"bgGreen", "42"},       {"bgYellow", "43"},
    {"bgBlue", "44"},        {"bgMagenta", "45"},
    {"bgCyan", "46"},        {"bgWhite", "47"},
    {"bgGray", "100"},       {"bgLightRed", "101"},
    {"bgLightGreen", "102"}, {"bgLightYellow", "103"},
    {"bgLightBlue", "104"},  {"bgLightMagenta", "105"},
    {"bgLightCyan", "106"},  {"bgLightWhite", "107"},
    {"info", "0;32"},        {"note", "1;34"},
    {"notice", "1;36"},      {"comment", "0;33"},
    {"question", "0;35"},    {"success", "1;32"},
    {"ok", "0;32"},          {"pass", "0;92"},
    {"warning", "1;33"},     {"warn", "1;33"},
    {"danger", "1;31"},      {"fail", "0;91"},
    {"error", "97;41"},      {"err", "97;41"},
    {"fatal", "1;97;41"},    {"critical", "1;37;41"},
    {"alert", "1;37;45"},    {"emergency", "1;5;97;41"},
    {"debug", "0;90"},       {"trace", "0;37"},
    {"muted", "0;90"},       {"primary", "0;34"},
    {"secondary", "0;36"},   {"highlight", "0;30;43"},
    {"important", "1;91"},   {"deprecated", "9;90"},
    {"tip", "0;96"},         {"hint", "0;94"},
    {"link", "4;34"},        {"code", "0;93"},
    {"title", "1;4"},        {"subtitle", "1;36"},
    {"header", "1;97"},      {"label", "0;96"},
    {"key", "0;36"},         {"value", "0;92"},
    {"quote", "3;37"},
};

// The text styles, usable as names of their own and as the values of "op=".
constexpr NamedParameters kTextStyles[] = {
    {"reset", "0"},         {"bold", "1"},       {"fuzzy", "2"},     {"dim", "2"},
    {"italic", "3"},        {"underscore", "4"}, {"underline", "4"}, {"blink", "5"},
    {"fastBlink", "6"},     {"reverse", "7"},    {"concealed", "8"}, {"hidden", "8"},
    {"strikethrough", "9"}, {"strike", "9"},
};

// The colours of "fg=" and "bg=", with their foreground code; a background code is 10 more.
struct BasicColour {
  std::string_view name;
  int foreground;
};

constexpr BasicColour kBasicColours[] = {
    {"black", 30},       {"red", 31},       {"green", 32},        {"yellow", 33},
    {"blue", 34},        {"magenta", 35},   {"cyan", 36},         {"white", 37},
    {"default", 39},     {"gray", 90},      {"lightRed", 91},     {"lightGreen", 92},
    {"lightYellow", 93}, {"lightBlue", 94}, {"lightMagenta", 95}, {"lightCyan", 96},
    {"lightWhite", 97},
};
constexpr int kBackgroundOffset = 10;

struct CssKeyword {
  std::string_view name;
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// The 147 colour keywords of CSS Color Module Level 3, sorted by name for the binary search.
constexpr CssKeyword kCssKeywords[] = {
    {"aliceblue", 240, 248, 255},
    {"antiquewhite", 250, 235, 215},
    {"aqua", 0, 255, 255},
    {"aquamarine", 127, 255, 212},
    {"azure", 240, 255, 255},
    {"beige", 245, 245, 220},
    {"bisque", 255, 228, 196},
    {"black", 0, 0, 0},
    {"blanchedalmond", 255, 235, 205},
    {"blue", 0, 0, 255},
    {"blueviolet", 138, 43, 226},
    {"brown", 165, 42, 42},
    {"burlywood", 222, 184, 135},
    {"cadetblue", 95, 158, 160},
    {"chartreuse", 127, 255, 0},
    {"chocolate", 210, 105, 30},
    {"coral", 255, 127, 80},
    {"cornflowerblue", 100, 149, 237},
    {"cornsilk", 255, 248, 220},
    {"crimson", 220, 20, 60},
    {"cyan", 0, 255, 255},
    {"darkblue", 0, 0, 139},
    {"darkcyan", 0, 139, 139},
    {"darkgoldenrod", 184, 134, 11},
    {"darkgray", 169, 169, 169},
    {"darkgreen", 0, 100, 0},
    {"darkgrey", 169, 169, 169},
    {"darkkhaki", 189, 183, 107},
    {"darkmagenta", 139, 0, 139},
    {"darkolivegreen", 85, 107, 47},
    {"darkorange", 255, 140, 0},
    {"darkorchid", 153, 50, 204},
    {"darkred", 139, 0, 0},
    {"darksalmon", 233, 150, 122},
    {"darkseagreen", 143, 188, 143},
    {"darkslateblue", 72, 61, 139},
    {"darkslategray", 47, 79, 79},
    {"darkslategrey", 47, 79, 79},
    {"darkturquoise", 0, 206, 209},
    {"darkviolet", 148, 0, 211},
    {"deeppink", 255, 20, 147},
    {"deepskyblue", 0, 191, 255},
    {"dimgray", 105, 105, 105},
    {"dimgrey", 105, 105, 105},
    {"dodgerblue", 30, 144, 255},
    {"firebrick", 178, 34, 34},
    {"floralwhite", 255, 250, 240},
    {"forestgreen", 34, 139, 34},
    {"fuchsia", 255, 0, 255},
    {"gainsboro", 220, 220, 220},
    {"ghostwhite", 248, 248, 255},
    {"gold", 255, 215, 0},
    {"goldenrod", 218, 165, 32},
    {"gray", 128, 128, 128},
    {"green", 0, 128, 0},
    {"greenyellow", 173, 255, 47},
    {"grey", 128, 128, 128},
    {"honeydew", 240, 255, 240},
    {"hotpink", 255, 105, 180},
    {"indianred", 205, 92, 92},
    {"indigo", 75, 0, 130},
    {"ivory", 255, 255, 240},
    {"khaki", 240, 230, 140},
    {"lavender", 230, 230, 250},
    {"lavenderblush", 255, 240, 245},
    {"lawngreen", 124, 252, 0},
    {"lemonchiffon", 255, 250, 205},
    {"lightblue", 173, 216, 230},
    {"lightcoral", 240, 128, 128},
    {"lightcyan", 224, 255, 255},
    {"lightgoldenrodyellow", 250, 250, 210},
    {"lightgray", 211, 211, 211},
    {"lightgreen", 144, 238, 144},
    {"lightgrey", 211, 211, 211},
    {"lightpink", 255, 182, 193},
    {"lightsalmon", 255, 160, 122},
    {"lightseagreen", 32, 178, 170},
    {"lightskyblue", 135, 206, 250},
    {"lightslategray", 119, 136, 153},
    {"lightslategrey", 119, 136, 153},
    {"lightsteelblue", 176, 196, 222},
    {"lightyellow", 255, 255, 224},
    {"lime", 0, 255, 0},
    {"limegreen", 50, 205, 50},
    {"linen", 250, 240, 230},
    {"magenta", 255, 0, 255},
    {"maroon", 128, 0, 0},
    {"mediumaquamarine", 102, 205, 170},
    {"mediumblue", 0, 0, 205},
    {"mediumorchid", 186, 85, 211},
    {"mediumpurple", 147, 112, 219},
    {"mediumseagreen", 60, 179, 113},
    {"mediumslateblue", 123, 104, 238},
    {"mediumspringgreen", 0, 250, 154},
    {"mediumturquoise", 72, 209, 204},
    {"mediumvioletred", 199, 21, 133},
    {"midnightblue", 25, 25, 112},
    {"mintcream", 245, 255, 250},
    {"mistyrose", 255, 228, 225},
    {"moccasin", 255, 228, 181},
    {"navajowhite", 255, 222, 173},
    {"navy", 0, 0, 128},
    {"oldlace", 253, 245, 230},
    {"olive", 128, 128, 0},
    {"olivedrab", 107, 142, 35},
    {"orange", 255, 165, 0},
    {"orangered", 255, 69, 0},
    {"orchid", 218, 112, 214},
    {"palegoldenrod", 238, 232, 170},
    {"palegreen", 152, 251, 152},
    {"paleturquoise", 175, 238, 238},
    {"palevioletred", 219, 112, 147},
    {"papayawhip", 255, 239, 213},
    {"peachpuff", 255, 218, 185},
    {"peru", 205, 133, 63},
    {"pink", 255, 192, 203},
    {"plum", 221, 160, 221},
    {"powderblue", 176, 224, 230},
    {"purple", 128, 0, 128},
    {"red", 255, 0, 0},
    {"rosybrown", 188, 143, 143},
    {"royalblue", 65, 105, 225},
    {"saddlebrown", 139, 69, 19},
    {"salmon", 250, 128, 114},
    {"sandybrown", 244, 164, 96},
    {"seagreen", 46, 139, 87},
    {"seashell", 255, 245, 238},
    {"sienna", 160, 82, 45},
    {"silver", 192, 192, 192},
    {"skyblue", 135, 206, 235},
    {"slateblue", 106, 90, 205},
    {"slategray", 112, 128, 144},
    {"slategrey", 112, 128, 144},
    {"snow", 255, 250, 250},
    {"springgreen", 0, 255, 127},
    {"steelblue", 70, 130, 180},
    {"tan", 210, 180, 140},
    {"teal", 0, 128, 128},
    {"thistle", 216, 191, 216},
    {"tomato", 255, 99, 71},
    {"turquoise", 64, 224, 208},
    {"violet", 238, 130, 238},
    {"wheat", 245, 222, 179},
    {"white", 255, 255, 255},
    {"whitesmoke", 245, 245, 245},
    {"yellow", 255, 255, 0},
    {"yellowgreen", 154, 205, 50},
};
static_assert(std::size(kCssKeywords) == 147);
static_assert(std::ranges::is_sorted(kCssKeywords, {}, &CssKeyword::name));

template <typename Entry, std::size_t N>
const Entry* findByName(const Entry (&table)[N], std::string_view name) {
  const Entry* found = std::ranges::find(table, name, &Entry::name);
  return found == std::end(table) ? nullptr : found;
}

const CssKeyword* findCssKeyword(std::string_view name) {
  const CssKeyword* found = std::ranges::lower_bound(kCssKeywords, name, {}, &CssKeyword::name);
  return found != std::end(kCssKeywords) && found->name == name ? found : nullptr;
}

// trueColour gives the 24-bit colour parameters: introducer 38 for a foreground, 48 for a
// background.
std::string trueColour(int introducer, const CssKeyword& keyword) {
  return std::to_string(introducer) + ";2;" + std::to_string(keyword.red) + ";" +
         std::to_string(keyword.green) + ";" + std::to_string(keyword.blue);
}

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<std::string> colourSetting(std::string_view value, bool background) {
  if (const BasicColour* colour = findByName(kBasicColours, value)) {
    return std::to_string(colour->foreground + (background ? kBackgroundOffset : 0));
  }
  if (const CssKeyword* keyword = findCssKeyword(value)) {
    return trueColour(background ? 48 : 38, *keyword);
  }
  return std::nullopt;
}

std::optional<std::string> styleSetting(std::string_view value) {
  std::string codes;
  for (std::string_view styleName : splitAt(value, ',')) {
    const NamedParameters* style = findByName(kTextStyles, styleName);
    if (style == nullptr) return std::nullopt;
    if (!codes.empty()) codes += ';';
    codes += style->parameters;
  }
  return codes;
}

std::optional<std::string> settingsParameters(std::string_view settings) {
  std::string codes;
  for (std::string_view setting : splitAt(settings, ';')) {
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = setting.substr(0, equals);
    const std::string_view value = setting.substr(equals + 1);
    std::optional<std::string> code;
    if (key == "fg" || key == "bg") {
      code = colourSetting(value, key == "bg");
    } else if (key == "op") {
      code = styleSetting(value);
    }
    if (!code) return std::nullopt;
    if (!codes.empty()) codes += ';';
    codes += *code;
  }
  return codes;
}

}  // namespace

std::optional<std::string> colourParameters(std::string_view name) {
  if (const NamedParameters* colour = findByName(kNamedColours, name)) {
    return std::string(colour->parameters);
  }
  if (const NamedParameters* style = findByName(kTextStyles, name)) {
    return std::string(style->parameters);
  }
  if (const CssKeyword* keyword = findCssKeyword(name)) return trueColour(38, *keyword);
  if (name.find('=') != std::string_view::npos) return settingsParameters(name);
  return std::nullopt;
}

}  // namespace valuedump
