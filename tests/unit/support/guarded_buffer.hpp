// Test helper: bytes placed right against an inaccessible page, so that a
// routine that reads one byte too far (or, with Edge::front, one byte too
// early) faults instead of passing by chance.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

class GuardedBuffer {
 public:
  enum class Edge { back, front };

  // Copies `bytes`; with Edge::back its last byte is followed by the guard
  // page, with Edge::front its first byte follows the guard page. `alignment`
  // rounds the start down (Edge::back), which leaves a gap of at most
  // alignment - 1 bytes before the guard.
  GuardedBuffer(const void* bytes, size_t size, Edge edge = Edge::back, size_t alignment = 1) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (size + alignment + page_ - 1) / page_;
    length_ = (data_pages + 2) * page_;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(map);
    uint8_t* front_guard = base_;
    uint8_t* back_guard = base_ + (data_pages + 1) * page_;
    if (mprotect(front_guard, page_, PROT_NONE) != 0 || mprotect(back_guard, page_, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
    if (edge == Edge::front) {
      data_ = base_ + page_;
    } else {
      const uintptr_t end = reinterpret_cast<uintptr_t>(back_guard);
      data_ = reinterpret_cast<uint8_t*>((end - size) & ~(uintptr_t{alignment} - 1));
    }
    if (size != 0) std::memcpy(data_, bytes, size);
  }
  explicit GuardedBuffer(const std::vector<uint8_t>& bytes, Edge edge = Edge::back, size_t alignment = 1)
      : GuardedBuffer(bytes.data(), bytes.size(), edge, alignment) {}
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer() { munmap(base_, length_); }

  uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0;
  size_t length_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};
