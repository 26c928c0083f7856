#include "config/check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/keys.h"
#include "config/nearest.h"
#include "confsrc/fold.h"
#include "confsrc/quote.h"
#include "confsrc/utf8.h"

namespace config {
namespace {

std::string join(std::string_view path, std::string_view key) {
  std::string joined(path);
  if (!joined.empty()) joined += '.';
  joined += key;
  return joined;
}

// prefixed puts "PATH: " before a warning's words, for a place below the top level.
std::string prefixed(std::string_view path, std::string_view words) {
  std::string text(path);
  if (!text.empty()) text += ": ";
  text += words;
  return text;
}

std::string shownPosition(confsrc::Position at) {
  return std::to_string(at.Line) + ":" + std::to_string(at.Column);
}

std::string didYouMean(std::string_view suggestion) {
  return suggestion.empty() ? "" : "; did you mean " + confsrc::Quote(suggestion) + "?";
}

// lineStarts returns the byte of text where each line begins, line 1 first. Lines end as the
// reader ends them: at "\n", "\r\n" and a "\r" alone.
std::vector<std::size_t> lineStarts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && text.compare(i, 2, "\r\n") != 0)) {
      starts.push_back(i + 1);
    }
  }
  return starts;
}

// startOf returns the byte of text where a place (line and column in characters, counted from
// 1) begins, or npos when the text has no such place. starts is lineStarts of text.
std::size_t startOf(std::string_view text, const std::vector<std::size_t>& starts,
                    confsrc::Position at) {
  if (at.Line == 0 || at.Line > starts.size()) return std::string_view::npos;
  std::size_t i = starts[at.Line - 1];
  for (std::uint32_t column = 1; column < at.Column && i < text.size(); ++column) {
    // UTF-8 continuation bytes belong to the character before them.
    do ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
  }
  return i;
}

// indentStep is the least indentation of a line of the text that holds a key or value (not a
// comment), or 2 when no line is indented.
std::uint32_t indentStep(std::string_view text, const std::vector<std::size_t>& starts) {
  std::size_t least = 0;
  for (const std::size_t start : starts) {
    const std::size_t content = text.find_first_not_of(' ', start);
    if (content == std::string_view::npos || content == start ||
        std::string_view("#\r\n\t").find(text[content]) != std::string_view::npos) {
      continue;
    }
    if (least == 0 || content - start < least) least = content - start;
  }
  return least == 0 ? 2 : static_cast<std::uint32_t>(least);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// holdsNothing tells whether text holds nothing but blanks, line breaks and comments.
bool holdsNothing(std::string_view text) {
  while (!text.empty()) {
    const std::size_t content = text.find_first_not_of(" \t\r\n");
    if (content == std::string_view::npos) return true;
    if (text[content] != '#') return false;
    const std::size_t lineEnd = text.find_first_of("\r\n", content);
    if (lineEnd == std::string_view::npos) return true;
    text.remove_prefix(lineEnd);
  }
  return true;
}

// isWholeURL tells whether text is an absolute URL with a host and nothing else: a scheme of
// letters, digits, "+", "-" and ".", then "://", then at least one byte, and no blank.
bool isWholeURL(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == 0 || separator == std::string_view::npos || separator + 3 == text.size() ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  for (const char c : text.substr(0, separator)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return text.find_first_of(" \t") == std::string_view::npos;
}

// endsBeforeAComment tells whether the plain text value, written at the byte start of the file's
// text, is followed on its last line by blanks and "#": a comment that the author may have
// meant as part of the value. A quoted or block value ends otherwise and is never such a case.
bool endsBeforeAComment(std::string_view text, std::size_t start, std::string_view value) {
  if (start >= text.size()) return false;
  std::string_view rest = text.substr(start);
  // A tag or an anchor may stand before the value.
  while (!rest.empty() && (rest[0] == '!' || rest[0] == '&')) {
    const std::size_t end = rest.find_first_of(" \t\r\n");
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
    while (!rest.empty() && isBlank(rest[0])) rest.remove_prefix(1);
  }
  if (rest.empty() || std::string_view("'\"|>").find(rest[0]) != std::string_view::npos) {
    return false;
  }
  // A plain value is its text as written, except that a line break and the indentation around
  // it read as one space.
  std::size_t i = 0;
  for (std::size_t j = 0; j < value.size();) {
    if (isBlank(value[j])) {
      if (i == rest.size() || !isBlank(rest[i])) return false;
      while (j < value.size() && isBlank(value[j])) ++j;
      while (i < rest.size() && isBlank(rest[i])) ++i;
    } else if (i < rest.size() && rest[i] == value[j]) {
      ++i;
      ++j;
    } else {
      return false;
    }
  }
  std::size_t k = i;
  while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
  return k > i && k < rest.size() && rest[k] == '#';
}

// holdsValue tells whether a mapping holds a value other than null at some depth.
bool holdsValue(const confsrc::SettingsMap& map) {
  return std::any_of(map.begin(), map.end(), [](const auto& entry) {
    const confsrc::SettingsMap* inner = entry.second.AsMap();
    return inner != nullptr ? holdsValue(*inner) : !entry.second.IsNull();
  });
}

// Imbalance is what is left open or closed too often in a rule: the byte of the rule it stands
// at, and what it is.
struct Imbalance {
  std::size_t At;
  std::string What;
};

// imbalanceOf finds, in a rule, a text in backticks that is never closed (an odd number of
// backticks, the last one standing open), else a ")" that closes no "(" or a "(" that is never
// closed; parentheses inside backticks are text. Nothing when the rule is balanced.
std::optional<Imbalance> imbalanceOf(std::string_view rule) {
  std::vector<std::size_t> opened;
  std::size_t backtick = std::string_view::npos;
  for (std::size_t i = 0; i < rule.size(); ++i) {
    if (rule[i] == '`') {
      backtick = backtick == std::string_view::npos ? i : std::string_view::npos;
    } else if (backtick != std::string_view::npos) {
      continue;
    } else if (rule[i] == '(') {
      opened.push_back(i);
    } else if (rule[i] == ')') {
      if (opened.empty()) return Imbalance{i, "a \")\" that closes no \"(\""};
      opened.pop_back();
    }
  }
  if (backtick != std::string_view::npos) {
    return Imbalance{backtick,
                     "an odd number of \"`\": the text that the last one opens is never closed"};
  }
  if (!opened.empty()) return Imbalance{opened.back(), "a \"(\" that is never closed"};
  return std::nullopt;
}

// Warnings walks a file and reports its warnings.
class Warnings {
 public:
  // errorsAt are the places of the errors found, where a warning would only repeat them.
  Warnings(std::string_view text, const confsrc::Config& source,
           const std::vector<confsrc::Position>& errorsAt, const Reporter& report)
      : text_(text),
        lineStarts_(lineStarts(text)),
        indentStep_(indentStep(text, lineStarts_)),
        source_(source),
        errorsAt_(errorsAt),
        report_(report) {}

  // Keys reports the keys of a mapping at a place that nothing reads, and the names holding ".".
  // parent is the place that holds this one, and heldAt where the key holding it stands (0:0 at
  // the top level).
  void Keys(const confsrc::SettingsMap& map, Place place, Place parent, const std::string& path,
            const std::string& lookupPath, confsrc::Position heldAt) {
    const Layout layout = layoutOf(place);
    for (const auto& entry : map) {
      if (!layout.Entry.empty()) {
        this->entry(map, layout, place, parent, entry, path, lookupPath, heldAt);
      } else {
        known(map, layout, place, parent, entry.first, entry.second, path, lookupPath, heldAt);
      }
    }
  }

  // FoldedAway reports a key that folding left out.
  void FoldedAway(const confsrc::FoldedAway& key) {
    warn(key.At, "the key " + confsrc::Quote(key.Written) + " folds to " +
                     confsrc::Quote(confsrc::FoldKey(key.Written)) + ", as the key at " +
                     shownPosition(key.KeptAt) + " does; only that first one is read");
  }

  // Sections reports the required sections that are present but define nothing, and returns
  // the names that each one defines; nothing for a section that is missing, whose error is
  // reported already.
  std::array<std::optional<std::unordered_set<std::string>>, requiredSections.size()> Sections() {
    std::array<std::optional<std::unordered_set<std::string>>, requiredSections.size()> names;
    for (std::size_t i = 0; i < requiredSections.size(); ++i) {
      const Section& section = requiredSections[i];
      const auto loader = source_.Section(section.Path);
      if (loader == nullptr) continue;
      names[i].emplace();
      for (const auto& [name, value] : loader->Settings()) names[i]->emplace(name);
      if (names[i]->empty()) {
        warn(source_.Find(section.Path)->KeyAt,
             prefixed(section.Shown, "the section defines no " + std::string(section.Entry)));
      }
    }
    return names;
  }

  // Routers reports the routers' references to nothing defined (services or entryPoints are
  // nothing when their section is missing), and their rules before a comment or unbalanced.
  void Routers(const std::optional<std::unordered_set<std::string>>& services,
               const std::optional<std::unordered_set<std::string>>& entryPoints) {
    const auto loader = source_.Section("http.routers");
    if (loader == nullptr) return;
    for (const auto& [name, value] : loader->Settings()) {
      const confsrc::SettingsMap* router = value.AsMap();
      if (router == nullptr) continue;
      const std::string path = join("http.routers", name);
      if (services) {
        reference(*router, "service", join(path, "service"), "service", "http.services", *services);
      }
      if (entryPoints) {
        reference(*router, "entrypoint", join(path, "entryPoint"), "entry point", "entrypoints",
                  *entryPoints);
      }
      if (const auto* const rules = router->find("rules"); rules != router->end()) {
        comment(rules->second, join(path, "rules"));
        strayQuote(rules->second, join(path, "rules"));
        balance(rules->second, join(path, "rules"));
      }
    }
  }

  // Services reports the service values before a comment that are not whole URLs: after one,
  // such as "http://127.0.0.1:3001 # local", the comment is plainly meant as one.
  void Services() {
    const auto loader = source_.Section("http.services");
    if (loader == nullptr) return;
    for (const auto& [name, value] : loader->Settings()) {
      strayQuote(value, join("http.services", name));
      const std::string_view* url = value.AsText();
      if (url != nullptr && isWholeURL(*url)) continue;
      comment(value, join("http.services", name));
    }
  }

 private:
  void warn(confsrc::Position at, std::string text) {
    report_(Problem{Problem::Level::Warning, at, std::move(text)});
  }

  // written is a key as the file spells it at its place, where it folds to the key read; else the
  // key as read (a key in quotes, or one with escapes).
  std::string written(std::string_view key, confsrc::Position at) const {
    std::size_t start = startOf(text_, lineStarts_, at);
    if (start >= text_.size()) return std::string(key);
    if (text_[start] == '"' || text_[start] == '\'') ++start;
    // Folding maps each character to one character, so the spelling has as many as the key.
    std::size_t end = start;
    for (std::size_t i = 0; i < key.size() && end < text_.size();) {
      confsrc::NextCodePoint(key, i);
      confsrc::NextCodePoint(text_, end);
    }
    const std::string_view spelt = text_.substr(start, end - start);
    return confsrc::FoldKey(spelt) == key ? std::string(spelt) : std::string(key);
  }

  // columnOf is the column where an entry's keys stand: that of its first key written, or 0
  // when it has none.
  static std::uint32_t columnOf(const confsrc::Value& entry) {
    confsrc::Position first;
    if (const confsrc::SettingsMap* map = entry.AsMap()) {
      for (const auto& [key, value] : *map) {
        if (value.KeyAt.Line != 0 && (first.Line == 0 || value.KeyAt.Line < first.Line)) {
          first = value.KeyAt;
        }
      }
    }
    return first.Column;
  }

  // keysColumn is the column where the keys of a key's mapping stand, or would stand one step of
  // the file's indentation in when it has none; 0 for a key without a place.
  std::uint32_t keysColumn(const confsrc::Value& key) const {
    if (const std::uint32_t column = columnOf(key)) return column;
    return key.KeyAt.Line != 0 ? key.KeyAt.Column + indentStep_ : 0;
  }

  // misplaced reports an entry whose name is a key that is read one level up (a section
  // indented too far: "services" among the routers) or inside the entry above it (a key not
  // indented far enough: "rules" among the routers), when its value fits what that key holds;
  // returns whether it did.
  bool misplaced(const confsrc::SettingsMap& map, const Layout& layout, Place parent,
                 std::string_view name, const confsrc::Value& value, const std::string& path,
                 confsrc::Position heldAt) {
    // A value fits a key when it is what the key holds: a text for a leaf, a mapping holding a
    // key read there, or a mapping of entries none of which is a key of this place's entries
    // (a router named "services" that holds an entryPoint is a router).
    const auto fits = [&](Place holds) {
      if (holds == Place::Leaf) return value.AsMap() == nullptr;
      const confsrc::SettingsMap* held = value.AsMap();
      if (held == nullptr) return value.IsNull();
      const Layout inner = layoutOf(holds);
      return inner.Entry.empty() ? holdsKeyOf(*held, inner)
                                 : !holdsKeyOf(*held, layoutOf(layout.Each));
    };
    const auto keyNamed = [name](const Layout& other) { return keyNamedIn(other, name); };
    const std::string kind(layout.Entry);
    const std::string shownName = confsrc::Quote(written(name, value.KeyAt));
    // Under a key not indented far enough: among the keys of the entry above it.
    const auto under = [&](const Key& inner) {
      const confsrc::SettingsMap::value_type* above = nullptr;
      for (const auto& entry : map) {
        const confsrc::Position at = entry.second.KeyAt;
        // An entry named as a key is misplaced itself ("cert" above "key").
        if (at.Line != 0 && at.Line < value.KeyAt.Line &&
            (above == nullptr || at.Line > above->second.KeyAt.Line) &&
            keyNamedIn(layoutOf(layout.Each), entry.first) == nullptr) {
          above = &entry;
        }
      }
      std::string text = shownName + " is read as " + article(kind) +
                         ", but it looks like the key " + confsrc::Quote(inner.Shown) + " of ";
      if (above == nullptr) {
        text += article(kind) + ", not indented far enough: check its indentation";
      } else {
        const std::uint32_t column = keysColumn(above->second);
        text += "the " + kind + " " + confsrc::Quote(written(above->first, above->second.KeyAt)) +
                " above it, not indented far enough: at column " + std::to_string(column) +
                ", it is read as that " + kind + "'s " + confsrc::Quote(inner.Shown);
      }
      warn(value.KeyAt, prefixed(path, text));
    };
    // A key indented too far: in line with the key that holds this mapping.
    const auto over = [&](const Key& outer) {
      const std::size_t lastDot = path.rfind('.');
      std::string text = shownName + " is read as " + article(kind) + ", but it looks like the ";
      text += lastDot == std::string::npos ? "top-level key " + confsrc::Quote(outer.Shown)
                                           : "key " + confsrc::Quote(outer.Shown) + " of " +
                                                 confsrc::Quote(path.substr(0, lastDot));
      text += ", indented too far";
      text += heldAt.Line != 0
                  ? ": at column " + std::to_string(heldAt.Column) + ", in line with " +
                        confsrc::Quote(path.substr(lastDot + 1)) + ", it is read as meant"
                  : ": check its indentation";
      warn(value.KeyAt, prefixed(path, text));
    };
    const Key* inner = keyNamed(layoutOf(layout.Each));
    const Key* outer = keyNamed(layoutOf(parent));
    if (inner != nullptr && !fits(inner->Holds)) inner = nullptr;
    if (outer != nullptr && !fits(outer->Holds)) outer = nullptr;
    // A key with nothing after it fits either; it is most likely the outer one moved in with
    // the lines below it ("tls:" of the top level indented into the entry points).
    if (outer != nullptr && (inner == nullptr || value.IsNull())) {
      over(*outer);
      return true;
    }
    if (inner != nullptr) {
      under(*inner);
      return true;
    }
    if (const auto owner = keyElsewhere(name); owner && fits(owner->second)) {
      warn(value.KeyAt,
           prefixed(path, shownName + " is read as " + article(kind) + ", but it looks like " +
                              owner->first + ": check its indentation"));
      return true;
    }
    return false;
  }

  // holdsKeyOf tells whether the mapping holds a key that the layout reads.
  static bool holdsKeyOf(const confsrc::SettingsMap& held, const Layout& layout) {
    return std::any_of(held.begin(), held.end(), [&layout](const auto& entry) {
      return keyNamedIn(layout, entry.first) != nullptr;
    });
  }

  // keyNamedIn is the key of the layout that the name is, or nullptr.
  static const Key* keyNamedIn(const Layout& layout, std::string_view name) {
    const auto found = std::find_if(layout.Keys.begin(), layout.Keys.end(),
                                    [name](const Key& known) { return known.Folded == name; });
    return found == layout.Keys.end() ? nullptr : &*found;
  }

  static std::string article(const std::string& kind) {
    return (std::string_view("aeiou").find(kind.front()) != std::string_view::npos ? "an " : "a ") +
           kind;
  }

  void entry(const confsrc::SettingsMap& map, const Layout& layout, Place place, Place parent,
             const confsrc::SettingsMap::value_type& named, const std::string& path,
             const std::string& lookupPath, confsrc::Position heldAt) {
    const auto& [name, value] = named;
    const std::size_t dot = name.find('.');
    if (dot != std::string_view::npos) {
      // A service name with a dot is an error that the builders report.
      if (layout.Each != Place::Leaf) {
        warn(value.KeyAt, prefixed(path, DottedName(layout.Entry, written(name, value.KeyAt))));
      }
      return;
    }
    if (misplaced(map, layout, parent, name, value, path, heldAt)) return;
    if (const confsrc::SettingsMap* inner = value.AsMap(); inner && layout.Each != Place::Leaf) {
      Keys(*inner, layout.Each, place, join(path, name), join(lookupPath, name), value.KeyAt);
    }
  }

  void known(const confsrc::SettingsMap& map, const Layout& layout, Place place, Place parent,
             std::string_view key, const confsrc::Value& value, const std::string& path,
             const std::string& lookupPath, confsrc::Position heldAt) {
    const std::size_t dot = layout.SplitsDots ? key.find('.') : std::string_view::npos;
    const std::string_view first = key.substr(0, dot);
    const auto found = std::find_if(layout.Keys.begin(), layout.Keys.end(),
                                    [&](const Key& known) { return known.Folded == first; });
    if (found == layout.Keys.end()) {
      // An error at the key (a required section misspelt) says it already.
      if (std::find(errorsAt_.begin(), errorsAt_.end(), value.KeyAt) != errorsAt_.end()) return;
      // Where the key is read as written beats a key of this place that is spelt like it.
      std::string hint = elsewhere(map, first, value, layout, parent, heldAt);
      if (hint.empty()) {
        hint =
            didYouMean(Nearest(first, layout.Keys, [](const Key& known) { return known.Shown; }));
      }
      if (const auto owner = keyElsewhere(first); hint.empty() && owner) {
        hint = "; it looks like " + owner->first + ": check its indentation";
      }
      warn(value.KeyAt, prefixed(path, "the key " + confsrc::Quote(written(key, value.KeyAt)) +
                                           " is not read" + hint));
      return;
    }
    const std::string shown = join(path, found->Shown);
    const std::string lookup = join(lookupPath, found->Folded);
    if (dot != std::string_view::npos) {
      // The source reads "tls.enabled" in an entry point as "enabled" inside "tls".
      if (found->Holds != Place::Leaf) {
        confsrc::MapDraft rest;
        rest.Insert(key.substr(dot + 1), value);
        confsrc::Arena arena;
        Keys(*arena.NewMap(rest), found->Holds, place, shown, lookup, {});
      }
      return;
    }
    const confsrc::SettingsMap* inner = value.AsMap();
    if (inner == nullptr) return;
    if (found->Holds == Place::Leaf) {
      // The listing leaves out a mapping without a value in it, so the key reads as absent;
      // one that holds a value is an error of the builders.
      if (!holdsValue(*inner)) {
        warn(value.At, prefixed(shown,
                                "a mapping that holds no value is read as if the key were "
                                "left out; write the value itself"));
      }
      return;
    }
    if (!layoutOf(found->Holds).Entry.empty()) {
      // The section look-up prefers a top-level key with dots over the nested section.
      const confsrc::Value* read = source_.Find(lookup);
      if (read != nullptr && read != &value) {
        warn(value.KeyAt, prefixed(shown, "this section is not read: the key at " +
                                              shownPosition(read->KeyAt) + " is used instead"));
        return;
      }
    }
    Keys(*inner, found->Holds, place, shown, lookup, value.KeyAt);
  }

  // elsewhere says where a key that a place does not read, holding the value, is read one level
  // up (in line with the key holding its mapping, which stands at heldAt) or down, or what entry
  // of a section of this place it looks like, for a key indented too far or not far enough;
  // empty text when it is none of these.
  std::string elsewhere(const confsrc::SettingsMap& map, std::string_view key,
                        const confsrc::Value& value, const Layout& layout, Place parent,
                        confsrc::Position heldAt) const {
    const auto has = [key](const Layout& other) {
      return std::any_of(other.Keys.begin(), other.Keys.end(),
                         [key](const Key& known) { return known.Folded == key; });
    };
    if (has(layoutOf(parent))) {
      return heldAt.Line != 0 ? "; it is read one level up, at column " +
                                    std::to_string(heldAt.Column) + ": check its indentation"
                              : "; it is read one level up: check its indentation";
    }
    for (const Key& inner : layout.Keys) {
      if (!has(layoutOf(inner.Holds))) continue;
      const auto* const present = map.find(inner.Folded);
      const std::uint32_t column = present != map.end() ? keysColumn(present->second) : 0;
      return "; it is read inside " + confsrc::Quote(inner.Shown) +
             (column != 0 ? ", at column " + std::to_string(column) : "") +
             ": check its indentation";
    }
    // An entry of a section of this place indented too little: a mapping holding a key of one
    // (a router in "http"), or a whole URL where the entries are texts (a service in "http").
    const confsrc::SettingsMap* held = value.AsMap();
    const std::string_view* text = value.AsText();
    for (const Key& section : layout.Keys) {
      const Layout entries = layoutOf(section.Holds);
      if (entries.Entry.empty()) continue;
      const Layout entry = layoutOf(entries.Each);
      const bool looksLikeOne = entries.Each == Place::Leaf
                                    ? text != nullptr && isWholeURL(*text)
                                    : held != nullptr && holdsKeyOf(*held, entry);
      if (looksLikeOne) {
        const auto* const present = map.find(section.Folded);
        const std::uint32_t column = present != map.end() ? keysColumn(present->second) : 0;
        const std::string kind(entries.Entry);
        return "; it looks like " + article(kind) + ", not indented far enough: " +
               (column != 0 ? "at column " + std::to_string(column) + ", among the " + kind + "s"
                            : "under " + confsrc::Quote(section.Shown)) +
               ", it is read as one";
      }
    }
    return "";
  }

  // keyElsewhere names the key that a name is at another place of the file ("the key
  // \"certProviders\" of \"tls\""), with what that key holds; nothing when it is none.
  static std::optional<std::pair<std::string, Place>> keyElsewhere(std::string_view name) {
    struct Owner {
      Place Holding;
      std::string_view Of;
    };
    constexpr std::array owners = {
        Owner{Place::Top, ""},
        Owner{Place::HTTP, " of \"http\""},
        Owner{Place::TLS, " of \"tls\""},
        Owner{Place::Router, " of a router"},
        Owner{Place::EntryPoint, " of an entry point"},
        Owner{Place::EntryPointTLS, " of the \"tls\" of an entry point"},
        Owner{Place::CertProvider, " of a certificate provider"},
    };
    for (const Owner& owner : owners) {
      for (const Key& known : layoutOf(owner.Holding).Keys) {
        if (known.Folded != name) continue;
        return std::pair{(owner.Holding == Place::Top ? "the top-level key " : "the key ") +
                             confsrc::Quote(known.Shown) + std::string(owner.Of),
                         known.Holds};
      }
    }
    return std::nullopt;
  }

  void reference(const confsrc::SettingsMap& router, const std::string& key,
                 const std::string& path, std::string_view kind, std::string_view sectionPath,
                 const std::unordered_set<std::string>& defined) {
    const auto* const it = router.find(key);
    if (it == router.end()) return;
    const std::string_view* name = it->second.AsText();
    if (name == nullptr || name->empty() || defined.contains(confsrc::FoldKey(*name))) return;
    // The section as written still holds an entry that holds nothing, which is left out.
    const confsrc::Value* section = source_.Find(sectionPath);
    const confsrc::SettingsMap* written = section != nullptr ? section->AsMap() : nullptr;
    const auto* const empty = written != nullptr ? written->find(confsrc::FoldKey(*name)) : nullptr;
    std::string hint;
    if (empty != nullptr && empty != written->end()) {
      hint = "; the " + std::string(kind) + " at " + shownPosition(empty->second.KeyAt) +
             " holds nothing, so it is left out";
    } else if (const std::size_t hash = name->find('#');
               hash != std::string_view::npos && hash > 0) {
      // "app1# main": a "#" that follows no blank begins no comment.
      hint = "; a \"#\" begins a comment only after a blank, so " +
             confsrc::Quote(name->substr(hash)) + " is part of the name: write a space before " +
             "the \"#\" if it begins a comment";
    } else {
      hint = didYouMean(Nearest(confsrc::FoldKey(*name), defined,
                                [](const std::string& known) { return std::string_view(known); }));
    }
    warn(it->second.At, prefixed(path, "no " + std::string(kind) + " " + confsrc::Quote(*name) +
                                           " is defined" + hint));
  }

  void comment(const confsrc::Value& value, const std::string& path) {
    const std::string_view* written = value.AsText();
    if (written == nullptr ||
        !endsBeforeAComment(text_, startOf(text_, lineStarts_, value.At), *written)) {
      return;
    }
    warn(value.At, prefixed(path,
                            "the text ends before \" #\", which begins a comment; write "
                            "the value in quotes if the rest belongs to it"));
  }

  // strayQuote reports a plain text that ends in a quote which closes none, so the quote is part
  // of the text ("http://127.0.0.1:3001\"" with the opening quote left out).
  void strayQuote(const confsrc::Value& value, const std::string& path) {
    const std::string_view* text = value.AsText();
    const std::size_t start = startOf(text_, lineStarts_, value.At);
    if (text == nullptr || text->empty() || start >= text_.size() || text_[start] == '"' ||
        text_[start] == '\'') {
      return;
    }
    const char quote = text->back();
    if ((quote != '"' && quote != '\'') || std::count(text->begin(), text->end(), quote) % 2 == 0) {
      return;
    }
    warn(placeIn(value, *text, text->size() - 1),
         prefixed(path, std::string("the text ends in a ") + (quote == '"' ? "double" : "single") +
                            " quote that closes none, so the quote is part of the text; write one "
                            "at its start too, or remove it"));
  }

  // balance reports a rule with a backtick or parenthesis left open or closed too often, at
  // the character itself when the rule is written on one line as it reads, else at the rule.
  void balance(const confsrc::Value& value, const std::string& path) {
    const std::string_view* rule = value.AsText();
    if (rule == nullptr) return;
    const std::optional<Imbalance> imbalance = imbalanceOf(*rule);
    if (!imbalance) return;
    warn(placeIn(value, *rule, imbalance->At), prefixed(path, "the rule has " + imbalance->What));
  }

  // placeIn is the place of a byte of a text value: found in the file when the value stands
  // there as written, plain or in quotes, on one line; else the value's own place.
  confsrc::Position placeIn(const confsrc::Value& value, std::string_view text,
                            std::size_t byte) const {
    std::size_t start = startOf(text_, lineStarts_, value.At);
    if (start >= text_.size()) return value.At;
    std::uint32_t column = value.At.Column;
    // In quotes, a quote or a backslash in the text may be written otherwise.
    std::string_view unlike = "\r\n";
    if (text_[start] == '"' || text_[start] == '\'') {
      unlike = text_[start] == '"' ? "\r\n\"\\" : "\r\n'";
      ++start;
      ++column;
    }
    const std::string_view before = text.substr(0, byte);
    if (text_.substr(start, text.size()) != text ||
        text.find_first_of(unlike) != std::string_view::npos) {
      return value.At;
    }
    for (std::size_t i = 0; i < before.size();) {
      confsrc::NextCodePoint(before, i);
      ++column;
    }
    return {value.At.Line, column};
  }

  std::string_view text_;
  // Found once: finding a place by walking the text from its start made checking quadratic in
  // the number of values.
  const std::vector<std::size_t> lineStarts_;
  // The least indentation of a line of content, the step by which this file indents.
  const std::uint32_t indentStep_;
  const confsrc::Config& source_;
  const std::vector<confsrc::Position>& errorsAt_;
  const Reporter& report_;
};

}  // namespace

Config Check(std::string_view text, const confsrc::SettingsTree& tree,
             const std::vector<confsrc::FoldedAway>& foldedAway, const Reporter& report) {
  // Places count characters after a byte-order mark, as the reader does.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const confsrc::Config source{confsrc::Loader(tree), {}};
  if (holdsNothing(text)) {
    report(Problem{Problem::Level::Error,
                   {},
                   "the file is empty: it defines no entry points, routers, services or "
                   "certificate providers"});
    return Build(source, [](const Problem&) {});
  }
  std::vector<confsrc::Position> errorsAt;
  Config model = Build(source, [&](Problem problem) {
    errorsAt.push_back(problem.At);
    report(std::move(problem));
  });
  Warnings warnings(text, source, errorsAt, report);
  warnings.Keys(tree, Place::Top, Place::Leaf, "", "", {});
  for (const confsrc::FoldedAway& key : foldedAway) warnings.FoldedAway(key);
  const auto names = warnings.Sections();
  warnings.Routers(names[1], names[2]);
  warnings.Services();
  return model;
}

}  // namespace config
