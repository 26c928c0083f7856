#include "config_schema.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "config/keys.h"
#include "confsrc/fold.h"
#include "json_text.h"

namespace tools {
namespace {

struct Member;

// Json is a JSON value being built: an object (its members in order), an array, or a scalar
// as written in JSON.
struct Json {
  enum class Type { Object, Array, Scalar };
  Type Is = Type::Object;
  std::vector<Member> Members;
  std::vector<Json> Items;
  std::string Written;
};

struct Member {
  std::string Name;
  Json Value;
};

Json object(std::initializer_list<Member> members) {
  Json json;
  json.Members.assign(members.begin(), members.end());
  return json;
}

Json array(std::vector<Json> items) {
  Json json;
  json.Is = Json::Type::Array;
  json.Items = std::move(items);
  return json;
}

Json text(std::string_view value) {
  Json json;
  json.Is = Json::Type::Scalar;
  AppendJsonText(json.Written, value);
  return json;
}

Json types(std::initializer_list<std::string_view> names) {
  std::vector<Json> items;
  for (const std::string_view name : names) items.push_back(text(name));
  return array(std::move(items));
}

void write(std::string& out, const Json& json, int indent) {
  const auto newline = [&out](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  switch (json.Is) {
    case Json::Type::Scalar:
      out += json.Written;
      return;
    case Json::Type::Array: {
      // An array of scalars (a few type names) reads best on one line.
      const bool scalars = std::all_of(json.Items.begin(), json.Items.end(), [](const Json& item) {
        return item.Is == Json::Type::Scalar;
      });
      out += '[';
      for (std::size_t i = 0; i < json.Items.size(); ++i) {
        if (i > 0) out += scalars ? ", " : ",";
        if (!scalars) newline(indent + 1);
        write(out, json.Items[i], indent + 1);
      }
      if (!scalars) newline(indent);
      out += ']';
      return;
    }
    case Json::Type::Object:
      if (json.Members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < json.Members.size(); ++i) {
        if (i > 0) out += ',';
        newline(indent + 1);
        AppendJsonText(out, json.Members[i].Name);
        out += ": ";
        write(out, json.Members[i].Value, indent + 1);
      }
      newline(indent);
      out += '}';
      return;
  }
}

// utf8 is the code point encoded in UTF-8 (two bytes or more: it is not ASCII).
std::string utf8(std::uint32_t c) {
  const int continuations = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  static constexpr std::uint32_t kLead[] = {0, 0xC0, 0xE0, 0xF0};
  std::string encoded(1, static_cast<char>(kLead[continuations] | (c >> (6 * continuations))));
  for (int i = continuations - 1; i >= 0; --i) {
    encoded += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
  }
  return encoded;
}

// foldedToASCII maps each ASCII letter to the other characters that the gateway's folding turns
// into it besides its capital (the Kelvin sign into "k"), each as a regular expression writes it.
std::map<char, std::string> foldedToASCII() {
  std::map<char, std::string> others;
  for (std::uint32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string encoded = utf8(c);
    const std::string folded = confsrc::FoldKey(encoded);
    if (folded.size() != 1) continue;
    // \uXXXX reads alike in the patterns of JSON Schema and of its validators; a character
    // beyond it is written as itself.
    if (c < 0x10000) {
      static constexpr std::string_view kHex = "0123456789ABCDEF";
      std::string escape = "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) escape += kHex[(c >> shift) & 0xF];
      others[folded[0]] += escape;
    } else {
      others[folded[0]] += encoded;
    }
  }
  return others;
}

// literally is a pattern that matches exactly the text.
std::string literally(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// anyCase is a pattern that matches the folded key written in any letter case, as the gateway
// matches it.
std::string anyCase(std::string_view folded) {
  static const std::map<char, std::string> others = foldedToASCII();
  std::string pattern;
  for (const char c : folded) {
    if (c >= 'a' && c <= 'z') {
      pattern += '[';
      pattern += c;
      pattern += static_cast<char>(c - 'a' + 'A');
      if (const auto found = others.find(c); found != others.end()) pattern += found->second;
      pattern += ']';
    } else {
      pattern += literally(std::string_view(&c, 1));
    }
  }
  return pattern;
}

Json reference(std::string_view name) {
  return object({{"$ref", text("#/$defs/" + std::string(name))}});
}

// valueOf is the schema of a key's value: a place, or a leaf's scalar. Null counts as absent.
Json valueOf(const config::Key& key) {
  if (key.Holds != config::Place::Leaf) return reference(config::layoutOf(key.Holds).Name);
  return object(
      {{"description", text(key.About)},
       {"type", types({key.Is == config::Scalar::Boolean ? "boolean" : "string", "null"})}});
}

// present is a schema that holds when some key of a mapping matches the pattern and its value
// does not match failing: "not all such keys fail", which no such key at all does not satisfy.
Json present(const std::string& pattern, Json failing) {
  Json keys;
  keys.Members.push_back({"^" + pattern + "$", std::move(failing)});
  return object({{"not", object({{"patternProperties", std::move(keys)}})}});
}

// requiredPath holds when the dotted path parts[first..] is found as the gateway looks it up: a
// key holding dots first, then its parts nested, and the value found not null.
Json requiredPath(const std::vector<std::string_view>& parts, std::size_t first) {
  std::vector<Json> ways;
  for (std::size_t last = parts.size(); last > first; --last) {
    std::string key(parts[first]);
    for (std::size_t i = first + 1; i < last; ++i) {
      key += '.';
      key += parts[i];
    }
    Json failing = last == parts.size() ? object({{"type", text("null")}})
                                        : object({{"not", requiredPath(parts, last)}});
    ways.push_back(present(anyCase(key), std::move(failing)));
  }
  if (ways.size() == 1) return std::move(ways.front());
  Json any;
  any.Members.push_back({"anyOf", array(std::move(ways))});
  return any;
}

// dotted adds the patterns of the keys with dots that a section splits into nested keys, below
// the key that pattern matches.
void dotted(Json& patterns, const std::string& pattern, const config::Key& key) {
  if (key.Holds == config::Place::Leaf) {
    // A leaf holding keys is a mapping, where text or a boolean is expected; only nulls inside
    // it leave it absent.
    patterns.Members.push_back({"^" + pattern + "\\..*$", object({{"type", text("null")}})});
    return;
  }
  for (const config::Key& inner : config::layoutOf(key.Holds).Keys) {
    const std::string innerPattern = pattern + "\\." + anyCase(inner.Folded);
    patterns.Members.push_back({"^" + innerPattern + "$", valueOf(inner)});
    dotted(patterns, innerPattern, inner);
  }
}

// placeSchema is the schema of a place's mapping, described in words: about and of the given
// types (null standing for an absent mapping where it may be absent).
Json placeSchema(const config::Layout& layout, std::string_view about, Json allowed) {
  Json schema = object({{"description", text(about)}, {"type", std::move(allowed)}});
  if (!layout.Entry.empty()) {
    const std::string names = "No " + std::string(layout.Entry) + " name may contain \".\".";
    schema.Members.push_back({"propertyNames", object({{"description", text(names)},
                                                       {"pattern", text("^[^.]*$")},
                                                       {"errorMessage", text(names)}})});
    schema.Members.push_back(
        {"additionalProperties", layout.Each == config::Place::Leaf
                                     ? object({{"description", text(layout.EachAbout)},
                                               {"type", types({"string", "null"})}})
                                     : reference(config::layoutOf(layout.Each).Name)});
    return schema;
  }
  Json properties;
  Json patterns;
  std::vector<Json> required;
  for (const config::Key& key : layout.Keys) {
    properties.Members.push_back({std::string(key.Shown), valueOf(key)});
    patterns.Members.push_back(
        {"^(?!" + literally(key.Shown) + "$)" + anyCase(key.Folded) + "$", valueOf(key)});
    if (layout.SplitsDots) dotted(patterns, anyCase(key.Folded), key);
    if (key.Required) {
      // errorMessage is the message that editors show when the schema fails here.
      Json needed = present(anyCase(key.Folded), object({{"type", text("null")}}));
      needed.Members.push_back({"errorMessage", text(std::string(key.Shown) + " is required")});
      required.push_back(std::move(needed));
    }
  }
  schema.Members.push_back({"properties", std::move(properties)});
  schema.Members.push_back({"patternProperties", std::move(patterns)});
  if (!required.empty()) {
    // A mapping of nothing but nulls and empty mappings is left out, as if absent.
    schema.Members.push_back({"if", reference("nothing")});
    schema.Members.push_back({"else", object({{"allOf", array(std::move(required))}})});
  }
  return schema;
}

}  // namespace

std::string ConfigSchema() {
  Json definitions;
  for (const config::Place place :
       {config::Place::HTTP, config::Place::Routers, config::Place::Router, config::Place::Services,
        config::Place::EntryPoints, config::Place::EntryPoint, config::Place::EntryPointTLS,
        config::Place::TLS, config::Place::CertProviders, config::Place::CertProvider}) {
    const config::Layout layout = config::layoutOf(place);
    definitions.Members.push_back(
        {std::string(layout.Name), placeSchema(layout, layout.About, types({"object", "null"}))});
  }
  definitions.Members.push_back(
      {"nothing", object({{"description", text("Null, or a mapping of nothing but nulls and such "
                                               "mappings: the gateway leaves it out.")},
                          {"type", types({"object", "null"})},
                          {"additionalProperties", reference("nothing")}})});

  const config::Layout top = config::layoutOf(config::Place::Top);
  Json root = placeSchema(top,
                          std::string(top.About) +
                              " Keys match in any letter case (entryPoints and entrypoints are "
                              "one key), and keys that nothing reads are ignored.",
                          text("object"));
  std::vector<Json> sections;
  for (const config::Section& section : config::requiredSections) {
    std::vector<std::string_view> parts;
    for (std::string_view rest = section.Path;;) {
      const std::size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    Json required = requiredPath(parts, 0);
    required.Members.push_back(
        {"errorMessage", text(std::string(section.Shown) + " is required; write {} for none")});
    sections.push_back(std::move(required));
  }
  root.Members.push_back({"allOf", array(std::move(sections))});
  root.Members.insert(
      root.Members.begin(),
      {{"$schema", text("https://json-schema.org/draft/2020-12/schema")},
       {"title", text("Gateway configuration")},
       {"$comment",
        text("Made by gateway-check --schema from the keys that gateway-check checks. Keys match "
             "in any letter case, as the gateway matches them: each key is a property in its "
             "documented spelling, which editors offer, and a pattern property for every other "
             "way of writing it, checked alike (a letter matches its capital, and any other "
             "character that the gateway folds to it). Keys that nothing reads are allowed: the "
             "gateway ignores them, and gateway-check warns of them. The gateway refuses a "
             "service name holding \".\", and reads any other name holding one as a name "
             "holding a nested key, which gateway-check warns of; this schema refuses all of "
             "them. Names that differ only in letter case are one name, which no schema can "
             "tell. Text that YAML 1.2 reads as a string but the gateway's reader types "
             "otherwise, such as the date 2024-01-31, must be quoted: this schema cannot tell "
             "it from quoted text. Text or a boolean written as a mapping of nothing, which the "
             "gateway takes for absent and gateway-check warns of, fails this schema. errorMessage "
             "is the message for "
             "editors that show one.")}});
  root.Members.push_back({"$defs", std::move(definitions)});
  std::string out;
  write(out, root, 0);
  out += '\n';
  return out;
}

}  // namespace tools
