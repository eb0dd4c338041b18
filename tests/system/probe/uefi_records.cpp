// The records that the UEFI stub installs as configuration tables for the
// kernel, read back as the kernel would: the processor snapshot, the empty
// reservation list, the random seed, the TPM event-log copy and the frame
// buffer description, plus the firmware's final-events table that the copy
// counts against. Each record is reported field by field; the frame buffer
// also gets a test pattern, which a screendump shows.
#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/cpu.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {

// GUIDs in the firmware's byte order (first three groups little-endian).
struct GuidBytes {
  u8 b[16];
};
constexpr GuidBytes cpu_snapshot_guid = {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02,
                                          0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr GuidBytes framebuffer_guid = {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e,
                                         0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr GuidBytes reservation_list_guid = {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8,
                                              0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr GuidBytes rng_seed_guid = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5,
                                      0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr GuidBytes event_log_copy_guid = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96,
                                            0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr GuidBytes final_events_guid = {{0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42, 0xbd, 0x89,
                                          0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

bool is(const u8* guid, const GuidBytes& wanted) {
  for (u32 i = 0; i < 16; ++i) {
    if (guid[i] != wanted.b[i]) return false;
  }
  return true;
}

void report_control_state(const char* which, u32 cpsr, u32 control) {
  Key prefix("efi.cpu.");
  prefix.add(which);
  fact_hex(Key(prefix.text).add("_cpsr"), cpsr);
  fact_text(Key(prefix.text).add("_mode"), mode_name(arch::Cpsr{cpsr}));
  fact_hex(Key(prefix.text).add("_sctlr"), control);
  const arch::SystemControl state{control};
  fact_decimal(Key(prefix.text).add("_mmu"), state.mmu_enabled());
  fact_decimal(Key(prefix.text).add("_dcache"), state.dcache_enabled());
}

void report_cpu_snapshot(const u8* record) {
  report_control_state("entry", load_le32(record + 0), load_le32(record + 4));
  report_control_state("exit", load_le32(record + 8), load_le32(record + 12));
}

void report_reservation_list(const u8* head) {
  fact_decimal("efi.memreserve.slots", load_le32(head + 0));
  fact_decimal("efi.memreserve.used", load_le32(head + 4));
  fact_hex("efi.memreserve.next", load_le64(head + 8));
}

constexpr u32 most_seed_bytes = 4096;

void report_rng_seed(const u8* record) {
  u32 length = load_le32(record);
  fact_decimal("efi.rng.length", length);
  if (length > most_seed_bytes) return;
  // Fresh random bytes are almost never mostly zero; a record that was
  // allocated but never filled (or wiped) is.
  u32 nonzero = 0;
  for (u32 i = 0; i < length; ++i) nonzero += record[4 + i] != 0;
  fact_decimal("efi.rng.nonzero", nonzero);
}

// The first record of a format-2 log: PCR 0, EV_NO_ACTION, a zero digest and
// the header signature of the newer format.
bool spec_id_header(const u8* event) {
  constexpr char signature[16] = "Spec ID Event03";
  if (load_le32(event) != 0 || load_le32(event + 4) != 3) return false;
  for (u32 i = 0; i < 20; ++i) {
    if (event[8 + i] != 0) return false;
  }
  for (u32 i = 0; i < 16; ++i) {
    if (event[32 + i] != static_cast<u8>(signature[i])) return false;
  }
  return true;
}

constexpr u32 event_log_header_bytes = 9;

void report_event_log_copy(const u8* copy) {
  u32 size = load_le32(copy);
  fact_decimal("efi.tpmlog.size", size);
  fact_decimal("efi.tpmlog.final_bytes", load_le32(copy + 4));
  fact_decimal("efi.tpmlog.format", copy[8]);
  if (size >= 48 && copy[8] == 2)
    fact_text("efi.tpmlog.header", spec_id_header(copy + event_log_header_bytes) ? "ok" : "bad");
}

void report_final_events(const u8* table) {
  fact_decimal("efi.tpm.final_version", load_le64(table));
  fact_decimal("efi.tpm.final_events", load_le64(table + 8));
}

// A channel at full intensity in the frame buffer's pixel format.
u32 channel(u8 width, u8 shift) {
  if (width == 0 || width > 32 || shift >= 32) return 0;
  u32 ones = width == 32 ? ~0u : (1u << width) - 1;
  return ones << shift;
}

// Four vertical bands, red, green, blue and white, over the whole frame.
void draw_pattern(u32 base, u32 width, u32 height, u32 stride, u32 red, u32 green, u32 blue) {
  const u32 colours[4] = {red, green, blue, red | green | blue};
  u32 band = width / 4;  // the last band takes the remainder
  for (u32 y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<volatile u32*>(base + y * stride);
    for (u32 b = 0, x = 0; b < 4; ++b) {
      u32 end = b == 3 ? width : x + band;
      for (; x < end; ++x) line[x] = colours[b];
    }
  }
}

constexpr u32 largest_frame = 0x04000000;  // 64 MiB

void report_framebuffer(const u8* record) {
  u32 width = load_le32(record + 0x12) & 0xffff;
  u32 height = load_le32(record + 0x14) & 0xffff;
  u32 bpp = load_le32(record + 0x16) & 0xffff;
  u32 base_low = load_le32(record + 0x18);
  u32 frame_bytes = load_le32(record + 0x1c);
  u32 stride = load_le32(record + 0x24) & 0xffff;
  u32 flags = load_le32(record + 0x36);
  u32 base_high = load_le32(record + 0x3a);
  fact_hex("efi.fb.kind", record[0x0f]);
  fact_decimal("efi.fb.width", width);
  fact_decimal("efi.fb.height", height);
  fact_decimal("efi.fb.bpp", bpp);
  fact_hex("efi.fb.base", (u64{base_high} << 32) | base_low);
  fact_hex("efi.fb.bytes", frame_bytes);
  fact_decimal("efi.fb.stride", stride);
  fact_decimal("efi.fb.red_shift", record[0x27]);
  fact_decimal("efi.fb.green_shift", record[0x29]);
  fact_decimal("efi.fb.blue_shift", record[0x2b]);
  fact_decimal("efi.fb.red_width", record[0x26]);
  fact_decimal("efi.fb.pages", load_le32(record + 0x32) & 0xffff);
  fact_hex("efi.fb.flags", flags);
  bool drawable = bpp == 32 && base_high == 0 && base_low != 0 && width != 0 &&
                  stride >= width * 4 && u64{stride} * height <= largest_frame &&
                  u64{base_low} + u64{stride} * height <= 0x100000000ull;
  if (!drawable) {
    fact_text("efi.fb.pattern", "not drawn");
    return;
  }
  draw_pattern(base_low, width, height, stride, channel(record[0x26], record[0x27]),
               channel(record[0x28], record[0x29]), channel(record[0x2a], record[0x2b]));
  fact_text("efi.fb.pattern", "drawn");
}

}  // namespace

void report_uefi_record(const u8* guid, const u8* table) {
  if (table == nullptr) return;
  if (is(guid, cpu_snapshot_guid)) {
    report_cpu_snapshot(table);
  } else if (is(guid, reservation_list_guid)) {
    report_reservation_list(table);
  } else if (is(guid, rng_seed_guid)) {
    report_rng_seed(table);
  } else if (is(guid, event_log_copy_guid)) {
    report_event_log_copy(table);
  } else if (is(guid, final_events_guid)) {
    report_final_events(table);
  } else if (is(guid, framebuffer_guid)) {
    report_framebuffer(table);
  }
}

#pragma GCC visibility pop
