// Test helper: bytes placed right against an inaccessible page, so that a
// routine that reads one byte too far (or, with Edge::front, one byte too
// early) faults instead of passing by chance. The one place where tests,
// fuzz targets and their fake firmwares map guard pages (mmap + mprotect).
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

// `size` bytes of zeroed room between two inaccessible pages. With
// Edge::back the room's last byte is followed by the back guard, with
// Edge::front its first byte follows the front guard. `alignment` rounds
// the start down (Edge::back), which leaves a gap of at most alignment - 1
// bytes before the guard. Placement::below_4gib keeps the whole mapping
// where a 32-bit firmware's memory would be. Mapped without reserving swap,
// so a room of hundreds of MiB costs only the pages that are touched.
class GuardedRegion {
 public:
  enum class Edge { back, front };
  enum class Placement { anywhere, below_4gib };

  explicit GuardedRegion(size_t size, Edge edge = Edge::back, size_t alignment = 1,
                         Placement placement = Placement::anywhere)
      : size_(size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (size + alignment + page_ - 1) / page_;
    length_ = (data_pages + 2) * page_;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(MAP_32BIT)
    if (placement == Placement::below_4gib) flags |= MAP_32BIT;
#endif
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(map);
    if (placement == Placement::below_4gib &&
        (reinterpret_cast<uintptr_t>(base_) + length_ - 1) >> 16 >> 16 != 0) {
      munmap(base_, length_);
      throw std::runtime_error("no mapping below 4 GiB");
    }
    uint8_t* front_guard = base_;
    uint8_t* back_guard = base_ + (data_pages + 1) * page_;
    if (mprotect(front_guard, page_, PROT_NONE) != 0 || mprotect(back_guard, page_, PROT_NONE) != 0) {
      munmap(base_, length_);
      throw std::runtime_error("mprotect failed");
    }
    if (edge == Edge::front) {
      data_ = base_ + page_;
    } else {
      const uintptr_t end = reinterpret_cast<uintptr_t>(back_guard);
      data_ = reinterpret_cast<uint8_t*>((end - size) & ~(uintptr_t{alignment} - 1));
    }
  }
  GuardedRegion(const GuardedRegion&) = delete;
  GuardedRegion& operator=(const GuardedRegion&) = delete;
  ~GuardedRegion() { munmap(base_, length_); }

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  size_t page_ = 0;
  size_t length_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// A copy of `bytes` in a GuardedRegion of their size.
class GuardedBuffer : public GuardedRegion {
 public:
  GuardedBuffer(const void* bytes, size_t size, Edge edge = Edge::back, size_t alignment = 1)
      : GuardedRegion(size, edge, alignment) {
    if (size != 0) std::memcpy(data(), bytes, size);
  }
  explicit GuardedBuffer(const std::vector<uint8_t>& bytes, Edge edge = Edge::back, size_t alignment = 1)
      : GuardedBuffer(bytes.data(), bytes.size(), edge, alignment) {}
};
