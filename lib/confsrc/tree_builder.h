#pragma once

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "confsrc/config.h"
#include "confsrc/key_index.h"
#include "confsrc/node_properties.h"
#include "confsrc/text_place.h"
#include "confsrc/yaml_reader.h"

namespace confsrc::yaml_internal {

// kQuestionBeforeValue describes a "?" written right before a value in a flow collection, which
// the parser takes for the explicit-key indicator where YAML takes it for the first character
// of the text.
constexpr std::string_view kQuestionBeforeValue =
    "a \"?\" right before a value in a flow collection; write \"? \" with a space for an "
    "explicit key, or put the text in quotes";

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
  // The key text where the tree holds it already, as the scalar's own text; empty otherwise.
  std::string_view heldKey;
  // A plain, untagged "<<".
  bool mergeKey = false;
  Place at;
};

// WrittenKeys holds the keys of one mapping as written, with where each stands, for the
// repeated-key check. Most mappings hold a handful of keys, and a scan of a short list held in
// place finds those without allocating (short keys fit in their strings); a mapping that grows past
// the handful moves its keys into one run of bytes with an index of their own: a node-based set's
// nodes spread over the heap would make every look-up in a big mapping miss the cache.
class WrittenKeys {
 public:
  // Insert adds the key, which stands at the place; returns nullopt when it is new, or else the
  // place of the key written the same that was added first.
  std::optional<Position> Insert(std::string_view key, Position at) {
    if (!hashed_) {
      auto* const known = few_.begin() + static_cast<std::ptrdiff_t>(fewCount_);
      if (auto* const found = std::find(few_.begin(), known, key); found != known) {
        return fewAt_[static_cast<std::size_t>(found - few_.begin())];
      }
      if (fewCount_ < kFew) {
        fewAt_[fewCount_] = at;
        few_[fewCount_++] = key;
        return std::nullopt;
      }
      hashed_ = std::make_unique<Hashed>();
      for (std::size_t i = 0; i < kFew; ++i) hashed_->Insert(few_[i], fewAt_[i]);
    }
    return hashed_->Insert(key, at);
  }

 private:
  static constexpr std::size_t kFew = 8;
  struct Hashed {
    std::optional<Position> Insert(std::string_view key, Position at) {
      const std::uint64_t hash = keyHash(key);
      const auto keyOf = [this](std::size_t number) {
        return std::string_view(bytes).substr(starts[number], starts[number + 1] - starts[number]);
      };
      if (const std::ptrdiff_t found = findIn(std::span<const IndexSlot>(index), key, hash, keyOf);
          found >= 0) {
        return places[static_cast<std::size_t>(found)];
      }
      bytes.append(key);
      starts.push_back(static_cast<std::uint32_t>(bytes.size()));
      places.push_back(at);
      addTo(index, starts.size() - 1, hash, keyOf);
      return std::nullopt;
    }
    // The keys one after another, and where each begins; the last start is the end of the last.
    // A file is at most 256 MiB, so 32 bits hold every offset.
    std::string bytes;
    std::vector<std::uint32_t> starts{0};
    std::vector<Position> places;  // where each key stands
    std::vector<IndexSlot> index;
  };
  std::array<std::string, kFew> few_;
  std::array<Position, kFew> fewAt_;
  std::size_t fewCount_ = 0;
  std::unique_ptr<Hashed> hashed_;
};

// Frame is a mapping or list being built.
struct Frame {
  bool mapping = false;
  // Written in brackets or braces rather than by indentation; braces is set for a mapping in
  // braces, as against the one-entry mapping of a flow sequence ("[a: b]").
  bool flow = false;
  bool braces = false;
  int depth = 0;
  std::optional<std::string> anchor;
  Place at;
  std::uint64_t size = 1;
  int height = 0;
  std::vector<Value> items;
  // A mapping's entries go straight into its draft: keys written in the mapping come first, and
  // of two keys that fold to one the first stays.
  MapDraft map;
  WrittenKeys writtenKeys;
  std::vector<const SettingsMap*> merges;
  std::optional<Node> key;
};

// ScalarLines is a scalar written over more than one line: how, where it begins (at the opening
// quote of a quoted one) and just past where it ends, and, for the value of a key in a mapping
// written by indentation, that key as written and where it stands.
struct ScalarLines {
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  Place opened;
  Place end;
  std::optional<std::string> key;
  Place keyAt;
};

// TreeBuilder turns parser events into the settings tree without recursion: open mappings and
// lists wait on an explicit stack.
class TreeBuilder {
 public:
  // textEnd is the place just past the text's last character. Every key left out because it
  // folds like an earlier key of its mapping is appended to foldedAway when it is given; source
  // and foldedAway must outlive the builder. The tree is made in the arena; when textHeld, the
  // arena holds the source's text, and texts written in it as they read are views into it.
  TreeBuilder(Source& source, Place textEnd, std::vector<FoldedAway>* foldedAway,
              std::shared_ptr<Arena> arena, bool textHeld);

  // Take consumes one event of the document's content; returns the failure that stops the read.
  std::optional<Failure> Take(const yaml_event_t& event);

  // Tree returns the finished tree; empty when the document was empty or null.
  SettingsTree Tree();

  // OpenFlow is the innermost mapping or list written in brackets or braces that is not closed
  // yet, or nullptr.
  const Frame* OpenFlow() const;

  // LastScalarLines is the scalar over more than one line that the last event taken was, or
  // nullptr when that event was something else.
  const ScalarLines* LastScalarLines() const { return lastLines_ ? &*lastLines_ : nullptr; }

  // LastClosedMapping is where the outermost mapping written by indentation that the last events
  // taken closed begins (its first key), or nullptr when the last event closed none or closed a
  // list: the mappings that a line less indented than their keys ends.
  const Place* LastClosedMapping() const { return closedMapping_ ? &*closedMapping_ : nullptr; }

  // MarkBefore finds the first byte-order mark at the start of a line that may mislead the
  // parser before the place, or at it (lineStartMarkBefore): marks within the scalars taken are
  // their text. Returns the failure at the mark, or nullopt.
  std::optional<Failure> MarkBefore(Place at) const;

 private:
  // checkFlowKeyIndicator finds a node that stands right after a "?" in a flow collection. The
  // parser takes such a "?" as the explicit-key indicator, where YAML takes it as the first
  // character of a plain scalar ("{?foo: x}" has the key "?foo", "{?: x}" the key "?"), so the
  // "?" is given back to a plain key of a mapping in braces; anywhere else the node is refused.
  std::optional<Failure> checkFlowKeyIndicator(const yaml_event_t& event, Place at);

  // checkName refuses an anchor or alias name that goes on past where the parser ended it: the
  // parser ends names at ":", "?" and a few other characters that YAML allows in them, and would
  // read the rest as a value ("&an:chor value" as the anchor "an" and the text ":chor value").
  std::optional<Failure> checkName(std::string_view name, char sigil, Place at);

  // checkLineStartMark refuses a node that stands first on a line that begins with a byte-order
  // mark, unless the node is the document's first: the parser passes over the mark at the start
  // of any line, as one column of indentation, where YAML allows one only before a document.
  std::optional<Failure> checkLineStartMark(Place at);

  // noteLines keeps the scalar event, which begins at the place and is written over more than
  // one line, as the last scalar over several lines (LastScalarLines).
  void noteLines(const yaml_event_t& event, Place at);

  // openingQuote is the place of the opening quote of a quoted scalar that begins at the place,
  // past the scalar's properties.
  Place openingQuote(Place at);

  // keep returns the scalar's text, read from the event as text, where the tree may hold it: a
  // view into the source's text when that is held and writes the text exactly so there, or else
  // a copy in the arena.
  std::string_view keep(const yaml_event_t& event, std::string_view text);

  // childDepth is the depth, in path parts, of the next node placed in the innermost frame.
  int childDepth() const;

  // expectsKey tells whether the next node placed is a key of the innermost mapping.
  bool expectsKey() const { return !stack_.empty() && stack_.back().mapping && !stack_.back().key; }

  // The handlers below return the failure that stops the read, if any.

  // scalar types a scalar event into a node and places it.
  std::optional<Failure> scalar(const yaml_event_t& event, Place at);

  // alias places a copy of the anchored node, counted against kMaxAliasNodes.
  std::optional<Failure> alias(std::string_view name, Place at);
  // anchorAfter finds where the anchor name is written after the alias at at, for an alias that
  // names an anchor not defined yet: the place of "&name" that begins a node's properties.
  std::optional<Place> anchorAfter(std::string_view name, Place at) const;

  // open pushes a frame for a mapping or list; one that stands as a key, a list at the top
  // level and nesting beyond kMaxDepth fail.
  std::optional<Failure> open(bool mapping, bool flow, std::string_view anchor, bool tagged,
                              Place at);

  // close pops the innermost frame, adds a mapping's merged entries, and places it as a node.
  std::optional<Failure> close();

  // finish records the node's anchor and places the node in its parent.
  std::optional<Failure> finish(Node&& node, std::string_view anchor);

  // placeRoot keeps a top-level mapping as the tree; a null top level leaves the tree empty, and
  // anything else fails.
  std::optional<Failure> placeRoot(Node&& node);

  // placeKey holds a scalar as the next key of the innermost mapping; a key that is not a scalar
  // or is repeated in the mapping fails.
  std::optional<Failure> placeKey(Node&& node);

  std::vector<Frame> stack_;
  // The drafts and item lists of closed frames, kept with their room for the frames to come:
  // most mappings of a file are small and alike, and need not allocate again.
  std::vector<MapDraft> spareDrafts_;
  std::vector<std::vector<Value>> spareItems_;
  std::unordered_map<std::string, Node> anchors_;
  std::uint64_t aliasNodes_ = 0;
  std::shared_ptr<Arena> arena_;
  bool textHeld_;
  // Every character of the text is one byte, so a mark's index is its offset.
  bool ascii_;
  const SettingsMap* root_ = nullptr;
  Source& source_;
  Place textEnd_;
  std::vector<FoldedAway>* foldedAway_;
  // The scalar taken next is a key that stood right after a "?" in braces.
  bool questionKey_ = false;
  // Whether some line but the first begins with a byte-order mark.
  bool lineStartMarks_;
  // When lineStartMarks_, the span of every scalar taken that is written over several lines.
  std::vector<CharacterSpan> scalarSpans_;
  std::optional<ScalarLines> lastLines_;
  std::optional<Place> closedMapping_;
  std::size_t documentStart_ = 0;  // the index of the document's first node
};

}  // namespace confsrc::yaml_internal
