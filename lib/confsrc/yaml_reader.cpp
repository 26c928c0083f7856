#include "confsrc/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "confsrc/libyaml_parser.h"
#include "confsrc/node_properties.h"
#include "confsrc/parse_errors.h"
#include "confsrc/text_place.h"
#include "confsrc/text_rewrite.h"
#include "confsrc/tree_builder.h"

namespace confsrc {
namespace {

using yaml_internal::checkCharacters;
using yaml_internal::endsEmptyFirstDocument;
using yaml_internal::Event;
using yaml_internal::Failure;
using yaml_internal::Input;
using yaml_internal::isBefore;
using yaml_internal::kErrorPrefix;
using yaml_internal::parseError;
using yaml_internal::Parser;
using yaml_internal::parserFault;
using yaml_internal::Place;
using yaml_internal::placeAfter;
using yaml_internal::Rewrite;
using yaml_internal::ScalarSpan;
using yaml_internal::Source;
using yaml_internal::TreeBuilder;

// isDocumentMarker tells whether a "---" or "..." starts at the offset, at the start of a line: the
// marker, then a blank, a line break or the end of the text.
bool isDocumentMarker(std::string_view text, std::size_t offset) {
  const std::string_view marker = text.substr(offset, 3);
  if (marker != "---" && marker != "...") return false;
  const std::size_t after = offset + 3;
  return after == text.size() || text[after] == ' ' || text[after] == '\t' || text[after] == '\n' ||
         text[after] == '\r';
}

// contentAfter finds, from the offset on, the byte there standing at the place, the first
// character that is not a blank, a line break, a comment or a "..." at the start of a line, and
// returns its place; nullopt when every "---" there is followed by nothing else either, as a
// document that is empty. The offset follows a marker or a line break, so that a "#" there begins
// a comment.
std::optional<Place> contentAfter(std::string_view text, Place at, std::size_t offset) {
  const std::size_t from = offset;
  std::optional<std::size_t> documentStart;
  bool lineStart = false;
  while (offset < text.size()) {
    const char c = text[offset];
    if (c == '\n' || c == '\r') {
      ++offset;
      lineStart = true;
    } else if (c == ' ' || c == '\t') {
      ++offset;
      lineStart = false;
    } else if (c == '#') {
      offset = std::min(text.find_first_of("\r\n", offset), text.size());
    } else if (lineStart && isDocumentMarker(text, offset)) {
      if (c == '-' && !documentStart) documentStart = offset;
      offset += 3;
      lineStart = false;
    } else {
      return placeAfter(text, at, from, documentStart.value_or(offset));
    }
  }
  return std::nullopt;
}

// readDocument reads the first document of the text, whose characters checkCharacters accepted
// and which ends at textEnd, into a tree; shortened is as Source has it. A parse failure is also
// given in failure, and where the text goes on past the document (ReadYaml) in secondDocument.
// When scalars is given, every scalar read is added to it. The tree is made in heldBy when it is
// given, an arena that holds the text itself, or else in an arena of its own.
std::variant<SettingsTree, Error> readDocument(
    std::string_view text, std::span<const Place> shortened, Place textEnd,
    std::string_view sourceName, std::vector<FoldedAway>* foldedAway,
    std::optional<Failure>& failure, std::optional<Place>& secondDocument,
    std::vector<ScalarSpan>* scalars, std::shared_ptr<Arena> heldBy) {
  secondDocument.reset();
  Input input{text};
  Parser parser(input);
  if (!parser.ready()) {
    constexpr std::string_view kCannotStart = "cannot start the YAML parser";
    return Error{std::string(kErrorPrefix) + std::string(kCannotStart),
                 std::string(sourceName),
                 {},
                 std::string(kCannotStart)};
  }
  Source source(text, shortened);
  const bool held = heldBy != nullptr;
  TreeBuilder builder(source, textEnd, foldedAway,
                      held ? std::move(heldBy) : std::make_shared<Arena>(), held);
  Event event;
  // The first document is read to its end: junk after its top-level node shows only in the event
  // after an implicit document end. After an explicit "..." nothing more is read, since another
  // document may follow without "---", and it may not even parse: the text after the marker shows
  // whether one follows.
  const auto contentAfterMark = [&](const yaml_mark_t& mark) {
    return contentAfter(text, source.placeOf(mark), source.byteOffset(mark.index));
  };
  bool lastEvent = false;
  bool content = false;
  while (true) {
    event.release();
    if (yaml_parser_parse(parser.get(), &event.event) == 0) {
      if (!content && endsEmptyFirstDocument(*parser.get(), source)) {
        yaml_mark_t end = parser.get()->problem_mark;
        end.index += 3;
        end.column += 3;
        secondDocument = contentAfterMark(end);
        return builder.Tree();
      }
      failure = parserFault(*parser.get(), textEnd, builder, source, content);
      return parseError(sourceName, *failure);
    }
    event.held = true;
    const yaml_event_type_t type = event.event.type;
    content = content || (type != YAML_STREAM_START_EVENT && type != YAML_DOCUMENT_START_EVENT);
    if (lastEvent && type == YAML_DOCUMENT_START_EVENT && contentAfterMark(event.event.end_mark)) {
      secondDocument = source.placeOf(event.event.start_mark);
    }
    if (lastEvent || type == YAML_STREAM_END_EVENT) break;
    if (type == YAML_DOCUMENT_END_EVENT) {
      if (!event.event.data.document_end.implicit) {
        secondDocument = contentAfterMark(event.event.end_mark);
        break;
      }
      lastEvent = true;
      continue;
    }
    const yaml_event_t& taken = event.event;
    if (scalars != nullptr && taken.type == YAML_SCALAR_EVENT) {
      scalars->push_back({taken.data.scalar.style, taken.start_mark.line, taken.end_mark.line,
                          taken.start_mark.index, taken.end_mark.index});
    }
    if (std::optional<Failure> refused = builder.Take(taken)) {
      failure = refused;
      return parseError(sourceName, *refused);
    }
  }
  return builder.Tree();
}

// readYaml is ReadYaml, with the first read's tree made in heldBy when it is given (readDocument).
std::variant<SettingsTree, Error> readYaml(std::string_view text, std::string_view sourceName,
                                           std::vector<FoldedAway>* foldedAway,
                                           Position* secondDocument,
                                           std::shared_ptr<Arena> heldBy) {
  // A byte-order mark is no part of the text; without it the first line's columns are those an
  // editor shows.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Place textEnd;
  if (const auto invalid = checkCharacters(text, textEnd)) return parseError(sourceName, *invalid);
  const std::size_t foldedBefore = foldedAway != nullptr ? foldedAway->size() : 0;
  std::optional<Failure> failure;
  std::optional<Place> second;
  // Only a read that gives the tree tells where the text goes on past its document.
  const auto tellSecondDocument = [secondDocument](const std::optional<Place>& after) {
    if (secondDocument != nullptr) *secondDocument = after ? treePosition(*after) : Position{};
  };
  auto read = readDocument(text, {}, textEnd, sourceName, foldedAway, failure, second, nullptr,
                           std::move(heldBy));
  if (!failure) {
    tellSecondDocument(second);
    return read;
  }
  Rewrite rewrite(text);
  std::optional<decltype(read)> rewritten;
  Failure latest = *failure;
  for (bool readAgain = rewrite.Repair(latest); readAgain;) {
    if (foldedAway != nullptr) foldedAway->resize(foldedBefore);
    std::vector<ScalarSpan> scalars;
    std::optional<Failure> again;
    auto reread = readDocument(rewrite.text(), rewrite.shortened(), textEnd, sourceName, foldedAway,
                               again, second, &scalars, nullptr);
    // A fault that the new text still has lies past the one repaired, where the file goes wrong.
    const Rewrite::Verdict verdict = rewrite.Verify(scalars);
    if ((again && !isBefore(latest.at, again->at)) || verdict == Rewrite::Verdict::kChangesAValue) {
      rewritten.reset();
      break;
    }
    if (verdict == Rewrite::Verdict::kTakenBack) continue;
    if (!again) {
      tellSecondDocument(second);
      return reread;
    }
    latest = *again;
    rewritten = std::move(reread);
    readAgain = rewrite.Repair(latest);
  }
  if (rewritten) return std::move(*rewritten);
  if (foldedAway != nullptr) foldedAway->resize(foldedBefore);
  return read;
}

}  // namespace

std::variant<SettingsTree, Error> ReadYaml(std::string_view text, std::string_view sourceName,
                                           std::vector<FoldedAway>* foldedAway,
                                           Position* secondDocument) {
  return readYaml(text, sourceName, foldedAway, secondDocument, nullptr);
}

std::variant<SettingsTree, Error> ReadHeldYaml(std::string text, std::string_view sourceName) {
  auto arena = std::make_shared<Arena>();
  const std::string_view held = arena->Hold(std::move(text));
  // The arena, and so the text, lives on through the reads again that a rewrite makes.
  return readYaml(held, sourceName, nullptr, nullptr, arena);
}

}  // namespace confsrc
