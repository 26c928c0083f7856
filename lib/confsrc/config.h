#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace confsrc {

struct Value;
class SettingsMap;
class Arena;
struct Config;

// List is a YAML sequence: its items, held in the arena of the tree that holds the list.
using List = std::span<const Value>;

// Timestamp is a YAML timestamp as written: a calendar date with an optional time of day,
// fraction and zone. Its fields are as narrow as their ranges allow (a year has four digits),
// so that a timestamp takes no more room than a text and every value of the tree stays small.
struct Timestamp {
  std::int16_t Year = 0;
  std::int8_t Month = 0, Day = 0;
  std::int8_t Hour = 0, Minute = 0, Second = 0;
  std::int32_t Nanosecond : 31 = 0;
  bool HasTime : 1 = false;
  // Offset from UTC in minutes; absent for a timestamp written without a zone.
  std::optional<std::int16_t> OffsetMinutes;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Position is where a key or a value begins in the file that was read (its tag or anchor
// included): the line and the column in characters, both counted from 1. Both are 0 where the
// tree has no place to give: the key of a list item, and a mapping that Settings made to hold
// the parts of a dotted key. A value that an alias brings in stands where the alias stands,
// and the values inside it where they stand under the anchor.
struct Position {
  std::uint32_t Line = 0;
  std::uint32_t Column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// Value is one typed value of the settings tree. Its text, its list and its nested mapping are
// views into the arena of the tree that holds the value, so a section hands out its parent's
// sub-tree without copying it, and a value is only valid while that arena lives.
struct Value {
  using Variant = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Timestamp,
                               std::string_view, List, const SettingsMap*>;

  Value() = default;
  // A value of any of the types: Value{std::int64_t{1}}, Value{arena.Text("text")}.
  // A Value is not convertible to Variant, so this never stands in for the copy or move; a
  // std::string is refused, since the view would outlive it.
  template <std::convertible_to<Variant> T>
  requires(!std::same_as<std::remove_cvref_t<T>, std::string>)
      // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
      Value(T&& data, Position at = {}, Position keyAt = {})
      : Data(std::forward<T>(data)), At(at), KeyAt(keyAt) {}

  Variant Data;
  // Where the value stands, and where the key of its mapping entry stands.
  Position At;
  Position KeyAt;

  bool IsNull() const { return std::holds_alternative<std::monostate>(Data); }
  // Each accessor returns nullptr when the value holds another type.
  const bool* AsBool() const { return std::get_if<bool>(&Data); }
  const std::string_view* AsText() const { return std::get_if<std::string_view>(&Data); }
  const List* AsList() const { return std::get_if<List>(&Data); }
  const SettingsMap* AsMap() const {
    const auto* map = std::get_if<const SettingsMap*>(&Data);
    return map != nullptr ? *map : nullptr;
  }
};

// KindName names the value's type in words for messages: "null", "a boolean", "an integer",
// "a floating-point number", "a timestamp", "text", "a list" or "a mapping".
std::string_view KindName(const Value& value);

// IndexSlot is one slot of the index of a table of keyed entries: the entry's number plus one,
// 0 for a free slot, and a part of its key's hash that a search compares before the key.
struct IndexSlot {
  std::uint32_t Entry = 0;
  std::uint32_t Tag = 0;
};

// SettingsMap maps lower-case text keys to values. It is a flat table in an arena: its entries
// in one run, and for more than a handful of them an open-addressing index of their numbers.
// A SettingsMap is a view, valid while its arena lives (SettingsTree keeps one alive). Its
// walking order is unspecified.
class SettingsMap {
 public:
  using value_type = std::pair<std::string_view, Value>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  // An empty map.
  SettingsMap() = default;

  const_iterator begin() const { return entries_; }
  const_iterator end() const { return entries_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // find returns the entry of the key, or end() when the map has none.
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // at returns the value of the key; throws std::out_of_range when the map has none, as a
  // standard map does.
  const Value& at(std::string_view key) const;

 private:
  friend class Arena;
  friend class MapDraft;
  // An index is kept only for maps larger than this; a smaller one is searched entry by entry.
  static constexpr std::size_t kScanned = 8;

  const value_type* entries_ = nullptr;
  std::uint32_t size_ = 0;
  // The index's slot count (a power of two), 0 when there is no index. Each slot holds an
  // entry's number plus one, or 0 when free.
  std::uint32_t slots_ = 0;
  const std::uint32_t* index_ = nullptr;
};

// MapDraft gathers the entries of one mapping while it is read or rebuilt, in the order they
// come, keeping the first of two entries with one key; Arena::NewMap then lays it out in an
// arena. A draft may be cleared and used again, keeping its room.
class MapDraft {
 public:
  // Insert adds the entry unless the key is present; returns nullptr when it was added, or the
  // entry already under the key.
  const SettingsMap::value_type* Insert(std::string_view key, const Value& value);
  // Find returns the entry under the key, or nullptr.
  SettingsMap::value_type* Find(std::string_view key);
  std::span<const SettingsMap::value_type> Entries() const { return entries_; }
  std::span<SettingsMap::value_type> Entries() { return entries_; }
  void Clear();

 private:
  friend class Arena;
  // index builds the index once the entries outgrow a scan.
  void index();

  std::vector<SettingsMap::value_type> entries_;
  // As SettingsMap's index, built once the draft holds more than SettingsMap::kScanned entries.
  std::vector<IndexSlot> index_;
};

// Arena holds the keys, texts, lists and mappings of settings trees, and releases them all at
// once when it goes. It may keep other arenas alive, whose views its own trees hold. An arena is
// used on one thread, and is not changed once its tree is handed out.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Text returns a copy of the text in the arena.
  std::string_view Text(std::string_view text);
  // NewList returns a copy of the items in the arena.
  List NewList(std::span<const Value> items);
  // NewMap lays the draft's entries out as a map in the arena.
  const SettingsMap* NewMap(const MapDraft& draft);
  // Keep keeps the other arena alive as long as this one.
  void Keep(std::shared_ptr<const Arena> other);
  // Hold keeps the text, moved rather than copied, as long as the arena lives, and returns it;
  // an arena holds one such text, which a later call replaces.
  std::string_view Hold(std::string text);

 private:
  void* allocate(std::size_t bytes, std::size_t alignment) {
    return memory_.allocate(bytes, alignment);
  }

  std::pmr::monotonic_buffer_resource memory_;
  std::vector<std::shared_ptr<const Arena>> kept_;
  std::string held_;
};

// SettingsTree is a settings tree with the arena that holds it: the mapping at its root, usable
// as that SettingsMap for as long as the tree (or a copy of it) lives. Copies share the arena.
class SettingsTree : public SettingsMap {
 public:
  // An empty tree.
  SettingsTree() = default;
  // The mapping root, held in arena (or in an arena that it keeps alive); a null root stands for
  // an empty tree.
  SettingsTree(std::shared_ptr<const Arena> arena, const SettingsMap* root)
      : SettingsMap(root != nullptr ? *root : SettingsMap()), arena_(std::move(arena)) {}

  // The arena that holds the tree; nullptr for an empty tree that was never read.
  const std::shared_ptr<const Arena>& TreeArena() const { return arena_; }

 private:
  std::shared_ptr<const Arena> arena_;
};

// Error is the error value of a failed Load. Message is the error's text, the one that people
// read; the other fields give its parts as data, so that no caller has to take them back out of
// the text.
struct Error {
  std::string Message;
  // The file that the error is about; empty when it is about no one file (a file not found).
  std::string File;
  // Where the fault stands in File, counted from 1; 0:0 when it has no place there (a file that
  // cannot be read, a parser that cannot start).
  Position At;
  // What is wrong, in the words that Message ends with after the file and the place.
  std::string Description;
};

// Keys is a list of text keys.
using Keys = std::vector<std::string>;

// Loader finds, reads and parses one configuration file into a case-folded settings tree, and
// hands out sections of it. A loader that was never loaded, or whose load failed, has an empty
// tree. Loaders are used on one thread; a section shares its tree with its parent.
class Loader {
 public:
  Loader() = default;

  // Makes a loader in its initial state whose settings tree is the given tree, shared rather
  // than copied.
  explicit Loader(SettingsTree tree) : tree_(std::move(tree)) {}

  // Load finds the file (first read only; the chosen file is then reused), reads and parses it
  // as YAML (the types "yaml" and "yml") and replaces the settings tree. Returns nothing on
  // success, or the error: "Config File %q Not Found in %q", "Unsupported Config Type %q", the
  // operating system's error for the read, "read FILE: larger than the limit of 256 MiB",
  // "read FILE: Cannot allocate memory" when the file or its tree does not fit in memory, or
  // "While parsing config: FILE:LINE:COLUMN: WHAT".
  // On an error the tree stays as it was. Writes nothing to standard output or standard error.
  std::optional<Error> Load();

  // Locate makes the file lookup that Load makes first (when no file is chosen yet), without
  // reading the file, so that a caller can read the chosen file once itself. Returns nothing
  // when a file is chosen (see ChosenFile), or the not-found error.
  std::optional<Error> Locate();

  // Candidates lists the files that the file lookup can choose from, in the order it tries them,
  // looked up anew at each call: the first is the one that it chooses (see ChosenFile), and any
  // others are never read; at most the first most of them. Empty when there is none.
  std::vector<std::string> Candidates(std::size_t most = SIZE_MAX) const;

  // Section returns a new loader whose tree is the mapping found at the dotted path, shared with
  // this loader's tree, or nullptr when the path is absent or holds anything but a mapping.
  std::shared_ptr<Loader> Section(std::string_view path) const;

  // Find returns the value found at the dotted path by the look-up that Section makes (a key
  // holding "." is matched before nested keys), as it stands in the tree, or nullptr when the
  // path is absent or holds null.
  const Value* Find(std::string_view path) const;

  // Settings returns the whole tree rebuilt as new nested maps: nulls and mappings without a
  // non-null leaf are left out, and keys holding "." come back split into nested maps. The new
  // maps are made in an arena of their own, which keeps this tree's arena alive; a mapping that
  // would come back unchanged is shared rather than copied (no map of a tree is ever changed, so
  // a copy could not be told from it).
  SettingsTree Settings() const;

  // Tree is the settings tree as read: keys folded but not split at dots, nulls kept.
  const SettingsTree& Tree() const { return tree_; }
  // ChosenFile is the path of the file that the lookup chose, which the positions of the tree's
  // keys and values refer to; empty before the first Load and for a loader made by Section.
  const std::string& ChosenFile() const { return chosenFile_; }

 private:
  friend std::unique_ptr<Config> NewConfig(std::string_view name, std::string_view configType,
                                           std::string_view path);

  // addSearchDirectory expands, absolutises and cleans the text and appends it unless present.
  void addSearchDirectory(std::string_view text);
  // findConfigFile chooses the first of the Candidates, or returns the not-found error.
  std::optional<Error> findConfigFile();

  std::string name_ = "config";
  std::string configType_;
  std::vector<std::string> searchDirectories_;
  std::string chosenFile_;
  SettingsTree tree_;
};

// Config is the configuration source: a loader with a key list that nothing in the system uses.
struct Config : Loader {
  confsrc::Keys Keys;
};

// NewConfig makes a configuration source with the configuration name (when not empty), the
// configuration type (when not empty) and one search directory (when not empty), made absolute
// and cleaned after $HOME, $NAME and ${NAME} are expanded.
std::unique_ptr<Config> NewConfig(std::string_view name, std::string_view configType,
                                  std::string_view path);

}  // namespace confsrc
