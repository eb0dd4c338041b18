#include "tests/unit/uefi/fake/fake_tables.hpp"

#include <string.h>

#include <algorithm>

#include "uefi/firmware/efi_guids.hpp"

namespace fake {

u8* install_previous_seed(FakeFirmware& fw, u32 seed_length, u32 stored, u8 first) {
  auto* table = static_cast<u8*>(fw.allocate_for_caller(4 + stored, EfiACPIReclaimMemory));
  memcpy(table, &seed_length, 4);
  for (u32 i = 0; i < stored; ++i) table[4 + i] = static_cast<u8>(first + i);
  fw.add_config_table(rng_seed_table_guid, table);
  return table;
}

FreedPool::FreedPool(FakeFirmware& fw) {
  fw.before(Service::FreePool, [this, &fw] {
    const void* block = reinterpret_cast<const void*>(static_cast<uintptr_t>(fw.calls().back().args[0]));
    for (const PoolBlock& b : fw.pool()) {
      if (b.address != block) continue;
      const u8* bytes = static_cast<const u8*>(b.address);
      blocks_[block].assign(bytes, bytes + b.size);
    }
  });
}

bool all_zero(const std::vector<u8>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

}  // namespace fake
