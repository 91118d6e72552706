// The open-addressing table that the map and cache kinds keep their
// records in: a power-of-two vector of slots, each an owning pointer to a
// record (rec, empty for an empty slot) beside the low 32 bits of the
// record's hash (hash), so that probing and growing read no record but the
// one that matches. A record lives in the first empty slot from its home
// slot (hash & (size - 1)) on, linearly and round the end; the kinds keep
// a table at most three quarters full and leave no empty slot inside a
// run, so a lookup stops at the first empty slot. The caller holds the
// lock that guards the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace storage {

// The slot holding the record for which same(record) holds, or the empty
// slot where it belongs; h is its hash. slots is not empty and not full.
// Const slots give a const slot.
template <typename Slots, typename Same>
[[gnu::always_inline]] inline auto ProbeFind(Slots& slots, uint64_t h, const Same& same) -> decltype(&slots[0]) {
  const size_t mask = slots.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(h);
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    auto& s = slots[i];
    if (!s.rec) return &s;
    if (s.hash == tag && same(*s.rec)) return &s;
  }
}

// Doubles the table (16 slots the first time) and places every record
// again from its home slot.
template <typename Slot>
void ProbeGrow(std::vector<Slot>* slots) {
  std::vector<Slot> old(slots->empty() ? 16 : slots->size() * 2);
  old.swap(*slots);
  const size_t mask = slots->size() - 1;
  for (Slot& s : old) {
    if (!s.rec) continue;
    size_t i = s.hash & mask;
    while ((*slots)[i].rec) i = (i + 1) & mask;
    (*slots)[i] = std::move(s);
  }
}

}  // namespace storage
