// Memory maps with runtime regions, for the hand-off's tests: descriptors
// as the fake firmware lays them out, and the worked example of three
// runtime regions with the virtual addresses they receive.
#pragma once
#include <vector>

#include "tests/unit/uefi/fake/fake_memory.hpp"

namespace handoff_test {

using namespace stub;

// A test map's descriptor with the VirtualStart an earlier stage left.
inline EFI_MEMORY_DESCRIPTOR region(EFI_MEMORY_TYPE type, u64 start, u64 pages,
                                    u64 attribute = 0, u64 virtual_start = 0) {
  EFI_MEMORY_DESCRIPTOR d = fake::descriptor(type, start, pages, attribute);
  d.VirtualStart = virtual_start;
  return d;
}

inline EFI_MEMORY_DESCRIPTOR runtime(u64 start, u64 pages) {
  return region(EfiRuntimeServicesData, start, pages, EFI_MEMORY_RUNTIME | 0x8);
}

// The three runtime regions of the worked example, with a reserved region
// between them whose VirtualStart must stay as the firmware wrote it.
inline std::vector<EFI_MEMORY_DESCRIPTOR> example_map() {
  return {runtime(0x8f000000, 1024), region(EfiReservedMemoryType, 0x8fd00000, 16, 0, 0x1234),
          region(EfiRuntimeServicesCode, 0x8fe01000, 3, EFI_MEMORY_RUNTIME),
          region(EfiMemoryMappedIO, 0x9fa00000, 512, EFI_MEMORY_RUNTIME)};
}
inline constexpr u64 example_virtual[] = {0x20000000, 0x20401000, 0x20600000};

}  // namespace handoff_test
