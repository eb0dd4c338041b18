// The TPM event log, copied while the boot services still run and published
// as a configuration table for the kernel, with the byte count of the events
// that the firmware's final-events table held at that moment.
#pragma once
#include "uefi/firmware/efi_protocols.hpp"

namespace stub {

// The table under `event_log_copy_guid`: one pool block of log_size + 12
// bytes, zero behind the log.
struct EventLogCopy {
  u32 log_size;
  u32 final_events_bytes;  // 0 for the older log format
  u8 log_format;           // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  u8 log_data[];
};
static_assert(offsetof(EventLogCopy, final_events_bytes) == 4);
static_assert(offsetof(EventLogCopy, log_format) == 8);
static_assert(offsetof(EventLogCopy, log_data) == 9);
static_assert(sizeof(EventLogCopy) == 12);

// Byte length of one crypto-agile event record, judged by the log's first
// record (its header event), or 0 when the record cannot be measured: the
// header is no valid header event, the digest count differs from the
// header's, a digest algorithm is not listed, the length does not fit 32
// bits, or the record is an empty one (type 0, no event data).
[[nodiscard]] u32 crypto_agile_event_length(const u8* event, const u8* header);

// Copies the firmware's log (newer format preferred) and installs the copy.
// Only an exhausted pool is reported; every other failure is silent.
void publish_event_log_copy();

}  // namespace stub
