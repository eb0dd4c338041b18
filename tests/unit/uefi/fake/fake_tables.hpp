// Configuration tables as firmware or an earlier boot stage leaves them, for
// the stub's hand-off tests: a previous random-seed table in pool memory, and
// a record of what each FreePool call gave back (to show that secrets are
// wiped before their memory goes back to the firmware).
#pragma once
#include <map>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"

namespace fake {

// A seed table in the firmware's pool (so that the code under test may free
// it), listed under `rng_seed_table_guid`: the length word `seed_length`,
// then `stored` bytes first, first + 1, ... (stored may be less than
// seed_length to model a table that lies about its length). Returns it.
u8* install_previous_seed(FakeFirmware& fw, u32 seed_length, u32 stored, u8 first = 0x40);

// From now on every FreePool of a live pool block first copies the block's
// bytes; the copies are kept by block address (the last free wins).
class FreedPool {
 public:
  explicit FreedPool(FakeFirmware& fw);
  const std::map<const void*, std::vector<u8>>& blocks() const { return blocks_; }
  bool freed(const void* block) const { return blocks_.count(block) != 0; }
  const std::vector<u8>& bytes(const void* block) const { return blocks_.at(block); }

 private:
  std::map<const void*, std::vector<u8>> blocks_;
};

bool all_zero(const std::vector<u8>& bytes);

}  // namespace fake
