#include "confsrc/yaml_reader.h"

#include <libfyaml.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "confsrc/fold.h"
#include "confsrc/quote.h"
#include "confsrc/scalar.h"

namespace confsrc {
namespace {

constexpr std::string_view kErrorPrefix = "While parsing config: ";

// Position is a place in the text, counted from 0 as the parser reports it.
struct Position {
  int line = 0;
  int column = 0;
};

// Failure is a parse error found by the tree builder.
struct Failure {
  Position at;
  std::string description;
};

// Node is one finished YAML node with what its parent needs to place it.
struct Node {
  Value value;
  // Nodes in the node with aliases expanded; text counts once more per 64 bytes.
  std::uint64_t size = 1;
  // Path parts below the node (kMaxDepth).
  int height = 0;
  bool scalar = false;
  // For a scalar: the text as written, for the repeated-key check, and the text it takes as a
  // key (the decimal text of an integer, the value of text, the written text otherwise), folded.
  // Folding keeps every ".", so the folded text counts the key's path parts too.
  std::string writtenText;
  std::string keyText;
  // A plain, untagged "<<".
  bool mergeKey = false;
  Position at;
};

// WrittenKeys holds the keys of one mapping as written, for the repeated-key check. Most
// mappings hold a handful of keys, and a scan of a short list finds those with one allocation
// where a hash set takes one per key and one for its buckets; a mapping that grows past the
// handful moves its keys into a hash set. That set's nodes come from an arena of its own: nodes
// spread over the heap among the tree's make every look-up in a big mapping miss the cache.
class WrittenKeys {
 public:
  // Insert adds the key and tells whether it was new.
  bool Insert(std::string_view key) {
    if (!hashed_) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return false;
      if (few_.size() < kFew) {
        if (few_.empty()) few_.reserve(kFew);
        few_.emplace_back(key);
        return true;
      }
      hashed_ = std::make_unique<Hashed>();
      for (const std::string& known : few_) hashed_->keys.emplace(known);
      few_ = {};
    }
    return hashed_->keys.emplace(key).second;
  }

 private:
  static constexpr std::size_t kFew = 8;
  struct Hashed {
    std::pmr::monotonic_buffer_resource arena;
    std::unordered_set<std::string, std::hash<std::string>, std::equal_to<std::string>,
                       std::pmr::polymorphic_allocator<std::string>>
        keys{&arena};
  };
  std::vector<std::string> few_;
  std::unique_ptr<Hashed> hashed_;
};

// Frame is a mapping or list being built.
struct Frame {
  bool mapping = false;
  int depth = 0;
  std::optional<std::string> anchor;
  Position at;
  std::uint64_t size = 1;
  int height = 0;
  List items;
  std::vector<std::pair<std::string, Value>> entries;
  WrittenKeys writtenKeys;
  std::vector<std::shared_ptr<const SettingsMap>> merges;
  std::optional<Node> key;
};

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

int dotsIn(std::string_view key) {
  return static_cast<int>(std::count(key.begin(), key.end(), '.'));
}

std::string_view tokenText(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

// displayTag writes a core-schema tag in its short form ("!!int").
std::string displayTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// TreeBuilder turns parser events into the settings tree without recursion: open mappings and
// lists wait on an explicit stack.
class TreeBuilder {
 public:
  // Take consumes one event of the document's content; returns the failure that stops the read.
  std::optional<Failure> Take(fy_event& event) {
    const Position at = positionOf(event);
    switch (event.type) {
      case FYET_SCALAR:
        return scalar(event.scalar, at);
      case FYET_ALIAS:
        return alias(tokenText(event.alias.anchor), at);
      case FYET_MAPPING_START:
        return open(true, event.mapping_start.anchor, at);
      case FYET_SEQUENCE_START:
        return open(false, event.sequence_start.anchor, at);
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        return close();
      default:
        return std::nullopt;
    }
  }

  // Tree returns the finished tree; empty when the document was empty or null.
  std::shared_ptr<const SettingsMap> Tree() {
    if (root_) return std::move(root_);
    return std::make_shared<const SettingsMap>();
  }

 private:
  Position positionOf(fy_event& event) {
    if (const fy_mark* mark = fy_event_start_mark(&event)) last_ = {mark->line, mark->column};
    return last_;
  }

  // childDepth is the depth, in path parts, of the next node placed in the innermost frame.
  int childDepth() const {
    if (stack_.empty()) return 0;
    const Frame& frame = stack_.back();
    return frame.depth + 1 + (frame.mapping && frame.key ? dotsIn(frame.key->keyText) : 0);
  }

  bool expectsKey() const { return !stack_.empty() && stack_.back().mapping && !stack_.back().key; }

  std::optional<Failure> scalar(const fy_event_scalar_data& data, Position at) {
    const std::string_view text = tokenText(data.value);
    const std::string_view tag = tokenText(data.tag);
    const bool plain = fy_token_scalar_style(data.value) == FYSS_PLAIN;
    std::optional<Value> value = TypeScalar(text, tag, plain);
    if (!value) {
      return Failure{at, "value " + Quote(text) + " does not fit its tag " + displayTag(tag)};
    }
    Node node;
    node.scalar = true;
    node.at = at;
    node.size = 1 + text.size() / 64;
    node.mergeKey = plain && tag.empty() && text == "<<";
    // Only a key, or an anchored scalar that an alias may make a key, needs its key texts.
    if (expectsKey() || data.anchor != nullptr) setKeyTexts(node, text, *value);
    node.value = std::move(*value);
    return finish(std::move(node), tokenText(data.anchor));
  }

  static void setKeyTexts(Node& node, std::string_view text, const Value& value) {
    node.writtenText = text;
    if (const auto* integer = std::get_if<std::int64_t>(&value.Data)) {
      node.keyText = std::to_string(*integer);
    } else if (const auto* large = std::get_if<std::uint64_t>(&value.Data)) {
      node.keyText = std::to_string(*large);
    } else if (const auto* str = value.AsText()) {
      node.keyText = FoldKey(*str);
    } else {
      node.keyText = FoldKey(text);
    }
  }

  std::optional<Failure> alias(std::string_view name, Position at) {
    const auto found = anchors_.find(std::string(name));
    if (found == anchors_.end()) return Failure{at, "unknown anchor " + Quote(name)};
    const Node& target = found->second;
    aliasNodes_ = saturatingAdd(aliasNodes_, target.size);
    if (aliasNodes_ > kMaxAliasNodes) {
      return Failure{at,
                     "aliases expand to more than " + std::to_string(kMaxAliasNodes) + " nodes"};
    }
    Node node = target;
    node.at = at;
    return finish(std::move(node), {});
  }

  std::optional<Failure> open(bool mapping, fy_token* anchor, Position at) {
    const char* kind = mapping ? "a mapping" : "a list";
    if (expectsKey()) return Failure{at, std::string("a key must be a scalar, not ") + kind};
    if (stack_.empty() && !mapping) return Failure{at, "the top level is a list, not a mapping"};
    Frame frame;
    frame.mapping = mapping;
    frame.depth = childDepth();
    frame.at = at;
    if (frame.depth > kMaxDepth) return tooDeep(at);
    if (anchor != nullptr) frame.anchor = std::string(tokenText(anchor));
    stack_.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<Failure> close() {
    if (stack_.empty()) return std::nullopt;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Node node;
    node.at = frame.at;
    node.size = frame.size;
    node.height = frame.height;
    if (frame.mapping) {
      // The repeated-key check is over; dropping its keys before the map is made lowers the peak.
      frame.writtenKeys = WrittenKeys();
      auto map = std::make_shared<SettingsMap>();
      map->reserve(frame.entries.size());
      // Keys written in the mapping win over merged ones, and an earlier merged mapping wins
      // over a later one; of two keys that fold to one, the first stays.
      for (auto& [key, value] : frame.entries) map->emplace(std::move(key), std::move(value));
      for (const auto& merged : frame.merges) {
        for (const auto& [key, value] : *merged) map->emplace(key, value);
      }
      node.value.Data = std::shared_ptr<const SettingsMap>(std::move(map));
    } else {
      node.value.Data = std::move(frame.items);
    }
    return finish(std::move(node), frame.anchor ? std::string_view(*frame.anchor) : "");
  }

  // finish records the node's anchor and places the node in its parent.
  std::optional<Failure> finish(Node&& node, std::string_view anchor) {
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), node);
    if (stack_.empty()) return placeRoot(std::move(node));
    if (expectsKey()) return placeKey(std::move(node));
    const int depth = childDepth();
    if (depth + node.height > kMaxDepth) return tooDeep(node.at);
    Frame& frame = stack_.back();
    frame.size = saturatingAdd(frame.size, node.size);
    frame.height = std::max(frame.height, depth - frame.depth + node.height);
    if (!frame.mapping) {
      frame.items.push_back(std::move(node.value));
      return std::nullopt;
    }
    Node key = std::move(*frame.key);
    frame.key.reset();
    if (key.mergeKey) return merge(frame, std::move(node));
    frame.entries.emplace_back(std::move(key.keyText), std::move(node.value));
    return std::nullopt;
  }

  std::optional<Failure> placeRoot(Node&& node) {
    if (const auto* map = std::get_if<std::shared_ptr<const SettingsMap>>(&node.value.Data)) {
      root_ = *map;
      return std::nullopt;
    }
    if (node.value.IsNull()) return std::nullopt;
    return Failure{node.at,
                   "the top level is " + std::string(KindName(node.value)) + ", not a mapping"};
  }

  std::optional<Failure> placeKey(Node&& node) {
    if (!node.scalar) {
      return Failure{node.at, "a key must be a scalar, not " + std::string(KindName(node.value))};
    }
    Frame& frame = stack_.back();
    if (!frame.writtenKeys.Insert(node.writtenText)) {
      return Failure{node.at, "key " + Quote(node.writtenText) + " repeated in one mapping"};
    }
    frame.size = saturatingAdd(frame.size, node.size);
    frame.key = std::move(node);
    return std::nullopt;
  }

  static std::optional<Failure> merge(Frame& frame, Node&& node) {
    if (const auto* map = std::get_if<std::shared_ptr<const SettingsMap>>(&node.value.Data)) {
      frame.merges.push_back(*map);
      return std::nullopt;
    }
    const List* list = node.value.AsList();
    if (list != nullptr && std::all_of(list->begin(), list->end(),
                                       [](const Value& item) { return item.AsMap() != nullptr; })) {
      for (const Value& item : *list) {
        frame.merges.push_back(std::get<std::shared_ptr<const SettingsMap>>(item.Data));
      }
      return std::nullopt;
    }
    return Failure{node.at, "the merge key \"<<\" needs a mapping or a list of mappings"};
  }

  static Failure tooDeep(Position at) {
    return Failure{at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
  }

  std::vector<Frame> stack_;
  std::unordered_map<std::string, Node> anchors_;
  std::uint64_t aliasNodes_ = 0;
  std::shared_ptr<const SettingsMap> root_;
  Position last_;
};

// Parser owns a libfyaml event parser whose diagnostics are collected rather than printed.
class Parser {
 public:
  Parser() {
    fy_diag_cfg diagConfig;
    fy_diag_cfg_default(&diagConfig);
    // Without a file and with an output function of our own, nothing reaches standard error.
    diagConfig.fp = nullptr;
    diagConfig.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    diagConfig.colorize = false;
    diag_ = fy_diag_create(&diagConfig);
    if (diag_ == nullptr) return;
    fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg config{};
    // A file named *.json is YAML too, so JSON mode is never switched on.
    config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_JSON_NONE);
    config.diag = diag_;
    parser_ = fy_parser_create(&config);
  }
  ~Parser() {
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  fy_parser* get() const { return parser_; }

  // Fault describes the parser's first collected error. Collected errors count lines and columns
  // from 1, unlike the 0-based marks of events. The parser places a fault at the end of the text
  // on the line after it, as if the text ended in a line break; textEnd is moved to instead, so
  // that the position lies in the text.
  Failure Fault(Position textEnd) const {
    void* iterator = nullptr;
    while (const fy_diag_error* error = fy_diag_errors_iterate(diag_, &iterator)) {
      if (error->type == FYET_ERROR && error->msg != nullptr) {
        Position at{std::max(error->line - 1, 0), std::max(error->column - 1, 0)};
        if (at.line > textEnd.line || (at.line == textEnd.line && at.column > textEnd.column)) {
          at = textEnd;
        }
        return Failure{at, error->msg};
      }
    }
    return Failure{textEnd, "invalid YAML"};
  }

 private:
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
};

// isPrintable accepts the characters that a YAML stream may hold.
bool isPrintable(UChar32 c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e) || c == 0x85 ||
         (c >= 0xa0 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
}

// checkCharacters finds the first byte that is not UTF-8, or the first character that YAML does
// not allow (NUL and the other control characters). The parser is not safe on either: it can
// loop for ever in a directive on bad UTF-8, and corrupt its memory on a NUL. Lines end where
// the parser ends them: at "\n", "\r\n" and a "\r" alone. When every character is allowed,
// end is set to the position just past the last one.
std::optional<Failure> checkCharacters(std::string_view text, Position& end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  Position at;
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return Failure{at, "invalid UTF-8"};
    if (!isPrintable(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return Failure{at, std::string("character ") + code + " is not allowed"};
    }
    if (c == '\n' || (c == '\r' && (i == length || bytes[i] != '\n'))) {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  end = at;
  return std::nullopt;
}

Error parseError(std::string_view sourceName, const Failure& failure) {
  return Error{std::string(kErrorPrefix) + std::string(sourceName) + ":" +
               std::to_string(failure.at.line + 1) + ":" + std::to_string(failure.at.column + 1) +
               ": " + failure.description};
}

}  // namespace

std::variant<std::shared_ptr<const SettingsMap>, Error> ReadYaml(std::string_view text,
                                                                 std::string_view sourceName) {
  Parser parser;
  if (parser.get() == nullptr ||
      fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Error{std::string(kErrorPrefix) + "cannot start the YAML parser"};
  }
  Position textEnd;
  if (const auto invalid = checkCharacters(text, textEnd)) return parseError(sourceName, *invalid);
  TreeBuilder builder;
  bool documentDone = false;
  while (!documentDone) {
    fy_event* event = fy_parser_parse(parser.get());
    if (event == nullptr) break;
    // Only the first document counts: the read stops at its end.
    documentDone = event->type == FYET_DOCUMENT_END || event->type == FYET_STREAM_END;
    std::optional<Failure> failure = builder.Take(*event);
    fy_parser_event_free(parser.get(), event);
    if (failure) return parseError(sourceName, *failure);
  }
  // The parser hands out events before it notices a fault, so its verdict comes last.
  if (fy_parser_get_stream_error(parser.get())) {
    return parseError(sourceName, parser.Fault(textEnd));
  }
  return builder.Tree();
}

}  // namespace confsrc
