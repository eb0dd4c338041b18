#include "uefi/handoff/event_log.hpp"

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/utilities.hpp"
#include "uefi/firmware/system_table.hpp"
#include "support/string_routines.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

// The records are byte streams: fields may lie at any address.
u16 read_u16(const u8* p) {
  u16 value;
  memcpy(&value, p, sizeof(value));
  return value;
}
u32 read_u32(const u8* p) {
  u32 value;
  memcpy(&value, p, sizeof(value));
  return value;
}
u64 read_u64(const u8* p) {
  u64 value;
  memcpy(&value, p, sizeof(value));
  return value;
}

constexpr u32 u32_max = 0xffffffffu;

// The fixed-size record of the older format, which is also the header event
// of the newer one.
constexpr u32 pcr_event_type_offset = 4;
constexpr u32 pcr_event_digest_offset = 8;
constexpr u32 pcr_event_digest_bytes = 20;
constexpr u32 pcr_event_size_offset = 28;
constexpr u32 pcr_event_data_offset = 32;

// The header event's data: signature, then numberOfAlgorithms at 24 and the
// (algorithm, digest size) pairs from 28.
constexpr u32 ev_no_action = 3;
constexpr char spec_id_signature[16] = "Spec ID Event03";
constexpr u32 spec_id_algorithm_count_offset = 24;
constexpr u32 spec_id_algorithms_offset = 28;
constexpr u32 spec_id_algorithm_entry_bytes = 4;

// The crypto-agile record: PCR index, type, digest count, then the digests.
constexpr u32 event2_digest_count_offset = 8;
constexpr u32 event2_digests_offset = 12;

constexpr u32 final_events_records_offset = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);

// The header's algorithm list, or a count of 0 when the header is no valid
// header event. The list must lie inside the header's own event data.
struct AlgorithmList {
  const u8* entries;
  u32 count;
};

AlgorithmList header_algorithms(const u8* header) {
  if (read_u32(header) != 0 || read_u32(header + pcr_event_type_offset) != ev_no_action)
    return {nullptr, 0};
  for (u32 i = 0; i < pcr_event_digest_bytes; ++i)
    if (header[pcr_event_digest_offset + i] != 0) return {nullptr, 0};
  const u32 data_size = read_u32(header + pcr_event_size_offset);
  if (data_size < spec_id_algorithms_offset) return {nullptr, 0};
  const u8* data = header + pcr_event_data_offset;
  if (memcmp(data, spec_id_signature, sizeof(spec_id_signature)) != 0) return {nullptr, 0};
  const u32 count = read_u32(data + spec_id_algorithm_count_offset);
  if (count > (data_size - spec_id_algorithms_offset) / spec_id_algorithm_entry_bytes)
    return {nullptr, 0};
  return {data + spec_id_algorithms_offset, count};
}

}  // namespace

u32 crypto_agile_event_length(const u8* event, const u8* header) {
  const AlgorithmList algorithms = header_algorithms(header);
  if (algorithms.count == 0) return 0;
  const u32 digests = read_u32(event + event2_digest_count_offset);
  if (digests != algorithms.count) return 0;

  // 64-bit position: with 32-bit sizes and counts it cannot wrap.
  u64 position = event2_digests_offset;
  for (u32 d = 0; d < digests; ++d) {
    const u16 algorithm = read_u16(event + position);
    u32 entry = 0;
    while (entry < algorithms.count &&
           read_u16(algorithms.entries + entry * spec_id_algorithm_entry_bytes) != algorithm)
      ++entry;
    if (entry == algorithms.count) return 0;
    const u16 digest_size = read_u16(algorithms.entries + entry * spec_id_algorithm_entry_bytes + 2);
    position += sizeof(u16) + digest_size;
    if (position > u32_max) return 0;
  }
  const u32 data_size = read_u32(event + position);
  const u64 length = position + sizeof(u32) + data_size;
  if (length > u32_max) return 0;
  if (read_u32(event + pcr_event_type_offset) == 0 && data_size == 0) return 0;
  return static_cast<u32>(length);
}

namespace {

// Sum of the record lengths of the final-events table, up to the first
// record that cannot be measured (the position would not move past it).
u32 final_events_bytes(const u8* header) {
  const auto* table = static_cast<const u8*>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (!table) return 0;
  const u64 number = read_u64(table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents));
  if (number == 0) return 0;
  const s32 events = static_cast<s32>(static_cast<u32>(number));
  u32 bytes = 0;
  for (s32 i = 0; i < events; ++i) {
    const u32 length = crypto_agile_event_length(table + final_events_records_offset + bytes, header);
    if (length == 0 || length > u32_max - final_events_records_offset - bytes) break;
    bytes += length;
  }
  return bytes;
}

struct FirmwareLog {
  EFI_TCG2_EVENT_LOG_FORMAT format;
  EFI_PHYSICAL_ADDRESS location;
  EFI_PHYSICAL_ADDRESS last_entry;
};

bool get_event_log(EFI_TCG2_PROTOCOL* tcg2, EFI_TCG2_EVENT_LOG_FORMAT format, FirmwareLog* log) {
  log->format = format;
  log->location = 0;
  log->last_entry = 0;
  BOOLEAN truncated = 0;  // not used: a cut log is still worth handing on
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &log->location, &log->last_entry, &truncated);
  return !efi_error(status) && log->location != 0;
}

// The firmware's 64-bit addresses are used through a pointer's width: their
// low 32 bits on the processor the stub runs on.
uintptr_t address_bits(EFI_PHYSICAL_ADDRESS address) { return static_cast<uintptr_t>(address); }
const u8* low_address(EFI_PHYSICAL_ADDRESS address) {
  return reinterpret_cast<const u8*>(address_bits(address));
}

// Bytes from the first record to the end of the last one; a last record that
// cannot be measured is left out. False when the firmware's addresses give
// no sound size: the last entry lies before the log, or the copy's size
// would not fit 32 bits.
bool log_size_of(const FirmwareLog& log, u32* size) {
  *size = 0;
  if (log.last_entry == 0) return true;
  const uintptr_t first = address_bits(log.location);
  const uintptr_t last = address_bits(log.last_entry);
  if (last < first || last - first > u32_max) return false;
  const u8* last_record = low_address(log.last_entry);
  u64 last_length;
  if (log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
    last_length = u64{pcr_event_data_offset} + read_u32(last_record + pcr_event_size_offset);
  else
    last_length = crypto_agile_event_length(last_record, low_address(log.location));
  const u64 total = u64{last - first} + last_length;
  if (total > u32_max - sizeof(EventLogCopy)) return false;
  *size = static_cast<u32>(total);
  return true;
}

}  // namespace

void publish_event_log_copy() {
  EFI_BOOT_SERVICES* boot = boot_services();
  void* interface = nullptr;
  if (efi_error(boot->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface))) return;
  auto* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(interface);

  FirmwareLog log;
  if (!get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log) &&
      !get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log))
    return;

  u32 log_size;
  if (!log_size_of(log, &log_size)) return;

  void* memory = nullptr;
  const u32 copy_bytes = log_size + sizeof(EventLogCopy);
  if (efi_error(boot->AllocatePool(EfiLoaderData, copy_bytes, &memory))) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  auto* copy = static_cast<EventLogCopy*>(memory);
  const u8* first = low_address(log.location);
  const u32 final_bytes =
      log.format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_bytes(first) : 0;

  memset(copy, 0, copy_bytes);
  copy->log_size = log_size;
  copy->final_events_bytes = final_bytes;
  copy->log_format = static_cast<u8>(log.format);
  memcpy(copy->log_data, first, log_size);

  if (efi_error(boot->InstallConfigurationTable(&event_log_copy_guid, copy)))
    (void)boot->FreePool(copy);
}

}  // namespace stub
