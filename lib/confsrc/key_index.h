#pragma once

// The open-addressing index that the tables of keyed entries share: a mapping of the tree, the
// draft of one being read, and the set of the keys written in a mapping.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "confsrc/config.h"

namespace confsrc::yaml_internal {

// keyHash is the hash that every index of keys is built with.
inline std::uint64_t keyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// tagOf is the part of the hash that a slot keeps, so that a probe compares it before the key.
inline std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

// A slot of an index being built keeps its hash's tag, so that the many probes that building
// makes for new keys seldom touch an entry; a finished mapping's index keeps only the entry's
// number plus one, in the same places, which is half the room.
inline std::uint32_t entryOf(const IndexSlot& slot) { return slot.Entry; }
inline std::uint32_t entryOf(std::uint32_t slot) { return slot; }
inline bool mayHold(const IndexSlot& slot, std::uint64_t hash) { return slot.Tag == tagOf(hash); }
inline bool mayHold(std::uint32_t /*slot*/, std::uint64_t /*hash*/) { return true; }

// findIn returns the number of the entry under the key in the index, keyOf(number) being an
// entry's key, or -1 when no entry has the key (an index without slots has none).
template <typename Slot, typename KeyOf>
std::ptrdiff_t findIn(std::span<const Slot> slots, std::string_view key, std::uint64_t hash,
                      const KeyOf& keyOf) {
  if (slots.empty()) return -1;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = hash & mask; entryOf(slots[slot]) != 0; slot = (slot + 1) & mask) {
    if (mayHold(slots[slot], hash) && keyOf(entryOf(slots[slot]) - 1) == key) {
      return static_cast<std::ptrdiff_t>(entryOf(slots[slot]) - 1);
    }
  }
  return -1;
}

// placeIn records the entry's number under its hash, in the first free slot from the hash on.
inline void placeIn(std::span<IndexSlot> slots, std::size_t number, std::uint64_t hash) {
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = hash & mask;
  while (slots[slot].Entry != 0) slot = (slot + 1) & mask;
  slots[slot] = {static_cast<std::uint32_t>(number + 1), tagOf(hash)};
}

// addTo records the entry that was just added as the count-th into the index, which it first
// builds anew, with twice the slots, whenever more than half its slots would be taken. At most half
// are, so that a probe meets a free slot soon.
template <typename KeyOf>
void addTo(std::vector<IndexSlot>& slots, std::size_t count, std::uint64_t hash,
           const KeyOf& keyOf) {
  if (2 * count <= slots.size()) {
    placeIn(slots, count - 1, hash);
    return;
  }
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  slots.assign(size, {});
  for (std::size_t number = 0; number < count; ++number) {
    placeIn(slots, number, number + 1 == count ? hash : keyHash(keyOf(number)));
  }
}

}  // namespace confsrc::yaml_internal
