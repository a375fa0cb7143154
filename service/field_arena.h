#pragma once

#include <cstddef>
#include <new>

namespace tamber::service {

// Memory for the header fields of one request at a time. The parser makes a
// separate allocation for every field and for the target; a request's head
// fits here, so parsing one allocates nothing and letting it go frees
// nothing. What does not fit comes from the heap as usual. reset() forgets
// everything handed out, once nothing handed out is in use.
class FieldArena {
 public:
  static constexpr std::size_t kSize = 4096;

  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= kSize && bytes <= kSize - at) {
      used_ = at + bytes;
      return buffer_ + at;
    }
    return ::operator new(bytes, std::align_val_t(align));
  }
  void deallocate(void* p, std::size_t bytes, std::size_t align) {
    if (holds(p)) return;
    ::operator delete(p, bytes, std::align_val_t(align));
  }
  void reset() { used_ = 0; }

  bool holds(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return c >= buffer_ && c < buffer_ + kSize;
  }
  std::size_t used() const { return used_; }

 private:
  alignas(std::max_align_t) char buffer_[kSize];
  std::size_t used_ = 0;
};

// A standard allocator over a FieldArena, for the parser's fields.
template <class T>
class FieldAllocator {
 public:
  using value_type = T;

  explicit FieldAllocator(FieldArena& arena) : arena_(&arena) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) { arena_->deallocate(p, n * sizeof(T), alignof(T)); }

  FieldArena* arena() const { return arena_; }
  template <class U>
  bool operator==(const FieldAllocator<U>& other) const { return arena_ == other.arena(); }

 private:
  FieldArena* arena_;
};

}  // namespace tamber::service
