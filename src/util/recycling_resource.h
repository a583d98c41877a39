// A memory resource that keeps the small blocks given back to it for the next requests of the
// same size, for a container whose elements come and go all the time (the tracer's table of
// probes awaiting their answers): taking a block is one pop off a list, giving it back one push.
// Not thread-safe: its user serializes every use, as a container under a lock does.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <new>

namespace pathgauge {

class RecyclingResource final : public std::pmr::memory_resource {
 public:
  // Blocks of up to this many bytes are kept; larger ones go straight back to `upstream`.
  static constexpr size_t kLargestKept = 128;

  explicit RecyclingResource(std::pmr::memory_resource* upstream = std::pmr::new_delete_resource())
      : upstream_(upstream) {}
  RecyclingResource(const RecyclingResource&) = delete;
  RecyclingResource& operator=(const RecyclingResource&) = delete;
  // Every block kept goes back to `upstream`; those still in use must have been given back.
  ~RecyclingResource() override {
    for (size_t i = 0; i < kept_.size(); ++i) {
      while (kept_[i] != nullptr) {
        Block* b = kept_[i];
        kept_[i] = b->next;
        upstream_->deallocate(b, (i + 1) * kGrain, kAlign);
      }
    }
  }

 private:
  struct Block {
    Block* next;
  };
  // Sizes are kept in steps of this, each step its own list.
  static constexpr size_t kGrain = sizeof(Block);
  static constexpr size_t kAlign = alignof(std::max_align_t);

  static bool kept(size_t bytes, size_t align) { return bytes <= kLargestKept && align <= kAlign; }
  // The list of blocks of `bytes` (rounded up to the step; a request of 0 takes a step).
  static size_t listOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }

  void* do_allocate(size_t bytes, size_t align) override {
    if (!kept(bytes, align)) return upstream_->allocate(bytes, align);
    const size_t i = listOf(bytes);
    if (Block* b = kept_[i]) {
      kept_[i] = b->next;
      return b;
    }
    return upstream_->allocate((i + 1) * kGrain, kAlign);
  }

  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (!kept(bytes, align)) {
      upstream_->deallocate(p, bytes, align);
      return;
    }
    const size_t i = listOf(bytes);
    kept_[i] = new (p) Block{kept_[i]};
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource* upstream_;
  std::array<Block*, kLargestKept / kGrain> kept_{};
};

}  // namespace pathgauge
