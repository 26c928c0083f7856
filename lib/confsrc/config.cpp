#include "confsrc/config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "confsrc/fold.h"
#include "confsrc/key_index.h"
#include "confsrc/quote.h"
#include "confsrc/read_file.h"
#include "confsrc/search_dir.h"
#include "confsrc/yaml_reader.h"

namespace confsrc {
namespace {

constexpr char kKeySeparator = '.';

// A timestamp no larger than a text keeps every value, and so every mapping entry, small.
static_assert(sizeof(Timestamp) <= sizeof(std::string_view));

// workingDirectory is the process's working directory, or the empty text when it cannot be had
// (it was removed, say).
std::string workingDirectory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  // getcwd ends the path with a NUL inside the buffer.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// DottedPath is a lower-cased path split at its dots; every join of parts first to last is a
// substring of the text.
struct DottedPath {
  std::string text;
  std::vector<std::size_t> starts;

  explicit DottedPath(std::string_view path) : text(FoldKey(path)) {
    starts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == kKeySeparator) starts.push_back(i + 1);
    }
  }
  std::size_t size() const { return starts.size(); }
  // join is parts first to last - 1 joined with the separator.
  std::string_view join(std::size_t first, std::size_t last) const {
    const std::size_t end = last < starts.size() ? starts[last] - 1 : text.size();
    return std::string_view(text).substr(starts[first], end - starts[first]);
  }
};

// listIndex reads a decimal index below size.
std::optional<std::size_t> listIndex(std::string_view text, std::size_t size) {
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || index >= size) {
    return std::nullopt;
  }
  return index;
}

// find looks parts first onwards up in a mapping or a list, the longest candidate first; a null
// result counts as not found and the search goes on with shorter candidates.
const Value* find(const SettingsMap* map, const List* list, const DottedPath& path,
                  std::size_t first) {
  for (std::size_t last = path.size(); last > first; --last) {
    const std::string_view candidate = path.join(first, last);
    const Value* found = nullptr;
    if (map != nullptr) {
      const auto* const entry = map->find(candidate);
      if (entry != map->end()) found = &entry->second;
    } else if (const auto index = listIndex(candidate, list->size())) {
      found = &(*list)[*index];
    }
    if (found == nullptr) continue;
    if (last == path.size()) {
      if (!found->IsNull()) return found;
      continue;
    }
    const SettingsMap* innerMap = found->AsMap();
    const List* innerList = found->AsList();
    if (innerMap == nullptr && innerList == nullptr) continue;
    if (const Value* result = find(innerMap, innerList, path, last)) return result;
  }
  return nullptr;
}

const Value* lookup(const SettingsMap& root, std::string_view path) {
  return find(&root, nullptr, DottedPath(path), 0);
}

void collectLeaves(const SettingsMap& map, const std::string& prefix,
                   std::vector<std::string>& leaves) {
  for (const auto& [key, value] : map) {
    std::string path = prefix;
    if (!path.empty()) path += kKeySeparator;
    path += key;
    if (const SettingsMap* inner = value.AsMap()) {
      collectLeaves(*inner, path, leaves);
    } else {
      leaves.push_back(FoldKey(path));
    }
  }
}

// Rebuild is what Settings has to do with a mapping. Straight: no key in the mapping or the
// mappings below it holds the separator or changes when folded, so every leaf's dotted path names
// exactly one key at each level and the look-up that Settings does for each leaf finds that very
// leaf. Unchanged: straight, and no null and no mapping without a non-null leaf at any depth, so
// that Settings gives the mapping back exactly as it is.
enum class Rebuild { Unchanged, Straight, LeafByLeaf };

// rebuildOf finds what Settings has to do with the mapping, in one walk over it.
Rebuild rebuildOf(const SettingsMap& map) {
  Rebuild rebuild = Rebuild::Unchanged;
  for (const auto& [key, value] : map) {
    if (key.find(kKeySeparator) != std::string_view::npos || !IsFolded(key)) {
      return Rebuild::LeafByLeaf;
    }
    if (value.IsNull()) rebuild = Rebuild::Straight;
    const SettingsMap* inner = value.AsMap();
    if (inner == nullptr) continue;
    if (inner->empty()) rebuild = Rebuild::Straight;
    const Rebuild innerRebuild = rebuildOf(*inner);
    if (innerRebuild == Rebuild::LeafByLeaf) return innerRebuild;
    if (innerRebuild == Rebuild::Straight) rebuild = Rebuild::Straight;
  }
  return rebuild;
}

// isListed: the mapping holds no null and no mapping without a non-null leaf, at any depth, so
// that Settings would rebuild it exactly as it is.
bool isListed(const SettingsMap& map) {
  return std::ranges::all_of(map, [](const SettingsMap::value_type& entry) {
    const Value& value = entry.second;
    const SettingsMap* inner = value.AsMap();
    return !value.IsNull() && (inner == nullptr || (!inner->empty() && isListed(*inner)));
  });
}

// copyLeaves stores into out the mapping rebuilt as new maps in the arena without its nulls and
// without the mappings that hold no non-null leaf: what Settings makes of a tree whose keys lead
// straight back. A nested mapping that would come back unchanged is shared rather than copied: no
// map of the tree is ever changed, so a copy could not be told from it.
void copyLeaves(const SettingsMap& map, Arena& arena, MapDraft& out) {
  for (const auto& [key, value] : map) {
    if (const SettingsMap* inner = value.AsMap()) {
      if (inner->empty()) continue;
      if (isListed(*inner)) {
        out.Insert(key, value);
        continue;
      }
      MapDraft copy;
      copyLeaves(*inner, arena, copy);
      if (!copy.Entries().empty()) {
        out.Insert(key, Value{arena.NewMap(copy), value.At, value.KeyAt});
      }
    } else if (!value.IsNull()) {
      out.Insert(key, value);
    }
  }
}

// LeafRebuild is the leaf-by-leaf rebuild of Settings: maps being filled are drafts, and a map
// entry that holds a draft holds a stand-in map whose address names the draft, until the drafts
// are laid out in the arena, innermost first.
class LeafRebuild {
 public:
  LeafRebuild(const SettingsMap& tree, Arena& arena) : tree_(tree), arena_(arena) { newDraft(); }

  // Store stores the leaf's value under its dotted path, making the maps on the way.
  void Store(const std::string& leaf, const Value& value) {
    const DottedPath path(leaf);
    std::size_t draft = 0;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      SettingsMap::value_type* slot = slotIn(draft, path.join(i, i + 1));
      const SettingsMap* existing = slot->second.AsMap();
      if (const auto made = drafts_.find(existing); made != drafts_.end()) {
        draft = made->second;
        continue;
      }
      // A map met in the tree is shared with it, so it is copied before anything is stored
      // into it; a new map stands where the tree's mapping at the same path stands, if any.
      if (existing == nullptr) {
        if (const Value* original = lookup(tree_, path.join(0, i + 1))) {
          slot->second.At = original->At;
          slot->second.KeyAt = original->KeyAt;
        }
      }
      const std::size_t fresh = newDraft();
      slot->second.Data = &standIns_[fresh];
      if (existing != nullptr) {
        for (const auto& [key, inner] : *existing) pending_[fresh].Insert(key, inner);
      }
      draft = fresh;
    }
    slotIn(draft, path.join(path.size() - 1, path.size()))->second = value;
  }

  // Finish lays the drafts out in the arena and returns the root.
  const SettingsMap* Finish() { return layOut(0); }

 private:
  std::size_t newDraft() {
    pending_.emplace_back();
    standIns_.emplace_back();
    drafts_.emplace(&standIns_.back(), standIns_.size() - 1);
    return standIns_.size() - 1;
  }

  // slotIn is the entry of the key in the draft, added holding null when absent.
  SettingsMap::value_type* slotIn(std::size_t draft, std::string_view key) {
    if (SettingsMap::value_type* found = pending_[draft].Find(key)) return found;
    pending_[draft].Insert(arena_.Text(key), Value{});
    return pending_[draft].Find(key);
  }

  const SettingsMap* layOut(std::size_t draft) {
    for (auto& [key, value] : pending_[draft].Entries()) {
      if (const auto made = drafts_.find(value.AsMap()); made != drafts_.end()) {
        value.Data = layOut(made->second);
      }
    }
    return arena_.NewMap(pending_[draft]);
  }

  const SettingsMap& tree_;
  Arena& arena_;
  // Deques, so that drafts and stand-ins stay where they are as more are made.
  std::deque<MapDraft> pending_;
  std::deque<SettingsMap> standIns_;
  std::unordered_map<const SettingsMap*, std::size_t> drafts_;
};

}  // namespace

std::string_view KindName(const Value& value) {
  static constexpr std::array<std::string_view, 9> names = {
      "null",        "a boolean", "an integer", "an integer", "a floating-point number",
      "a timestamp", "text",      "a list",     "a mapping"};
  return names[value.Data.index()];
}

SettingsMap::const_iterator SettingsMap::find(std::string_view key) const {
  if (slots_ == 0) {
    return std::find_if(begin(), end(),
                        [key](const value_type& entry) { return entry.first == key; });
  }
  const std::ptrdiff_t found = yaml_internal::findIn(
      std::span<const std::uint32_t>(index_, slots_), key, yaml_internal::keyHash(key),
      [this](std::size_t number) { return entries_[number].first; });
  return found < 0 ? end() : entries_ + found;
}

const Value& SettingsMap::at(std::string_view key) const {
  const const_iterator found = find(key);
  if (found == end()) throw std::out_of_range("SettingsMap::at: no key " + Quote(key));
  return found->second;
}

const SettingsMap::value_type* MapDraft::Insert(std::string_view key, const Value& value) {
  if (index_.empty()) {
    if (const SettingsMap::value_type* present = Find(key)) return present;
    entries_.emplace_back(key, value);
    if (entries_.size() > SettingsMap::kScanned) index();
    return nullptr;
  }
  const std::uint64_t hash = yaml_internal::keyHash(key);
  const auto keyOf = [this](std::size_t number) { return entries_[number].first; };
  if (const std::ptrdiff_t found =
          yaml_internal::findIn(std::span<const IndexSlot>(index_), key, hash, keyOf);
      found >= 0) {
    return &entries_[static_cast<std::size_t>(found)];
  }
  entries_.emplace_back(key, value);
  yaml_internal::addTo(index_, entries_.size(), hash, keyOf);
  return nullptr;
}

SettingsMap::value_type* MapDraft::Find(std::string_view key) {
  if (index_.empty()) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [key](const auto& entry) { return entry.first == key; });
    return found != entries_.end() ? &*found : nullptr;
  }
  const std::ptrdiff_t found =
      yaml_internal::findIn(std::span<const IndexSlot>(index_), key, yaml_internal::keyHash(key),
                            [this](std::size_t number) { return entries_[number].first; });
  return found < 0 ? nullptr : &entries_[static_cast<std::size_t>(found)];
}

void MapDraft::index() {
  yaml_internal::addTo(index_, entries_.size(), yaml_internal::keyHash(entries_.back().first),
                       [this](std::size_t number) { return entries_[number].first; });
}

void MapDraft::Clear() {
  entries_.clear();
  index_.clear();
}

std::string_view Arena::Text(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

List Arena::NewList(std::span<const Value> items) {
  if (items.empty()) return {};
  auto* copy = static_cast<Value*>(allocate(items.size_bytes(), alignof(Value)));
  std::uninitialized_copy(items.begin(), items.end(), copy);
  return {copy, items.size()};
}

const SettingsMap* Arena::NewMap(const MapDraft& draft) {
  auto* map = new (allocate(sizeof(SettingsMap), alignof(SettingsMap))) SettingsMap();
  const auto entries = draft.Entries();
  if (entries.empty()) return map;
  auto* copy = static_cast<SettingsMap::value_type*>(
      allocate(entries.size_bytes(), alignof(SettingsMap::value_type)));
  std::uninitialized_copy(entries.begin(), entries.end(), copy);
  map->entries_ = copy;
  map->size_ = static_cast<std::uint32_t>(entries.size());
  if (!draft.index_.empty()) {
    auto* index = static_cast<std::uint32_t*>(
        allocate(draft.index_.size() * sizeof(std::uint32_t), alignof(std::uint32_t)));
    std::transform(draft.index_.begin(), draft.index_.end(), index,
                   [](const IndexSlot& slot) { return slot.Entry; });
    map->index_ = index;
    map->slots_ = static_cast<std::uint32_t>(draft.index_.size());
  }
  return map;
}

std::string_view Arena::Hold(std::string text) {
  held_ = std::move(text);
  return held_;
}

void Arena::Keep(std::shared_ptr<const Arena> other) {
  if (other != nullptr) kept_.push_back(std::move(other));
}

void Loader::addSearchDirectory(std::string_view text) {
  std::string directory = SearchDirectoryPath(text, ProcessEnvironment, workingDirectory());
  // A relative directory with no working directory names nowhere; searching "/" in its place
  // could read an unrelated file.
  if (directory.empty()) return;
  if (std::find(searchDirectories_.begin(), searchDirectories_.end(), directory) ==
      searchDirectories_.end()) {
    searchDirectories_.push_back(std::move(directory));
  }
}

std::vector<std::string> Loader::Candidates(std::size_t most) const {
  return CandidateFiles(searchDirectories_, name_, !configType_.empty(), most);
}

std::optional<Error> Loader::findConfigFile() {
  // Only the first is chosen, so the look-up stops there.
  std::vector<std::string> candidates = Candidates(1);
  if (!candidates.empty()) {
    chosenFile_ = std::move(candidates.front());
    return std::nullopt;
  }
  std::string directories = "[";
  for (std::size_t i = 0; i < searchDirectories_.size(); ++i) {
    if (i > 0) directories += ' ';
    directories += searchDirectories_[i];
  }
  directories += ']';
  std::string notFound = "Config File " + Quote(name_) + " Not Found in " + Quote(directories);
  return Error{notFound, {}, {}, notFound};
}

std::optional<Error> Loader::Locate() {
  if (!chosenFile_.empty()) return std::nullopt;
  return findConfigFile();
}

std::optional<Error> Loader::Load() {
  if (auto notFound = Locate()) return notFound;
  std::string type = configType_;
  if (type.empty()) {
    const std::size_t slash = chosenFile_.rfind('/');
    const std::size_t dot = chosenFile_.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      type = chosenFile_.substr(dot + 1);
    }
  }
  const Error unsupported{"Unsupported Config Type " + Quote(type),
                          chosenFile_,
                          {},
                          "Unsupported Config Type " + Quote(type)};
  if (std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), type) ==
      kSupportedExtensions.end()) {
    return unsupported;
  }
  auto content = ReadWholeFile(chosenFile_);
  if (auto* failure = std::get_if<Error>(&content)) return std::move(*failure);
  // YAML is the only format read; the other known types are refused as unsupported.
  const std::string lowerType = lowerAscii(type);
  if (lowerType != "yaml" && lowerType != "yml") return unsupported;
  // A tree too large for the memory left is refused like a file too large to read, rather than
  // ending the process.
  try {
    auto tree = ReadHeldYaml(std::move(std::get<std::string>(content)), chosenFile_);
    if (auto* failure = std::get_if<Error>(&tree)) return std::move(*failure);
    tree_ = std::move(std::get<SettingsTree>(tree));
  } catch (const std::bad_alloc&) {
    return Error{"read " + chosenFile_ + ": " + std::strerror(ENOMEM),
                 chosenFile_,
                 {},
                 std::strerror(ENOMEM)};
  }
  return std::nullopt;
}

const Value* Loader::Find(std::string_view path) const { return lookup(tree_, path); }

std::shared_ptr<Loader> Loader::Section(std::string_view path) const {
  const Value* found = Find(path);
  if (found == nullptr) return nullptr;
  const SettingsMap* map = found->AsMap();
  if (map == nullptr) return nullptr;
  return std::make_shared<Loader>(SettingsTree(tree_.TreeArena(), map));
}

SettingsTree Loader::Settings() const {
  // Files nearly always have plain keys; the walk below gives the same maps without building and
  // looking up a dotted path for every leaf.
  const Rebuild rebuild = rebuildOf(tree_);
  if (rebuild == Rebuild::Unchanged) return tree_;
  auto arena = std::make_shared<Arena>();
  arena->Keep(tree_.TreeArena());
  if (rebuild == Rebuild::Straight) {
    MapDraft result;
    copyLeaves(tree_, *arena, result);
    const SettingsMap* root = arena->NewMap(result);
    return {std::move(arena), root};
  }
  std::vector<std::string> leaves;
  collectLeaves(tree_, "", leaves);
  LeafRebuild result(tree_, *arena);
  for (const std::string& leaf : leaves) {
    if (const Value* value = lookup(tree_, leaf)) result.Store(leaf, *value);
  }
  const SettingsMap* root = result.Finish();
  return {std::move(arena), root};
}

std::unique_ptr<Config> NewConfig(std::string_view name, std::string_view configType,
                                  std::string_view path) {
  auto config = std::make_unique<Config>();
  if (!name.empty()) {
    config->name_ = name;
    config->chosenFile_.clear();
  }
  if (!configType.empty()) config->configType_ = configType;
  if (!path.empty()) config->addSearchDirectory(path);
  return config;
}

}  // namespace confsrc
