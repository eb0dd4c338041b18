// Random bytes from the firmware's RNG protocol: single draws, and the seed
// table that hands fresh entropy (plus an earlier stage's seed) to the kernel.
#pragma once
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// The configuration table under `rng_seed_table_guid`, in ACPI-reclaim pool:
// seed_length bytes follow the length word.
struct RngSeedRecord {
  u32 seed_length;
  u8 seed_bytes[];
};
static_assert(sizeof(RngSeedRecord) == 4);
static_assert(offsetof(RngSeedRecord, seed_bytes) == 4);

inline constexpr u32 fresh_seed_bytes = 32;
// At most this much of an earlier stage's seed is carried over; a longer
// seed is not read at all.
inline constexpr u32 previous_seed_limit = 512;

// `count` bytes into `buffer` with the firmware's default algorithm.
[[nodiscard]] EFI_STATUS draw_rng_bytes(UINTN count, void* buffer);

// Installs a new seed table: 32 fresh bytes, then the previous table's seed
// when there is one of at most 512 bytes; that previous table is then wiped
// and freed. Every failure leaves the previous table listed and untouched.
[[nodiscard]] EFI_STATUS install_rng_seed_table();

}  // namespace stub
