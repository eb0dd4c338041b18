/*
 * Builds the byte-level input for the stub's tests and keeps copies of what the stub frees. The
 * append helpers emit integers low byte first whatever the host's byte order, and the record
 * builders are layered on them: spec_id_header goes through pcr_event, while event2 and
 * final_events_table lay out their own fields. The builders check nothing they are given, so a
 * test can make counts and contents disagree.
 */
#include "tests/unit/uefi/fake/fake_tables.hpp"

#include <string.h>

#include <algorithm>

#include "uefi/firmware/efi_guids.hpp"

namespace fake {

// The block is 4 + stored bytes long, so a larger seed_length makes the table claim bytes beyond
// its own pool block.
u8* install_previous_seed(FakeFirmware& fw, u32 seed_length, u32 stored, u8 first) {
  auto* table = static_cast<u8*>(fw.allocate_for_caller(4 + stored, EfiACPIReclaimMemory));
  memcpy(table, &seed_length, 4);
  // The cast wraps at 256: with first = 0x40 the byte at index 0xc0 is 0.
  for (u32 i = 0; i < stored; ++i) table[4 + i] = static_cast<u8>(first + i);
  fw.add_config_table(rng_seed_table_guid, table);
  return table;
}

// The hook keeps this and fw, so the recorder must stay where it is for as long as the firmware
// can free blocks.
FreedPool::FreedPool(FakeFirmware& fw) {
  fw.before(Service::FreePool, [this, &fw] {
    const void* block = reinterpret_cast<const void*>(static_cast<uintptr_t>(fw.calls().back().args[0]));
    for (const PoolBlock& b : fw.pool()) {
      // An address that starts no live block leaves no copy, so freed() stays false for it.
      if (b.address != block) continue;
      const u8* bytes = static_cast<const u8*>(b.address);
      blocks_[block].assign(bytes, bytes + b.size);
    }
  });
}

const PoolBlock* pool_block(const FakeFirmware& fw, const void* address) {
  for (const PoolBlock& b : fw.pool())
    if (b.address == address) return &b;
  return nullptr;
}

// True for an empty vector as well.
bool all_zero(const std::vector<u8>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

void append_u16(Bytes& out, u16 value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}
void append_u32(Bytes& out, u32 value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}
void append_u64(Bytes& out, u64 value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

Bytes pcr_event(u32 pcr, u32 type, const Bytes& digest20, const Bytes& data) {
  Bytes out;
  append_u32(out, pcr);
  append_u32(out, type);
  Bytes digest = digest20;
  // A short digest is padded with zeros and a long one cut; spec_id_header passes none and gets 20
  // zero bytes.
  digest.resize(20);
  out.insert(out.end(), digest.begin(), digest.end());
  append_u32(out, static_cast<u32>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes spec_id_header(const std::vector<AlgorithmSize>& algorithms,
                     std::optional<u32> claimed_algorithms) {
  Bytes data;
  // 15 characters and the terminating zero fill the 16 bytes exactly.
  const char signature[16] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  append_u32(data, 0);     // platformClass
  data.push_back(0);       // specVersionMinor
  data.push_back(2);       // specVersionMajor
  data.push_back(0);       // specErrata
  data.push_back(2);       // uintnSize (32-bit)
  append_u32(data, claimed_algorithms.value_or(static_cast<u32>(algorithms.size())));
  for (const AlgorithmSize& a : algorithms) {
    append_u16(data, a.algorithm);
    append_u16(data, a.digest_size);
  }
  data.push_back(0);  // vendorInfoSize
  return pcr_event(0, 3, {}, data);
}

Bytes event2(u32 pcr, u32 type, const std::vector<Digest>& digests, const Bytes& data) {
  Bytes out;
  append_u32(out, pcr);
  append_u32(out, type);
  append_u32(out, static_cast<u32>(digests.size()));
  for (const Digest& d : digests) {
    append_u16(out, d.algorithm);
    // No length is written; a reader must know the digest size from the algorithm.
    out.insert(out.end(), d.value.begin(), d.value.end());
  }
  append_u32(out, static_cast<u32>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes final_events_table(u64 number_of_events, const std::vector<Bytes>& records) {
  Bytes out;
  append_u64(out, 1);
  append_u64(out, number_of_events);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace fake
