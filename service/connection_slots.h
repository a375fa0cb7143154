#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamber::service {

// The live connections of a set, found by a key that is a slot number in the
// low half and the slot's use count in the high half. A lookup is one index
// into a vector, where a hash map costs a hash and a cache miss per readiness
// report; a freed slot is reused by the next connection, and its use count
// moves on, so a report for a connection already gone finds nothing even
// when a newer one holds its slot.
template <class T>
class ConnectionSlots {
 public:
  std::uint64_t add(T* item) {
    std::uint32_t index;
    if (free_.empty()) {
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.push_back({});
    } else {
      index = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[index];
    slot.item = item;
    ++size_;
    return key_of(index, slot.use);
  }

  // A key that is not (or no longer) live is ignored.
  void remove(std::uint64_t key) {
    Slot* slot = live(key);
    if (!slot) return;
    slot->item = nullptr;
    ++slot->use;
    free_.push_back(index_of(key));
    --size_;
  }

  T* find(std::uint64_t key) const {
    const Slot* slot = live(key);
    return slot ? slot->item : nullptr;
  }

  std::size_t size() const { return size_; }
  // Slots made so far, live or free: the most connections open at once.
  std::size_t slot_count() const { return slots_.size(); }

  // Every live item, in slot order.
  std::vector<T*> items() const {
    std::vector<T*> out;
    out.reserve(size_);
    for (const Slot& s : slots_) {
      if (s.item) out.push_back(s.item);
    }
    return out;
  }

 private:
  struct Slot {
    T* item = nullptr;
    std::uint32_t use = 0;
  };
  static std::uint64_t key_of(std::uint32_t index, std::uint32_t use) {
    return (std::uint64_t{use} << 32) | index;
  }
  static std::uint32_t index_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

  const Slot* live(std::uint64_t key) const {
    std::uint32_t index = index_of(key);
    if (index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[index];
    if (!slot.item || key_of(index, slot.use) != key) return nullptr;
    return &slot;
  }
  Slot* live(std::uint64_t key) {
    return const_cast<Slot*>(static_cast<const ConnectionSlots*>(this)->live(key));
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t size_ = 0;
};

}  // namespace tamber::service
