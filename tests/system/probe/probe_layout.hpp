// The probe's own file layout: the header at offset 0 and the expectation
// records that tests/system/probe_image.py writes into a built probe.
// Both sides read these offsets; keep them in step with probe_image.py.
#pragma once
#include "include/types.hpp"

#pragma GCC visibility push(hidden)

// Offset 0 of the probe. The checksum covers every byte from `magic` to
// `covered_size`, except the writable zone [rw_start, rw_end), which the
// probe itself writes (zero data, stack) before it checks.
struct ProbeHeader {
  u32 entry_branch;     // b probe_entry
  u32 check_sum;        // sum of the covered words
  u32 check_fold;       // sum of the running sums: catches moved words
  u32 magic;            // "TVPB"
  u32 covered_size;     // file size including padding (host tool)
  u32 core_size;        // size of the probe without padding (link time)
  u32 rw_start;         // writable zone, excluded from the checksum
  u32 rw_end;
  u32 expect_offset;    // first Expectation record
  u32 expect_capacity;  // how many records fit
  u32 expect_count;     // how many are in use (host tool)
  u32 layout_version;
};
static_assert(sizeof(ProbeHeader) == 48);
static_assert(offsetof(ProbeHeader, magic) == 12);
static_assert(offsetof(ProbeHeader, covered_size) == 16);
static_assert(offsetof(ProbeHeader, expect_count) == 40);

inline constexpr u32 probe_magic = 0x42505654;  // "TVPB" little-endian
inline constexpr u32 probe_layout_version = 1;
inline constexpr u32 checksum_first_offset = offsetof(ProbeHeader, magic);

enum class ExpectOp : u32 {
  unused = 0,
  equal = 1,        // (fact & mask) == value
  not_equal = 2,    // (fact & mask) != value
  below = 3,        // fact < value, unsigned
  at_least = 4,     // fact >= value, unsigned
  exists = 5,       // the fact was reported
  absent = 6,       // the fact was not reported
  text_equal = 7,   // text fact equals text
  text_has = 8,     // text fact contains text
};

inline constexpr u32 expect_key_bytes = 48;
inline constexpr u32 expect_text_bytes = 64;

struct Expectation {
  ExpectOp op;
  u32 reserved;
  u64 value;
  u64 mask;
  char key[expect_key_bytes];    // NUL-terminated fact name
  char text[expect_text_bytes];  // NUL-terminated, for the text operations
};
static_assert(sizeof(Expectation) == 136);
static_assert(offsetof(Expectation, value) == 8);
static_assert(offsetof(Expectation, mask) == 16);
static_assert(offsetof(Expectation, key) == 24);
static_assert(offsetof(Expectation, text) == 72);

inline constexpr u32 expect_capacity = 48;

extern "C" {
extern const ProbeHeader probe_header;
extern const Expectation probe_expectations[expect_capacity];
}

#pragma GCC visibility pop
