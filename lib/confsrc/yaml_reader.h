#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "confsrc/config.h"

namespace confsrc {

// kMaxDepth bounds how deeply a tree may nest, counted in path parts: every mapping or list
// level is one part, and every "." inside a key one more, since paths split keys at dots.
// Configuration files nest a handful of levels; the bound keeps every recursive walk of the
// tree (lookup, listing, printing, destruction) far from the end of the thread's stack.
inline constexpr int kMaxDepth = 256;

// kMaxAliasNodes bounds the nodes that aliases may add to the tree (a node of text counts once
// more for every 64 bytes), so that nested aliases ("billion laughs") cannot blow the tree up
// exponentially: a file holds at most its own nodes plus this many.
inline constexpr std::uint64_t kMaxAliasNodes = 1'000'000;

// FoldedAway is a key that ReadYaml left out of its mapping because an earlier key of the same
// mapping folds to the same text (Api after API, say): the first of the two is kept. Written is
// the left-out key as written, At where it stands and KeptAt where the kept key stands.
struct FoldedAway {
  std::string Written;
  Position At;
  Position KeptAt;
};

// ReadYaml reads the first document of a YAML stream into a settings tree with every key folded
// to lower case: anchors and aliases, the merge key "<<" and the typing of scalars (TypeScalar)
// apply. These are errors: text that is not UTF-8 or holds a control character that YAML does
// not allow, a repeated key, a key that is a list or a mapping, a top level that is neither a
// mapping nor null, nesting beyond kMaxDepth and aliasing beyond kMaxAliasNodes. An empty
// stream, or one whose document is null, gives an empty tree. Prints nothing.
// Returns the tree, held in an arena of its own (the text need not outlive it), or the error "While
// parsing config: SOURCE:LINE:COLUMN: DESCRIPTION" with sourceName as SOURCE and the line and
// column counted from 1. When foldedAway is given, every key left out because it folds like an
// earlier key of its mapping is appended to it. When secondDocument is given and the text is read,
// it is set to where the text goes on past the first document, which is not read: at the "---"
// that starts a second document, or at the first content after a "..." that ends the first
// (blanks, comments and more "..." lines are no content); and to 0:0 when nothing follows. A
// "---" with nothing after it that is content is nothing.
std::variant<SettingsTree, Error> ReadYaml(std::string_view text, std::string_view sourceName,
                                           std::vector<FoldedAway>* foldedAway = nullptr,
                                           Position* secondDocument = nullptr);

// ReadHeldYaml reads as ReadYaml does, from a text that it takes over: the tree's arena holds the
// text, and every key and text that the file writes exactly as it reads (plain on one line, or
// in quotes without an escape) is a view into it rather than a copy.
std::variant<SettingsTree, Error> ReadHeldYaml(std::string text, std::string_view sourceName);

}  // namespace confsrc
