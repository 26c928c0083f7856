/*
 * Builds a SettingsTree from libyaml's events, handed to Take one at a time in the order of the
 * text. Take corrects the event's place, refuses text that the parser splits or reads differently
 * from YAML, and passes the event to scalar, alias, open or close. Open collections wait as Frames
 * on stack_, and a completed node goes through finish, which makes it the root, a pending key, a
 * list item or a map entry of the innermost Frame. Anchored nodes are also stored by name, so that
 * later aliases can copy them.
 */
#include "confsrc/tree_builder.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "confsrc/fold.h"
#include "confsrc/node_properties.h"
#include "confsrc/quote.h"
#include "confsrc/scalar.h"

namespace confsrc::yaml_internal {
namespace {

// Sizes multiply when aliases refer to nodes that hold aliases; a sum that wrapped round could
// slip back under kMaxAliasNodes, so it stops at the largest value instead.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Each dot in a key counts as one more level of nesting (childDepth): "a.b.c" adds two.
int dotsIn(std::string_view key) {
  return static_cast<int>(std::count(key.begin(), key.end(), '.'));
}

// A null pointer reads as empty text, so callers treat a missing tag or anchor as an empty one.
// The view points into the event and must not be kept beyond it.
std::string_view textOf(const yaml_char_t* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : "";
}

// displayTag writes a core-schema tag in its short form ("!!int").
std::string displayTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// The place given is that of what follows the "?", so the column steps back by one to point at the
// "?" itself.
Failure questionBeforeValue(Place at) {
  return Failure{{at.line, at.column > 0 ? at.column - 1 : 0, at.index},
                 std::string(kQuestionBeforeValue)};
}

// writtenText serves the check for repeated keys, and keyText is the key under which the map
// stores the value. Integers are written in decimal, so "0x1F" gives "31" and "1_000" gives
// "1000"; text is folded, and for null, booleans and floating-point numbers the written form is
// folded.
void setKeyTexts(Node& node, std::string_view text, const Value& value) {
  node.writtenText = text;
  if (const auto* integer = std::get_if<std::int64_t>(&value.Data)) {
    node.keyText = std::to_string(*integer);
  } else if (const auto* large = std::get_if<std::uint64_t>(&value.Data)) {
    node.keyText = std::to_string(*large);
  } else if (const std::string_view* str = value.AsText()) {
    node.keyText = FoldKey(*str);
  } else {
    node.keyText = FoldKey(text);
  }
}

// Notes the mappings without copying their entries. The copying waits for close, when all the keys
// written in the mapping are known, so a key written after the "<<" still wins.
std::optional<Failure> merge(Frame& frame, Node&& node) {
  if (const SettingsMap* map = node.value.AsMap()) {
    frame.merges.push_back(map);
    return std::nullopt;
  }
  const List* list = node.value.AsList();
  // An empty list passes this test and merges nothing.
  if (list != nullptr && std::all_of(list->begin(), list->end(),
                                     [](const Value& item) { return item.AsMap() != nullptr; })) {
    for (const Value& item : *list) frame.merges.push_back(item.AsMap());
    return std::nullopt;
  }
  return Failure{node.at, "the merge key \"<<\" needs a mapping or a list of mappings"};
}

Failure tooDeep(Place at) {
  return Failure{at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
}

}  // namespace

// textEnd.index counts characters, so it equals the size in bytes exactly when each character
// takes one byte; an index can then serve as a byte offset without moving the Source's cursor.
// Whether the text holds any line-start mark is found once here, so that Take can skip that check
// for texts without one.
TreeBuilder::TreeBuilder(Source& source, Place textEnd, std::vector<FoldedAway>* foldedAway,
                         std::shared_ptr<Arena> arena, bool textHeld)
    : arena_(std::move(arena)),
      textHeld_(textHeld),
      ascii_(textEnd.index == source.text().size()),
      source_(source),
      textEnd_(textEnd),
      foldedAway_(foldedAway),
      lineStartMarks_(hasLineStartMark(source.text())) {}

// Returns the first thing wrong with the event, or nullopt once it is taken. Events that carry no
// node, such as the start of a document, change no collection.
std::optional<Failure> TreeBuilder::Take(const yaml_event_t& event) {
  Place at = source_.placeOf(event.start_mark);
  // An empty node at the very end stands on the line of the line break that the parser was
  // given in addition (Input); it is placed at the end of the text instead.
  if (!isBefore(at, textEnd_)) at = {textEnd_.line, textEnd_.column, at.index};
  // Runs for every event, since it also sets or clears questionKey_, which scalar reads further
  // down.
  if (auto misread = checkFlowKeyIndicator(event, at)) return misread;
  if (lineStartMarks_) {
    if (auto misread = checkLineStartMark(at)) return misread;
  }
  lastLines_.reset();
  // The place of a closing block mapping has to be read now, because close takes its frame off the
  // stack. Any other event clears it, so it describes the latest event alone.
  if (event.type == YAML_MAPPING_END_EVENT && !stack_.empty() && !stack_.back().flow) {
    closedMapping_ = stack_.back().at;
  } else {
    closedMapping_.reset();
  }
  if (event.type == YAML_SCALAR_EVENT && event.start_mark.line != event.end_mark.line) {
    // The spans use the parser's own indexes and are collected for MarkBefore, which has to tell a
    // mark inside a scalar of several lines from one outside.
    if (lineStartMarks_) scalarSpans_.emplace_back(event.start_mark.index, event.end_mark.index);
    noteLines(event, at);
  }
  const bool block =
      event.type == YAML_SCALAR_EVENT && (event.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                                          event.data.scalar.style == YAML_FOLDED_SCALAR_STYLE);
  const bool tagged =
      (event.type == YAML_SCALAR_EVENT && event.data.scalar.tag != nullptr) ||
      (event.type == YAML_MAPPING_START_EVENT && event.data.mapping_start.tag != nullptr) ||
      (event.type == YAML_SEQUENCE_START_EVENT && event.data.sequence_start.tag != nullptr);
  // The byte offset is looked up for nodes with a tag and for block scalars, the ones whose
  // properties are checked in the source text.
  if (tagged || block) {
    const std::size_t start = source_.byteOffset(at.index);
    if (auto misread = checkProperties(source_, at, start, block)) return misread;
  }
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      return scalar(event, at);
    case YAML_ALIAS_EVENT:
      return alias(textOf(event.data.alias.anchor), at);
    case YAML_MAPPING_START_EVENT:
      return open(true, event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                  textOf(event.data.mapping_start.anchor), event.data.mapping_start.tag != nullptr,
                  at);
    case YAML_SEQUENCE_START_EVENT:
      return open(false, event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                  textOf(event.data.sequence_start.anchor),
                  event.data.sequence_start.tag != nullptr, at);
    case YAML_MAPPING_END_EVENT:
    case YAML_SEQUENCE_END_EVENT:
      return close();
    default:
      return std::nullopt;
  }
}

// The root stays unset when the document is empty or null. With textHeld_, values may be views of
// the source text, which then has to outlive the tree as the arena does.
SettingsTree TreeBuilder::Tree() { return {arena_, root_}; }

// Searches from the innermost frame outwards. The result points into stack_, so it is valid only
// until the next Take.
const Frame* TreeBuilder::OpenFlow() const {
  const auto open =
      std::find_if(stack_.rbegin(), stack_.rend(), [](const Frame& frame) { return frame.flow; });
  return open == stack_.rend() ? nullptr : &*open;
}

// Runs before scalar places the node, so a key still pending in the block mapping is the key of
// this very scalar. Without one, the scalar is itself a key or a list item, and the key fields
// stay unset.
void TreeBuilder::noteLines(const yaml_event_t& event, Place at) {
  const auto style = event.data.scalar.style;
  ScalarLines& lines = lastLines_.emplace();
  lines.style = style;
  const bool quoted =
      style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  lines.opened = quoted ? openingQuote(at) : at;
  lines.end = source_.placeOf(event.end_mark);
  if (!stack_.empty() && stack_.back().mapping && !stack_.back().flow && stack_.back().key) {
    lines.key = stack_.back().key->writtenText;
    lines.keyAt = stack_.back().key->at;
  }
}

// Text without line-start marks needs no search.
std::optional<Failure> TreeBuilder::MarkBefore(Place at) const {
  if (!lineStartMarks_) return std::nullopt;
  return lineStartMarkBefore(source_.text(), at, scalarSpans_);
}

// Walks from the start of the node to its opening quote. Tags, anchors and comments are skipped
// whole, because a quote inside them, as in the comment "# don't", does not open the scalar.
Place TreeBuilder::openingQuote(Place at) {
  const std::string_view text = source_.text();
  const std::size_t start = ascii_ ? at.index : source_.byteOffset(at.index);
  // The node's properties, with blanks, line breaks and comments between them, come before it.
  std::size_t offset = start;
  while (offset < text.size() && text[offset] != '"' && text[offset] != '\'') {
    const char c = text[offset];
    if (c == '&' || c == '!') {
      while (!endsName(source_.byteAt(offset))) ++offset;
    } else if (c == '#') {
      // A comment on the last line has no line break after it, so the search result is capped at
      // the size of the text.
      offset = std::min(text.find_first_of("\r\n", offset), text.size());
    } else {
      ++offset;
    }
  }
  return placeAfter(text, at, start, offset);
}

// Inside a flow collection the parser can take a "?" that touches the next text for a key
// indicator, where YAML reads it as part of the text. There are three outcomes: nothing to do,
// questionKey_ set so that scalar puts the "?" back ("{?x: 1}" gets the key "?x"), or a Failure
// where the "?" cannot be put back.
std::optional<Failure> TreeBuilder::checkFlowKeyIndicator(const yaml_event_t& event, Place at) {
  questionKey_ = false;
  if (stack_.empty() || !stack_.back().flow || event.type == YAML_MAPPING_END_EVENT ||
      event.type == YAML_SEQUENCE_END_EVENT) {
    return std::nullopt;
  }
  const bool untaggedPlain =
      event.type == YAML_SCALAR_EVENT && event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
      event.data.scalar.tag == nullptr && event.data.scalar.anchor == nullptr;
  // An empty scalar is no text that follows a "?": the parser makes one where a value is left
  // out, at the place of whatever comes next. Only a key left out right between "?" and ":"
  // is the text "?" itself, and YAML goes on with that text unless a blank, a flow indicator
  // or the end follows the ":" ("{?:x}" is the key "?:x", which the parser splits).
  const std::size_t offset = source_.byteOffset(at.index);
  // Looks at the one byte before the node, so a proper indicator with a blank after it, as in "{?
  // x: 1}", is not affected.
  const bool afterQuestion = offset > 0 && source_.byteAt(offset - 1) == '?';
  if (untaggedPlain && event.data.scalar.length == 0) {
    // The parser makes an empty key in a flow sequence only for "? " with nothing after it,
    // and then drops the ":", "," or "]" that follows ("[? : x]" loses its ":").
    if (expectsKey() && !stack_.back().braces) {
      return Failure{stack_.back().at,
                     "an empty explicit key in a flow sequence, which this reader does not "
                     "read; write the pair in braces: [{? : x}]"};
    }
    if (!afterQuestion || source_.byteAt(offset) != ':' || !expectsKey() || !stack_.back().braces) {
      return std::nullopt;
    }
    // "{?: x}" passes and gets the key "?", while "{?:x}" is refused because "x" touches the ":".
    if (!endsName(source_.byteAt(offset + 1))) return questionBeforeValue(at);
    questionKey_ = true;
    return std::nullopt;
  }
  if (!afterQuestion) return std::nullopt;
  // Only a plain key in braces without tag or anchor can be repaired by adding the "?" in front. A
  // value, a quoted key or an item of a flow sequence falls through to the Failure.
  if (untaggedPlain && stack_.back().braces && expectsKey()) {
    questionKey_ = true;
    return std::nullopt;
  }
  return questionBeforeValue(at);
}

// Compares the name the parser reports with the one in the source, which may run on further. If
// "a" is reported for "&a:b", the byte after "&a" does not end a name, so the message quotes "a:b"
// and the ":" as the character it may not hold.
std::optional<Failure> TreeBuilder::checkName(std::string_view name, char sigil, Place at) {
  const std::size_t start = source_.byteOffset(at.index);
  const std::string_view text = source_.text();
  std::string written(1, sigil);
  written.append(name);
  // The name is written where a node's properties begin or after a blank; the same bytes
  // inside a tag ("!x&name:y") are not it.
  std::size_t offset = text.find(written, start);
  while (offset != std::string_view::npos && offset != start &&
         !endsName(source_.byteAt(offset - 1))) {
    offset = text.find(written, offset + 1);
  }
  // With no such name in the source there is nothing to compare.
  if (offset == std::string_view::npos) return std::nullopt;
  std::size_t end = offset + written.size();
  if (endsName(source_.byteAt(end))) return std::nullopt;
  while (!endsName(source_.byteAt(end))) ++end;
  const std::string full(text.substr(offset + 1, end - offset - 1));
  const char* kind = sigil == '&' ? "anchor" : "alias";
  return Failure{at, std::string("the ") + kind + " name " + Quote(full) + " holds " +
                         Quote(std::string(1, text[offset + written.size()])) +
                         R"(; anchor names may hold only ASCII letters, digits, "-" and "_")"};
}

// A block mapping and its first key share one index, so the key passes as well when the mapping is
// the document's first node.
std::optional<Failure> TreeBuilder::checkLineStartMark(Place at) {
  // The document's first node, and the first key of a mapping there, may follow a mark.
  if (stack_.empty() && !root_) documentStart_ = at.index;
  if (at.index == documentStart_) return std::nullopt;
  return checkMarkBefore(source_.text(), at, source_.byteOffset(at.index));
}

// Gives the text a lasting home. When the source is held and has the same bytes at the scalar's
// start, a view of them saves a copy; the added 1 skips the opening quote. Escapes, folded lines
// or properties in front make the bytes differ, and then the arena keeps a copy.
std::string_view TreeBuilder::keep(const yaml_event_t& event, std::string_view text) {
  const auto style = event.data.scalar.style;
  const bool quoted =
      style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  if (textHeld_ && !text.empty() && (quoted || style == YAML_PLAIN_SCALAR_STYLE)) {
    const std::size_t index = event.start_mark.index;
    const std::size_t start = (ascii_ ? index : source_.byteOffset(index)) + (quoted ? 1 : 0);
    const std::string_view written = source_.text().substr(std::min(start, source_.text().size()));
    if (written.starts_with(text)) return written.substr(0, text.size());
  }
  return arena_->Text(text);
}

// Gives the depth of the next node to be placed: 0 at the top, otherwise one below the frame plus
// the dots of its pending key. Under the key "a.b" of the root mapping, a value stands at depth 2.
int TreeBuilder::childDepth() const {
  if (stack_.empty()) return 0;
  const Frame& frame = stack_.back();
  return frame.depth + 1 + (frame.mapping && frame.key ? dotsIn(frame.key->keyText) : 0);
}

std::optional<Failure> TreeBuilder::scalar(const yaml_event_t& event, Place at) {
  const auto& data = event.data.scalar;
  std::string given;
  std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
  // Puts back the "?" that the parser took as an indicator and moves the column onto it. The new
  // text lives in the local string, so it has to go through keep before this method returns.
  if (questionKey_) {
    given = "?" + std::string(text);
    text = given;
    at.column = std::max(at.column - 1, 0);
  }
  const std::string_view tag = textOf(data.tag);
  const std::string_view anchor = textOf(data.anchor);
  if (!anchor.empty()) {
    if (auto misread = checkName(anchor, '&', at)) return misread;
  }
  const bool plain = data.style == YAML_PLAIN_SCALAR_STYLE;
  // Typing comes before the node is built, so a value that does not fit its tag leaves the open
  // frame untouched.
  std::optional<Value> value = TypeScalar(text, tag, plain, *arena_);
  if (!value) {
    return Failure{at, "value " + Quote(text) + " does not fit its tag " + displayTag(tag)};
  }
  Node node;
  node.scalar = true;
  node.at = at;
  // Long text weighs more against the alias limit: 640 bytes count as 11.
  node.size = 1 + text.size() / 64;
  // A quoted or tagged "<<" is an ordinary key.
  node.mergeKey = plain && tag.empty() && text == "<<";
  // Only a key, or an anchored scalar that an alias may make a key, needs its key texts.
  if (expectsKey() || !anchor.empty()) setKeyTexts(node, text, *value);
  // The same data pointer means that the value still views the event's text or the local string,
  // both short-lived, so it is moved to lasting storage. Bytes decoded from "!!binary" are in the
  // arena already. If folding left the key unchanged, heldKey lets finish use the kept view as the
  // map's key without another copy.
  if (const std::string_view* typed = value->AsText();
      typed != nullptr && typed->data() == text.data()) {
    const std::string_view kept = keep(event, text);
    value->Data = kept;
    if (kept == node.keyText) node.heldKey = kept;
  }
  node.value = *value;
  return finish(std::move(node), anchor);
}

// Looks for the anchor's definition behind an alias that names no known anchor, purely to improve
// the message. A match counts if it starts where a node can start, ends as a name ends and is not
// in a comment.
std::optional<Place> TreeBuilder::anchorAfter(std::string_view name, Place at) const {
  const std::string_view text = source_.text();
  const std::string written = "&" + std::string(name);
  const std::size_t aliasOffset = source_.byteOffset(at.index);
  std::size_t found = aliasOffset;
  for (;; ++found) {
    found = text.find(written, found);
    if (found == std::string_view::npos) return std::nullopt;
    // The start of the text counts as the start of a line.
    const char before = found == 0 ? '\n' : text[found - 1];
    const bool starts = before == ' ' || before == '\t' || before == '\n' || before == '\r' ||
                        before == '[' || before == '{' || before == ',';
    if (!starts || !endsName(source_.byteAt(found + written.size()))) continue;
    // Not in a comment: a "#" at the start of the line or after a blank begins one.
    const std::size_t lineStart = text.find_last_of("\r\n", found) + 1;
    const std::string_view line = text.substr(lineStart, found - lineStart);
    bool commented = false;
    // A "#" inside a word, as in "a#b", starts no comment.
    for (std::size_t i = 0; i < line.size() && !commented; ++i) {
      commented = line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t');
    }
    if (!commented) break;
  }
  // The place of the anchor, counted from the alias's.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto end = static_cast<std::int64_t>(found);
  // Steps over whole characters, since places count characters and not bytes. An ill-formed
  // sequence decodes to a negative value and is counted as one replacement character.
  for (auto i = static_cast<std::int64_t>(aliasOffset); i < end;) {
    UChar32 c;
    U8_NEXT(bytes, i, end, c);
    stepPast(at, static_cast<char32_t>(c < 0 ? 0xFFFD : c), text.data() + i, text.data() + end);
  }
  return at;
}

std::optional<Failure> TreeBuilder::alias(std::string_view name, Place at) {
  if (auto misread = checkName(name, '*', at)) return misread;
  // A collection is stored under its anchor when it closes, so an alias inside its own anchored
  // collection does not find it, and no tree can contain itself.
  const auto found = anchors_.find(std::string(name));
  if (found == anchors_.end()) {
    std::string description = "unknown anchor " + Quote(name);
    if (const std::optional<Place> later = anchorAfter(name, at)) {
      description += "; it is defined at " + shownPosition(*later) +
                     ", after this alias: an alias must come after its anchor";
    }
    return Failure{at, std::move(description)};
  }
  const Node& target = found->second;
  // The sum runs over all aliases taken so far, and a target's size includes what its own aliases
  // brought in: three uses of a node of size 1000 add 3000.
  aliasNodes_ = saturatingAdd(aliasNodes_, target.size);
  if (aliasNodes_ > kMaxAliasNodes) {
    return Failure{at, "aliases expand to more than " + std::to_string(kMaxAliasNodes) + " nodes"};
  }
  // The copy keeps the target's key texts, so an aliased scalar can serve as a key. Only the place
  // becomes the alias's own.
  Node node = target;
  node.at = at;
  return finish(std::move(node), {});
}

std::optional<Failure> TreeBuilder::open(bool mapping, bool flow, std::string_view anchor,
                                         bool tagged, Place at) {
  const char* kind = mapping ? "a mapping" : "a list";
  // Reached where a key is due; this refuses a collection before it is read, while placeKey
  // refuses one that an alias brings.
  if (expectsKey()) return Failure{at, std::string("a key must be a scalar, not ") + kind};
  if (stack_.empty() && !mapping) return Failure{at, "the top level is a list, not a mapping"};
  if (!anchor.empty()) {
    if (auto misread = checkName(anchor, '&', at)) return misread;
  }
  Frame frame;
  frame.mapping = mapping;
  frame.flow = flow;
  // The one-entry mapping of a flow sequence has no anchor or tag of its own, and begins where
  // its key does; a mapping in braces begins at its properties, if it has any.
  frame.braces = mapping && flow &&
                 (!anchor.empty() || tagged || source_.byteAt(source_.byteOffset(at.index)) == '{');
  frame.depth = childDepth();
  frame.at = at;
  // Stops deep nesting as it opens, before anything below it is read.
  if (frame.depth > kMaxDepth) return tooDeep(at);
  // Takes over the emptied storage of a collection that has closed, which saves allocating it
  // again.
  if (mapping && !spareDrafts_.empty()) {
    frame.map = std::move(spareDrafts_.back());
    spareDrafts_.pop_back();
  } else if (!mapping && !spareItems_.empty()) {
    frame.items = std::move(spareItems_.back());
    spareItems_.pop_back();
  }
  // The frame needs its own copy of the name, since close uses it when the opening event has
  // passed.
  if (!anchor.empty()) frame.anchor = std::string(anchor);
  stack_.push_back(std::move(frame));
  return std::nullopt;
}

std::optional<Failure> TreeBuilder::close() {
  if (stack_.empty()) return std::nullopt;
  // The frame leaves the stack before finish runs, so that finish places the new node in the
  // parent.
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  Node node;
  node.at = frame.at;
  node.size = frame.size;
  node.height = frame.height;
  if (frame.mapping) {
    // The repeated-key check is over; dropping its keys before the map is made lowers the peak.
    frame.writtenKeys = WrittenKeys();
    // Keys written in the mapping win over merged ones, and an earlier merged mapping wins
    // over a later one.
    for (const SettingsMap* merged : frame.merges) {
      // Insert leaves an existing entry as it is, so going through the merges after the written
      // keys, in their order, gives the precedence.
      for (const auto& [key, value] : *merged) frame.map.Insert(key, value);
    }
    node.value.Data = arena_->NewMap(frame.map);
    // Emptied only after the arena has made its map from it, then kept for the next mapping to
    // open.
    frame.map.Clear();
    spareDrafts_.push_back(std::move(frame.map));
  } else {
    node.value.Data = arena_->NewList(frame.items);
    frame.items.clear();
    spareItems_.push_back(std::move(frame.items));
  }
  return finish(std::move(node), frame.anchor ? std::string_view(*frame.anchor) : "");
}

// The anchor is stored first, while the node is still whole, as the steps below move from it.
// Using a name again replaces the earlier node for the aliases that follow.
std::optional<Failure> TreeBuilder::finish(Node&& node, std::string_view anchor) {
  if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), node);
  if (stack_.empty()) return placeRoot(std::move(node));
  if (expectsKey()) return placeKey(std::move(node));
  // Must come before the key is taken out of the frame, because the key's dots count towards the
  // depth.
  const int depth = childDepth();
  // An alias brings a whole subtree at once, so its height is added: a node of height 5 placed at
  // depth 3 reaches depth 8.
  if (depth + node.height > kMaxDepth) return tooDeep(node.at);
  Frame& frame = stack_.back();
  frame.size = saturatingAdd(frame.size, node.size);
  // Height is measured from the frame: a child at depth 4 with height 1 gives a frame at depth 2 a
  // height of at least 3.
  frame.height = std::max(frame.height, depth - frame.depth + node.height);
  node.value.At = treePosition(node.at);
  if (!frame.mapping) {
    frame.items.push_back(node.value);
    return std::nullopt;
  }
  Node key = std::move(*frame.key);
  frame.key.reset();
  // The merge key leaves here, so "<<" itself does not become an entry.
  if (key.mergeKey) return merge(frame, std::move(node));
  node.value.KeyAt = treePosition(key.at);
  // Keys written differently can share one keyText: "0x10" and "16" both give "16". The first
  // keeps its value, and the later one is dropped and reported through foldedAway_ if the caller
  // asked for that.
  if (const auto* kept = frame.map.Insert(key.keyText, node.value)) {
    if (foldedAway_ != nullptr) {
      foldedAway_->push_back(
          {std::move(key.writtenText), treePosition(key.at), kept->second.KeyAt});
    }
    return std::nullopt;
  }
  // The draft took the key as a view of the node's text, which goes with the node.
  frame.map.Entries().back().first =
      key.heldKey == key.keyText ? key.heldKey : arena_->Text(key.keyText);
  return std::nullopt;
}

std::optional<Failure> TreeBuilder::placeRoot(Node&& node) {
  if (const SettingsMap* map = node.value.AsMap()) {
    root_ = map;
    return std::nullopt;
  }
  // A null document is accepted and leaves root_ unset.
  if (node.value.IsNull()) return std::nullopt;
  return Failure{node.at,
                 "the top level is " + std::string(KindName(node.value)) + ", not a mapping"};
}

std::optional<Failure> TreeBuilder::placeKey(Node&& node) {
  // An alias can bring a mapping or a list here although open refuses one written in place.
  if (!node.scalar) {
    return Failure{node.at, "a key must be a scalar, not " + std::string(KindName(node.value))};
  }
  Frame& frame = stack_.back();
  // Keys are compared as written, so "0x10" beside "16" passes here and is settled in finish.
  if (const std::optional<Position> first =
          frame.writtenKeys.Insert(node.writtenText, treePosition(node.at))) {
    std::string description = "key " + Quote(node.writtenText) + " repeated in one mapping";
    // The keys keep their places as the tree does, counted from 1.
    description += "; it is first at " + shownPosition({static_cast<int>(first->Line) - 1,
                                                        static_cast<int>(first->Column) - 1});
    // Merging from several mappings takes one key with a list of them.
    if (node.writtenText == "<<") description += R"(; merge several with one key: "<<: [*a, *b]")";
    return Failure{node.at, std::move(description)};
  }
  frame.size = saturatingAdd(frame.size, node.size);
  // The key waits in the frame until finish receives the value that belongs to it.
  frame.key = std::move(node);
  return std::nullopt;
}

}  // namespace confsrc::yaml_internal
