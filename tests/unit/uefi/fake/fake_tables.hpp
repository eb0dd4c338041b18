// Configuration tables as firmware or an earlier boot stage leaves them, for
// the stub's hand-off tests: a previous random-seed table in pool memory, and
// a record of what each FreePool call gave back (to show that secrets are
// wiped before their memory goes back to the firmware).
#pragma once
#include <map>
#include <optional>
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

// The live pool block that begins at `address`, or null.
const PoolBlock* pool_block(const FakeFirmware& fw, const void* address);

// TPM event-log records, little-endian as the firmware writes them.
using Bytes = std::vector<u8>;
struct Digest {
  u16 algorithm;
  Bytes value;
};
struct AlgorithmSize {
  u16 algorithm;
  u16 digest_size;
};
constexpr u16 tpm_alg_sha1 = 0x0004;
constexpr u16 tpm_alg_sha256 = 0x000b;

void append_u16(Bytes& out, u16 value);
void append_u32(Bytes& out, u32 value);
void append_u64(Bytes& out, u64 value);
// The older format's record (20-byte digest).
Bytes pcr_event(u32 pcr, u32 type, const Bytes& digest20, const Bytes& data);
// The newer format's header event: an EV_NO_ACTION record in the older
// layout whose data is the header record (signature, algorithm list).
// `claimed_algorithms` overrides the count written (to lie about the list).
Bytes spec_id_header(const std::vector<AlgorithmSize>& algorithms,
                     std::optional<u32> claimed_algorithms = {});
// The newer format's record with its digests.
Bytes event2(u32 pcr, u32 type, const std::vector<Digest>& digests, const Bytes& data);
// The firmware's final-events table: Version 1, NumberOfEvents, the records.
Bytes final_events_table(u64 number_of_events, const std::vector<Bytes>& records);
Bytes concat(const std::vector<Bytes>& parts);

}  // namespace fake
