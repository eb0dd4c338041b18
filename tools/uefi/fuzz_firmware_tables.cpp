// Fuzz target: hostile firmware answers for the three steps that read what
// the firmware hands over, each checked against a model of its outcome.
//
//   Secure Boot   variables present or absent, of any length and attributes,
//                 reads that fail: the state must be the one the variables
//                 give, and each read must ask for exactly one byte.
//   random seed   an RNG with or without the raw algorithm, failing or short
//                 answers, a previous seed table of any claimed length (a
//                 length above 512 with fewer bytes behind it: they must not
//                 be read), pool and install failures: the tables and pool
//                 blocks left afterwards must be exactly the expected ones.
//   event log     both log formats with hostile header events, digest lists,
//                 event sizes, last-entry positions (also in front of the
//                 log) and final-events counts: the copy must hold exactly
//                 the bytes and counts that a bounded reading of the same
//                 records gives.
//
// Every record lies in a buffer of exactly its size, so AddressSanitizer
// reports any read or write outside it. Inputs whose records claim bytes
// beyond their buffer (the firmware promising memory it did not hand over)
// are skipped by the model's bounded reading: for those the interface gives
// the stub no way to know better.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/secure_boot.hpp"
#include "uefi/handoff/entropy.hpp"
#include "uefi/handoff/event_log.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using Bytes = std::vector<u8>;

// --- the firmware beyond fuzz_firmware's pool and console

struct Firmware {
  EFI_STATUS (*pool_allocate)(EFI_MEMORY_TYPE, UINTN, void**) = nullptr;
  EFI_STATUS (*pool_free)(void*) = nullptr;
  bool pool_fails = false;
  std::map<void*, size_t> block_sizes;
  // Seed step: blocks given back must be wiped (the previous table from its
  // fifth byte on, for `wiped_previous` bytes; any other block whole).
  bool check_wipes = false;
  void* previous_seed = nullptr;
  u32 wiped_previous = 0;
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  EFI_STATUS install_status = EFI_SUCCESS;
  void* rng = nullptr;
  void* tcg2 = nullptr;
  EFI_RUNTIME_SERVICES runtime{};
};
Firmware fw;

void refresh_tables() {
  system_table->NumberOfTableEntries = static_cast<UINTN>(fw.tables.size());
  system_table->ConfigurationTable = fw.tables.empty() ? nullptr : fw.tables.data();
}

void* table_of(const EFI_GUID& guid) {
  for (const EFI_CONFIGURATION_TABLE& t : fw.tables)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (fw.pool_fails) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = fw.pool_allocate(type, size, buffer);
  if (status == EFI_SUCCESS) fw.block_sizes[*buffer] = size;
  return status;
}

bool zero(const u8* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

EFI_STATUS free_pool(void* buffer) {
  auto it = fw.block_sizes.find(buffer);
  if (fw.check_wipes && it != fw.block_sizes.end()) {
    const u8* bytes = static_cast<const u8*>(buffer);
    if (buffer == fw.previous_seed ? !zero(bytes + 4, fw.wiped_previous) : !zero(bytes, it->second))
      fuzz::fail("seed bytes given back to the pool unwiped");
  }
  if (it != fw.block_sizes.end()) fw.block_sizes.erase(it);
  return fw.pool_free(buffer);
}

EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table) {
  if (efi_error(fw.install_status)) return fw.install_status;
  for (size_t i = 0; i < fw.tables.size(); ++i) {
    if (!(fw.tables[i].VendorGuid == *guid)) continue;
    if (table) fw.tables[i].VendorTable = table;
    else fw.tables.erase(fw.tables.begin() + static_cast<long>(i));
    refresh_tables();
    return EFI_SUCCESS;
  }
  if (!table) return EFI_NOT_FOUND;
  fw.tables.push_back({*guid, table});
  refresh_tables();
  return EFI_SUCCESS;
}

EFI_STATUS locate_protocol(const EFI_GUID* protocol, void*, void** interface) {
  void* found = *protocol == EFI_RNG_PROTOCOL_GUID    ? fw.rng
                : *protocol == EFI_TCG2_PROTOCOL_GUID ? fw.tcg2
                                                      : nullptr;
  if (!found) fuzz::fail("LocateProtocol of a protocol the target does not offer");
  *interface = found == reinterpret_cast<void*>(1) ? nullptr : found;
  return found == reinterpret_cast<void*>(1) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void reset(FuzzedDataProvider& in) {
  fuzz::reset_firmware();
  fw.tables.clear();
  fw.block_sizes.clear();
  fw.check_wipes = false;
  fw.previous_seed = nullptr;
  fw.wiped_previous = 0;
  fw.pool_allocate = system_table->BootServices->AllocatePool;
  fw.pool_free = system_table->BootServices->FreePool;
  system_table->BootServices->FreePool = free_pool;
  fw.pool_fails = in.ConsumeBool() && in.ConsumeBool();
  fw.install_status = in.ConsumeIntegralInRange(0, 7) == 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  fw.rng = reinterpret_cast<void*>(1);  // "absent" until a scenario offers one
  fw.tcg2 = reinterpret_cast<void*>(1);
  system_table->BootServices->AllocatePool = allocate_pool;
  system_table->BootServices->InstallConfigurationTable = install_configuration_table;
  system_table->BootServices->LocateProtocol = locate_protocol;
  fw.runtime = {};
  system_table->RuntimeServices = &fw.runtime;
  refresh_tables();
}

// A pool block copied from bytes, exactly their size.
u8* pool_copy(const Bytes& bytes) {
  void* block = nullptr;
  if (fw.pool_allocate(EfiBootServicesData, bytes.size(), &block) != EFI_SUCCESS)
    fuzz::fail("the target's own allocation failed");
  if (!bytes.empty()) memcpy(block, bytes.data(), bytes.size());
  return static_cast<u8*>(block);
}

// --- Secure Boot

struct FuzzVariable {
  std::u16string name;
  const EFI_GUID* guid;
  bool present;
  EFI_STATUS failure;  // nonzero: the read fails with it
  u32 attributes;
  Bytes data;
};
std::vector<FuzzVariable> variables;

EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* guid, u32* attributes, UINTN* size,
                        void* data) {
  if (!size || !data || *size != 1) fuzz::fail("a variable read that is not of one byte");
  for (const FuzzVariable& v : variables) {
    if (v.name != name || !(*v.guid == *guid)) continue;
    if (v.failure) return v.failure;
    if (!v.present) return EFI_NOT_FOUND;
    if (v.data.size() > *size) {
      *size = static_cast<UINTN>(v.data.size());
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
    *size = static_cast<UINTN>(v.data.size());
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  fuzz::fail("a variable the state does not depend on");
}

constexpr EFI_STATUS read_failures[] = {EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                                        EFI_NOT_READY};

FuzzVariable fuzz_variable(FuzzedDataProvider& in, std::u16string name, const EFI_GUID* guid) {
  FuzzVariable v{std::move(name), guid, in.ConsumeBool(), 0, in.ConsumeIntegral<u32>(), {}};
  if (in.ConsumeIntegralInRange(0, 5) == 0)
    v.failure = read_failures[in.ConsumeIntegralInRange<size_t>(0, 3)];
  v.data = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange(0, 3));
  return v;
}

// The state the variables give; the model reads them as the firmware
// answers a one-byte request.
stub::SecureBootState expected_state() {
  auto one_byte = [](const FuzzVariable& v) -> std::optional<u8> {
    if (v.failure || !v.present || v.data.size() > 1) return std::nullopt;
    return v.data.empty() ? std::nullopt : std::optional<u8>(v.data[0]);
  };
  const FuzzVariable& sb = variables[0];
  if (!sb.failure && !sb.present) return stub::secure_boot_disabled;
  if (sb.failure || sb.data.size() > 1) return stub::secure_boot_undetermined;
  // A read that succeeds with no byte leaves the stub's "on" preset.
  if (one_byte(sb).value_or(1) == 0) return stub::secure_boot_disabled;
  if (one_byte(variables[1]).value_or(0) == 1) return stub::secure_boot_disabled;
  const FuzzVariable& mok = variables[2];
  if (one_byte(mok).value_or(0) == 1 && (mok.attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
    return stub::secure_boot_disabled;
  return stub::secure_boot_enabled;
}

void run_secure_boot(FuzzedDataProvider& in) {
  variables = {fuzz_variable(in, u"SecureBoot", &EFI_GLOBAL_VARIABLE),
               fuzz_variable(in, u"SetupMode", &EFI_GLOBAL_VARIABLE),
               fuzz_variable(in, u"MokSBStateRT", &mok_vendor_guid)};
  fw.runtime.GetVariable = get_variable;
  if (stub::read_secure_boot_state() != expected_state()) fuzz::fail("wrong Secure Boot state");
  if (fuzz::live_pool_blocks() != 0) fuzz::fail("the Secure Boot read left pool behind");
}

// --- random seed

struct FuzzRng {
  EFI_RNG_PROTOCOL protocol;
  bool raw_supported;
  std::vector<EFI_STATUS> answers;  // per call; EFI_SUCCESS fills
  size_t calls = 0;
  u32 short_by = 0;  // a success that fills fewer bytes
};
FuzzRng rng_state;

EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, u8* value) {
  if (self != &rng_state.protocol) fuzz::fail("GetRNG with a This that is not the RNG");
  if (rng_state.calls >= 2) fuzz::fail("GetRNG called more than twice");
  EFI_STATUS answer = rng_state.answers[rng_state.calls++];
  if (algorithm && !(*algorithm == EFI_RNG_ALGORITHM_RAW)) fuzz::fail("an unknown algorithm");
  if (algorithm && !rng_state.raw_supported) return EFI_UNSUPPORTED;
  if (answer != EFI_SUCCESS) return answer;
  // Writes the whole length (less a short answer): AddressSanitizer checks
  // that the stub's buffer holds it.
  for (UINTN i = 0; i + rng_state.short_by < length; ++i) value[i] = static_cast<u8>(0xc0 + i);
  return EFI_SUCCESS;
}

void run_seed(FuzzedDataProvider& in) {
  const bool offered = in.ConsumeIntegralInRange(0, 7) != 0;
  rng_state = {{}, in.ConsumeBool(), {}, 0, in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, 32u) : 0};
  rng_state.protocol.GetRNG = get_rng;
  for (int i = 0; i < 2; ++i)
    rng_state.answers.push_back(in.ConsumeIntegralInRange(0, 3) == 0
                                    ? read_failures[in.ConsumeIntegralInRange<size_t>(0, 3)]
                                    : EFI_SUCCESS);
  if (offered) fw.rng = &rng_state.protocol;

  // A previous table: a claimed length and the bytes really behind it.
  u8* previous = nullptr;
  Bytes previous_bytes;
  u32 carried = 0;
  if (in.ConsumeBool()) {
    u32 claimed = in.ConsumeBool() ? in.ConsumeIntegralInRange(0u, 600u) : in.ConsumeIntegral<u32>();
    const u32 stored = claimed <= stub::previous_seed_limit
                           ? claimed
                           : in.ConsumeIntegralInRange(0u, stub::previous_seed_limit);
    previous_bytes.resize(4 + stored);
    memcpy(previous_bytes.data(), &claimed, 4);
    for (u32 i = 0; i < stored; ++i) previous_bytes[4 + i] = static_cast<u8>(i * 7 + 1);
    previous = pool_copy(previous_bytes);
    fw.tables.push_back({rng_seed_table_guid, previous});
    refresh_tables();
    carried = claimed <= stub::previous_seed_limit ? claimed : 0;
    fw.block_sizes[previous] = previous_bytes.size();
  }
  fw.check_wipes = true;
  fw.previous_seed = previous;
  fw.wiped_previous = carried;

  const EFI_STATUS status = stub::install_rng_seed_table();

  const bool success = status == EFI_SUCCESS;
  if (!offered && (success || fuzz::live_pool_blocks() != (previous ? 1u : 0u)))
    fuzz::fail("a seed table without an RNG protocol");
  if (success) {
    const auto* seed = static_cast<const u8*>(table_of(rng_seed_table_guid));
    if (!seed || seed == previous) fuzz::fail("success without a new seed table");
    u32 length;
    memcpy(&length, seed, 4);
    if (length != stub::fresh_seed_bytes + carried) fuzz::fail("wrong seed length");
    if (carried && memcmp(seed + 4 + stub::fresh_seed_bytes, previous_bytes.data() + 4, carried) != 0)
      fuzz::fail("the previous seed was not carried over");
    const bool previous_kept = previous && carried == 0;
    if (fuzz::live_pool_blocks() != 1u + (previous_kept ? 1u : 0u))
      fuzz::fail("pool blocks left after a new seed table");
    if (previous_kept && memcmp(previous, previous_bytes.data(), previous_bytes.size()) != 0)
      fuzz::fail("a previous table that was not carried over was changed");
  } else {
    if (table_of(rng_seed_table_guid) != previous) fuzz::fail("a failure changed the seed table");
    if (fuzz::live_pool_blocks() != (previous ? 1u : 0u)) fuzz::fail("a failure leaked pool");
    if (previous && memcmp(previous, previous_bytes.data(), previous_bytes.size()) != 0)
      fuzz::fail("a failure changed the previous seed");
  }
  if (fw.tables.size() > 1) fuzz::fail("more than one table after the seed step");
}

// --- event log

// A bounded reading of the records, written from their formats: an empty
// optional when a record claims bytes its buffer does not hold.
struct Span {
  const u8* base;
  size_t size;
  bool has(u64 offset, u64 bytes) const { return offset <= size && bytes <= size - offset; }
  std::optional<u32> u32_at(u64 offset) const {
    if (!has(offset, 4)) return std::nullopt;
    u32 v;
    memcpy(&v, base + offset, 4);
    return v;
  }
  std::optional<u16> u16_at(u64 offset) const {
    if (!has(offset, 2)) return std::nullopt;
    u16 v;
    memcpy(&v, base + offset, 2);
    return v;
  }
};

// 0 for a record that cannot be measured, as the stub decides it.
std::optional<u32> model_length(Span event, Span header) {
  auto pcr = header.u32_at(0);
  if (!pcr) return std::nullopt;
  if (*pcr != 0) return 0;
  auto type = header.u32_at(4);
  if (!type) return std::nullopt;
  if (*type != 3) return 0;
  for (u64 i = 0; i < 20; ++i) {
    if (!header.has(8 + i, 1)) return std::nullopt;
    if (header.base[8 + i] != 0) return 0;
  }
  auto data_size = header.u32_at(28);
  if (!data_size) return std::nullopt;
  if (*data_size < 28) return 0;
  if (!header.has(32, 16)) return std::nullopt;
  if (memcmp(header.base + 32, "Spec ID Event03", 16) != 0) return 0;
  auto count = header.u32_at(56);
  if (!count) return std::nullopt;
  if (*count == 0 || *count > (*data_size - 28) / 4) return 0;
  auto digests = event.u32_at(8);
  if (!digests) return std::nullopt;
  if (*digests != *count) return 0;
  u64 position = 12;
  for (u32 d = 0; d < *digests; ++d) {
    auto algorithm = event.u16_at(position);
    if (!algorithm) return std::nullopt;
    std::optional<u16> digest_size;
    for (u32 e = 0; e < *count && !digest_size; ++e) {
      auto listed = header.u16_at(60 + u64{e} * 4);
      if (!listed) return std::nullopt;
      if (*listed == *algorithm) {
        digest_size = header.u16_at(62 + u64{e} * 4);
        if (!digest_size) return std::nullopt;
      }
    }
    if (!digest_size) return 0;
    position += 2 + u64{*digest_size};
    if (position > 0xffffffffu) return 0;
  }
  auto event_size = event.u32_at(position);
  auto event_type = event.u32_at(4);
  if (!event_size || !event_type) return std::nullopt;
  const u64 length = position + 4 + *event_size;
  if (length > 0xffffffffu) return 0;
  if (*event_type == 0 && *event_size == 0) return 0;
  return static_cast<u32>(length);
}

struct FuzzTcg2 {
  EFI_TCG2_PROTOCOL protocol;
  struct Answer {
    EFI_STATUS status;
    EFI_PHYSICAL_ADDRESS location, last_entry;
  } answers[3];  // by format; 0 unused
};
FuzzTcg2 tcg2_state;

EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                         BOOLEAN* truncated) {
  if (self != &tcg2_state.protocol) fuzz::fail("GetEventLog with a This that is not TCG2");
  if (format != 1 && format != 2) fuzz::fail("an unknown log format");
  const FuzzTcg2::Answer& a = tcg2_state.answers[format];
  if (efi_error(a.status)) return a.status;
  *location = a.location;
  *last_entry = a.last_entry;
  *truncated = 0;
  return a.status;
}

// Records from the input: mostly well-formed pieces with hostile fields, so
// that the fuzzer reaches deep into the measurement.
Bytes fuzz_header(FuzzedDataProvider& in) {
  Bytes out(32, 0);
  out[4] = 3;
  const u32 algorithms = in.ConsumeIntegralInRange(0u, 4u);
  Bytes data(16);
  memcpy(data.data(), "Spec ID Event03", 16);
  data.resize(24, 0);
  u32 claimed = in.ConsumeBool() ? algorithms : in.ConsumeIntegral<u32>();
  data.resize(28);
  memcpy(data.data() + 24, &claimed, 4);
  for (u32 i = 0; i < algorithms; ++i) {
    u16 id = in.ConsumeIntegralInRange<u16>(0, 5);
    u16 size = in.ConsumeBool() ? in.ConsumeIntegralInRange<u16>(0, 64) : in.ConsumeIntegral<u16>();
    data.push_back(static_cast<u8>(id));
    data.push_back(static_cast<u8>(id >> 8));
    data.push_back(static_cast<u8>(size));
    data.push_back(static_cast<u8>(size >> 8));
  }
  u32 data_size = in.ConsumeBool() ? static_cast<u32>(data.size()) : in.ConsumeIntegral<u32>();
  memcpy(out.data() + 28, &data_size, 4);
  out.insert(out.end(), data.begin(), data.end());
  // Occasionally a raw byte patched anywhere in the header.
  if (in.ConsumeIntegralInRange(0, 3) == 0)
    out[in.ConsumeIntegralInRange<size_t>(0, out.size() - 1)] = in.ConsumeIntegral<u8>();
  return out;
}

Bytes fuzz_records(FuzzedDataProvider& in, size_t max_records) {
  Bytes out;
  const size_t records = in.ConsumeIntegralInRange<size_t>(0, max_records);
  for (size_t r = 0; r < records; ++r) {
    Bytes record(8);
    u32 type = in.ConsumeIntegralInRange(0u, 3u);
    memcpy(record.data() + 4, &type, 4);
    u32 digests = in.ConsumeIntegralInRange(0u, 4u);
    record.resize(12);
    memcpy(record.data() + 8, &digests, 4);
    for (u32 d = 0; d < digests; ++d) {
      record.push_back(in.ConsumeIntegralInRange<u8>(0, 5));
      record.push_back(0);
      record.resize(record.size() + in.ConsumeIntegralInRange<size_t>(0, 64), 0x5a);
    }
    Bytes data = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, 16));
    u32 size = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<u32>()
                                                     : static_cast<u32>(data.size());
    record.resize(record.size() + 4);
    memcpy(record.data() + record.size() - 4, &size, 4);
    record.insert(record.end(), data.begin(), data.end());
    out.insert(out.end(), record.begin(), record.end());
  }
  Bytes raw = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, 32));
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

void run_event_log(FuzzedDataProvider& in) {
  const bool offered = in.ConsumeIntegralInRange(0, 7) != 0;
  tcg2_state = {};
  tcg2_state.protocol.GetEventLog = get_event_log;
  if (offered) fw.tcg2 = &tcg2_state.protocol;

  // The log: a header event (or raw bytes), then records.
  Bytes log = in.ConsumeBool() ? fuzz_header(in) : in.ConsumeBytes<u8>(in.ConsumeIntegralInRange(0, 96));
  Bytes records = fuzz_records(in, 4);
  log.insert(log.end(), records.begin(), records.end());
  u8* log_buffer = log.empty() ? nullptr : pool_copy(log);
  const Span log_span{log_buffer, log.size()};

  // Where the firmware says the last record starts: anywhere in the log,
  // at 0, or in front of it.
  for (u32 format : {2u, 1u}) {
    FuzzTcg2::Answer& a = tcg2_state.answers[format];
    const int kind = in.ConsumeIntegralInRange(0, 7);
    a.status = kind == 0 ? EFI_UNSUPPORTED : kind == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    a.location = kind == 2 || !log_buffer ? 0 : reinterpret_cast<uintptr_t>(log_buffer);
    const int last = in.ConsumeIntegralInRange(0, 5);
    if (last == 0) a.last_entry = 0;
    else if (last == 1) a.last_entry = a.location - in.ConsumeIntegralInRange<u32>(1, 4096);
    else a.last_entry = a.location + in.ConsumeIntegralInRange<size_t>(0, log.size());
  }

  // The final-events table, behind its 16-byte head.
  u8* final_buffer = nullptr;
  Bytes final_bytes;
  if (in.ConsumeBool()) {
    final_bytes.resize(16, 0);
    u64 number = in.ConsumeBool() ? in.ConsumeIntegralInRange<u64>(0, 6) : in.ConsumeIntegral<u64>();
    memcpy(final_bytes.data() + 8, &number, 8);
    Bytes more = fuzz_records(in, 6);
    final_bytes.insert(final_bytes.end(), more.begin(), more.end());
    final_buffer = pool_copy(final_bytes);
    fw.tables.push_back({EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_buffer});
    refresh_tables();
  }
  const size_t firmware_blocks = fuzz::live_pool_blocks();

  // The model's outcome; inputs that promise unheld bytes are skipped.
  std::optional<Bytes> expected;  // the copy's bytes, when one is installed
  if (offered) {
    u32 format = 0;
    for (u32 f : {2u, 1u}) {
      const FuzzTcg2::Answer& a = tcg2_state.answers[f];
      if (!efi_error(a.status) && a.location != 0) {
        format = f;
        break;
      }
    }
    if (format != 0) {
      const FuzzTcg2::Answer& a = tcg2_state.answers[format];
      std::optional<u64> log_size = 0;
      if (a.last_entry != 0 && a.last_entry < a.location) {
        log_size.reset();
      } else if (a.last_entry != 0) {
        const u64 offset = a.last_entry - a.location;
        const Span last{log_buffer + offset, log.size() - offset};
        u64 length;
        if (format == 1) {
          auto size = last.u32_at(28);
          if (!size) return;
          length = 32 + u64{*size};
        } else {
          std::optional<u32> measured = model_length(last, log_span);
          if (!measured) return;
          length = *measured;
        }
        log_size = offset + length;
        if (*log_size > 0xffffffffu - 12) log_size.reset();
        else if (*log_size > log.size()) return;  // the copy would read unheld bytes
      }
      if (log_size && !fw.pool_fails) {
        u32 final_events = 0;
        if (format == 2 && final_buffer) {
          u64 number;
          memcpy(&number, final_bytes.data() + 8, 8);
          const s32 events = static_cast<s32>(static_cast<u32>(number));
          for (s32 i = 0; i < events; ++i) {
            if (final_events > final_bytes.size() - 16) return;
            const Span record{final_buffer + 16 + final_events, final_bytes.size() - 16 - final_events};
            std::optional<u32> length = model_length(record, log_span);
            if (!length) return;
            // The sum stops at a record that cannot be measured, and where
            // the next record's offset would no longer fit 32 bits.
            if (*length == 0 || *length > 0xffffffffu - 16 - final_events) break;
            final_events += *length;
          }
        }
        Bytes copy(12 + *log_size, 0);
        const u32 size32 = static_cast<u32>(*log_size);
        memcpy(copy.data(), &size32, 4);
        memcpy(copy.data() + 4, &final_events, 4);
        copy[8] = static_cast<u8>(format);
        if (size32) memcpy(copy.data() + 9, log.data(), size32);
        if (!efi_error(fw.install_status)) expected = copy;
      }
    }
  }

  stub::publish_event_log_copy();

  const auto* copy = static_cast<const u8*>(table_of(event_log_copy_guid));
  if (!expected) {
    if (copy) fuzz::fail("an event log copy the firmware's answers do not allow");
    if (fuzz::live_pool_blocks() != firmware_blocks) fuzz::fail("the event log step leaked pool");
    return;
  }
  if (!copy) fuzz::fail("no event log copy");
  if (memcmp(copy, expected->data(), expected->size()) != 0) fuzz::fail("wrong event log copy");
  if (fuzz::live_pool_blocks() != firmware_blocks + 1) fuzz::fail("pool blocks besides the copy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int scenario = in.ConsumeIntegralInRange(0, 2);
  reset(in);
  if (scenario == 0) run_secure_boot(in);
  else if (scenario == 1) run_seed(in);
  else run_event_log(in);
  fuzz::reset_firmware();  // gives back what the firmware side allocated
  return 0;
}
