// The TPM event log copy: record measurement, both log formats, the final
// events count, and the silent and reported failures.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "tests/unit/uefi/fake/fake_tables.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/event_log.hpp"

using namespace stub;

namespace {

using fake::AlgorithmSize;
using fake::Bytes;
using fake::Digest;
using fake::FakeFirmware;
using fake::FakeTcg2;
using fake::Service;
using fake::tpm_alg_sha1;
using fake::tpm_alg_sha256;

constexpr u32 format_1 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr u32 format_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
constexpr u16 tpm_alg_sm3 = 0x0012;

const std::vector<AlgorithmSize> two_banks = {{tpm_alg_sha1, 20}, {tpm_alg_sha256, 32}};
const Bytes header = fake::spec_id_header(two_banks);

Bytes data_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes agile(u32 pcr, u32 type, const std::string& text) {
  return fake::event2(pcr, type, {{tpm_alg_sha1, Bytes(20, 0x11)}, {tpm_alg_sha256, Bytes(32, 0x22)}},
                      data_of(text));
}

// A firmware with TCG2 whose logs the test lays out.
struct Tcg2Firmware {
  FakeFirmware fw;
  FakeTcg2 tcg;
  std::map<u32, Bytes> logs;
  Bytes final_table;

  Tcg2Firmware() { fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg); }

  // The log of a format, its last record starting at `last_offset`
  // (nullopt: the firmware reports a last entry of 0).
  void offer(u32 format, Bytes log, std::optional<size_t> last_offset) {
    logs[format] = std::move(log);
    u64 location = reinterpret_cast<uintptr_t>(logs[format].data());
    tcg.logs[format] = {EFI_SUCCESS, location, last_offset ? location + *last_offset : 0, 0};
  }
  void install_final_events(Bytes table) {
    final_table = std::move(table);
    fw.add_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());
  }
  // The installed copy, as the bytes of its pool block; empty when none.
  Bytes copy() const {
    void* table = fw.config_table(event_log_copy_guid);
    if (!table) return {};
    const fake::PoolBlock* block = fake::pool_block(fw, table);
    if (!block) {
      ADD_FAILURE() << "the copy is not a pool block";
      return {};
    }
    EXPECT_EQ(block->type, EfiLoaderData);
    const u8* bytes = static_cast<const u8*>(block->address);
    return Bytes(bytes, bytes + block->size);
  }
  std::vector<u64> formats_asked() const {
    std::vector<u64> out;
    for (const fake::Call& c : fw.calls_to(Service::GetEventLog)) out.push_back(c.args[1]);
    return out;
  }
};

Bytes expected_copy(u32 log_size, u32 final_bytes, u8 format, const Bytes& log) {
  Bytes out;
  fake::append_u32(out, log_size);
  fake::append_u32(out, final_bytes);
  out.push_back(format);
  out.insert(out.end(), log.begin(), log.begin() + log_size);
  out.insert(out.end(), 3, 0);
  return out;
}

// --- measuring one crypto-agile record

TEST(CryptoAgileEventLength, Measures) {
  Bytes with_nonzero_pcr = header;
  with_nonzero_pcr[0] = 1;
  Bytes with_other_type = header;
  with_other_type[4] = 4;
  Bytes with_digest_byte = header;
  with_digest_byte[8 + 19] = 1;
  Bytes with_other_signature = header;
  with_other_signature[32 + 14] = '4';
  Bytes without_nul = header;
  without_nul[32 + 15] = ' ';
  const Bytes no_algorithms = fake::spec_id_header({});
  const Bytes listed_twice = fake::spec_id_header({{tpm_alg_sha1, 20}, {tpm_alg_sha1, 32}});
  // Claims more algorithms than its own event data holds.
  const Bytes overclaiming = fake::spec_id_header(two_banks, 40);
  const Bytes one_bank = fake::spec_id_header({{tpm_alg_sha256, 32}});
  // Event data too short to hold the algorithm count, full bytes behind it.
  Bytes cut_short = header;
  cut_short[28] = 20;

  const Bytes sha1_and_256 = agile(0, 13, "hello");
  const Bytes empty_of_type_0 = fake::event2(0, 0, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sha256, Bytes(32)}}, {});
  const Bytes type_0_with_data = fake::event2(0, 0, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sha256, Bytes(32)}}, {7});
  const Bytes empty_of_type_1 = fake::event2(0, 1, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sha256, Bytes(32)}}, {});
  const Bytes unlisted = fake::event2(0, 13, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sm3, Bytes(32)}}, {1});
  const Bytes one_digest = fake::event2(0, 13, {{tpm_alg_sha256, Bytes(32)}}, {1, 2});
  const Bytes sha1_twice = fake::event2(0, 13, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sha1, Bytes(20)}}, {});

  struct Row {
    const char* label;
    const Bytes& event;
    const Bytes& header;
    u32 length;
  };
  const Row rows[] = {
      {"two digests", sha1_and_256, header, 12 + (2 + 20) + (2 + 32) + 4 + 5},
      {"one bank", one_digest, one_bank, 12 + (2 + 32) + 4 + 2},
      {"type 0 without data", empty_of_type_0, header, 0},
      {"type 0 with data", type_0_with_data, header, 12 + 22 + 34 + 4 + 1},
      {"type 1 without data", empty_of_type_1, header, 12 + 22 + 34 + 4},
      {"unlisted algorithm", unlisted, header, 0},
      {"digest count above the header's", sha1_and_256, one_bank, 0},
      {"digest count below the header's", one_digest, header, 0},
      {"first listed size wins", sha1_twice, listed_twice, 12 + 22 + 22 + 4},
      {"header without algorithms", sha1_and_256, no_algorithms, 0},
      {"header PCR index not 0", sha1_and_256, with_nonzero_pcr, 0},
      {"header type not EV_NO_ACTION", sha1_and_256, with_other_type, 0},
      {"header digest not zero", sha1_and_256, with_digest_byte, 0},
      {"header signature of another version", sha1_and_256, with_other_signature, 0},
      {"header signature without its NUL", sha1_and_256, without_nul, 0},
      {"header list longer than its data", sha1_and_256, overclaiming, 0},
      {"header data shorter than its count", sha1_and_256, cut_short, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(stub::crypto_agile_event_length(r.event.data(), r.header.data()), r.length) << r.label;
  EXPECT_EQ(sha1_and_256.size(), 12u + 22 + 34 + 4 + 5) << "fixture";
}

// The header's algorithm list is read only inside the header's own event
// data, even where the bytes behind it would make a matching entry.
TEST(CryptoAgileEventLength, AlgorithmListEndsWithTheHeader) {
  Bytes memory = fake::spec_id_header(two_banks, 3);
  memory.pop_back();  // no vendor information: the list is the data's end
  u32 data_size;
  memcpy(&data_size, memory.data() + 28, 4);
  --data_size;
  memcpy(memory.data() + 28, &data_size, 4);
  const size_t header_end = memory.size();
  fake::append_u16(memory, tpm_alg_sm3);  // a third entry, past the header
  fake::append_u16(memory, 32);
  const Bytes event = fake::event2(
      0, 13, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sha256, Bytes(32)}, {tpm_alg_sm3, Bytes(32)}}, {});
  ASSERT_EQ(header_end, 32u + data_size);
  EXPECT_EQ(stub::crypto_agile_event_length(event.data(), memory.data()), 0u);
}

// A length that does not fit 32 bits cannot be measured.
TEST(CryptoAgileEventLength, LengthBeyond32Bits) {
  Bytes event = agile(0, 13, "");
  const size_t size_field = event.size() - 4;
  for (u32 data_size : {0xffffffffu, 0xffffffffu - 71, 0xffffffffu - 72}) {
    memcpy(event.data() + size_field, &data_size, 4);
    u64 length = u64{72} + data_size;
    EXPECT_EQ(stub::crypto_agile_event_length(event.data(), header.data()),
              length > 0xffffffffu ? 0u : static_cast<u32>(length))
        << data_size;
  }
}

// --- the published copy

TEST(PublishEventLogCopy, NewerFormatWithFinalEvents) {
  Tcg2Firmware f;
  const Bytes e1 = agile(0, 0x80000008, "first");
  const Bytes e2 = agile(7, 0x80000001, "last!");
  const Bytes log = fake::concat({header, e1, e2});
  f.offer(format_2, log, header.size() + e1.size());
  f.tcg.logs[format_2].truncated = 1;  // still copied
  const Bytes f1 = agile(9, 0x80000002, "late");
  const Bytes f2 = agile(9, 0x80000002, "later");
  f.install_final_events(fake::final_events_table(2, {f1, f2}));

  stub::publish_event_log_copy();
  EXPECT_EQ(f.copy(), expected_copy(static_cast<u32>(log.size()), static_cast<u32>(f1.size() + f2.size()),
                                    2, log));
  EXPECT_EQ(f.formats_asked(), std::vector<u64>{format_2});
  EXPECT_EQ(f.fw.pool().size(), 1u);
  EXPECT_EQ(f.fw.console_utf8(), "");
  std::vector<Service> order;
  for (const fake::Call& c : f.fw.calls()) order.push_back(c.service);
  EXPECT_EQ(order, (std::vector<Service>{Service::LocateProtocol, Service::GetEventLog,
                                         Service::AllocatePool,
                                         Service::InstallConfigurationTable}));
}

// Only the older format: the copy ends after the last record's 32 + EventSize
// bytes and ignores the final-events table.
TEST(PublishEventLogCopy, OlderFormatOnly) {
  const Bytes r1 = fake::pcr_event(0, 8, Bytes(20, 0xaa), data_of("boot"));
  const Bytes r2 = fake::pcr_event(4, 13, Bytes(20, 0xbb), data_of("kernel!"));
  const Bytes log = fake::concat({r1, r2, Bytes(9, 0xee)});  // bytes past the last record
  struct Row {
    const char* label;
    EFI_STATUS newer_status;
    bool newer_offered;
  };
  for (Row r : {Row{"newer refused", EFI_INVALID_PARAMETER, false},
                Row{"newer at location 0", EFI_SUCCESS, true}}) {
    Tcg2Firmware f;
    if (r.newer_offered) f.tcg.logs[format_2] = {r.newer_status, 0, 0, 0};
    f.offer(format_1, log, r1.size());
    f.install_final_events(fake::final_events_table(1, {agile(0, 1, "x")}));
    stub::publish_event_log_copy();
    EXPECT_EQ(f.copy(), expected_copy(static_cast<u32>(r1.size() + r2.size()), 0, 1, log)) << r.label;
    EXPECT_EQ(f.formats_asked(), (std::vector<u64>{format_2, format_1})) << r.label;
  }
}

TEST(PublishEventLogCopy, LastEntryZeroGivesAnEmptyLog) {
  for (u32 format : {format_1, format_2}) {
    Tcg2Firmware f;
    if (format == format_1) f.tcg.logs[format_2] = {EFI_UNSUPPORTED, 0, 0, 0};
    const Bytes log = format == format_2 ? header : fake::pcr_event(0, 8, {}, {});
    f.offer(format, log, std::nullopt);
    const Bytes late = agile(1, 2, "x");
    f.install_final_events(fake::final_events_table(1, {late}));
    stub::publish_event_log_copy();
    const u32 final_bytes = format == format_2 ? static_cast<u32>(late.size()) : 0;
    EXPECT_EQ(f.copy(), expected_copy(0, final_bytes, static_cast<u8>(format), log)) << format;
  }
}

// A last record that cannot be measured is left out; a log whose header is
// no valid header event is still copied up to its last record.
TEST(PublishEventLogCopy, UnmeasurableLastRecordIsLeftOut) {
  const Bytes e1 = agile(0, 1, "ok");
  const Bytes unlisted = fake::event2(0, 1, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sm3, Bytes(32)}}, {});
  Bytes bad_header = header;
  bad_header[32] = 'X';
  struct Row {
    const char* label;
    Bytes log;
    size_t last_offset;
  };
  const Row rows[] = {
      {"unlisted algorithm", fake::concat({header, e1, unlisted}), header.size() + e1.size()},
      {"invalid header", fake::concat({bad_header, e1, e1}), bad_header.size() + e1.size()},
  };
  for (const Row& r : rows) {
    Tcg2Firmware f;
    f.offer(format_2, r.log, r.last_offset);
    stub::publish_event_log_copy();
    EXPECT_EQ(f.copy(), expected_copy(static_cast<u32>(r.last_offset), 0, 2, r.log)) << r.label;
  }
}

TEST(PublishEventLogCopy, FinalEventsBytes) {
  const Bytes f1 = agile(9, 2, "one");
  const Bytes f2 = agile(9, 2, "two two");
  const Bytes empty = fake::event2(0, 0, {{tpm_alg_sha1, Bytes(20)}, {tpm_alg_sha256, Bytes(32)}}, {});
  const Bytes unlisted = fake::event2(0, 1, {{tpm_alg_sm3, Bytes(32)}, {tpm_alg_sha1, Bytes(20)}}, {});
  const u32 both = static_cast<u32>(f1.size() + f2.size());
  struct Row {
    const char* label;
    bool installed;
    u64 number_of_events;
    std::vector<Bytes> records;
    u32 bytes;
  };
  const std::vector<Row> rows = {
      {"two events", true, 2, {f1, f2}, both},
      {"count below the records", true, 1, {f1, f2}, static_cast<u32>(f1.size())},
      {"no table", false, 2, {f1, f2}, 0},
      {"no events", true, 0, {f1, f2}, 0},
      {"low half 0", true, 0x100000000ull, {f1, f2}, 0},
      {"high half ignored", true, 0x500000002ull, {f1, f2}, both},
      {"top bit of the low half", true, 0x80000002ull, {f1, f2}, 0},
      {"empty record ends the sum", true, 3, {f1, empty, f2}, static_cast<u32>(f1.size())},
      {"unlisted algorithm ends the sum", true, 3, {f1, unlisted, f2}, static_cast<u32>(f1.size())},
      // Ends at the empty record at once, not after 2^31 passes over it.
      {"largest count", true, 0x7fffffff, {f1, f2, empty}, both},
  };
  for (const Row& r : rows) {
    Tcg2Firmware f;
    const Bytes log = fake::concat({header, agile(0, 1, "a")});
    f.offer(format_2, log, header.size());
    if (r.installed) f.install_final_events(fake::final_events_table(r.number_of_events, r.records));
    stub::publish_event_log_copy();
    EXPECT_EQ(f.copy(), expected_copy(static_cast<u32>(log.size()), r.bytes, 2, log)) << r.label;
  }
}

// Silent ends: no protocol, no log in either format; nothing is allocated.
TEST(PublishEventLogCopy, NoLogNoTable) {
  struct Row {
    const char* label;
    bool protocol;
    FakeTcg2::Log newer, older;
  };
  const Row rows[] = {
      {"no protocol", false, {}, {}},
      {"both refused", true, {EFI_UNSUPPORTED}, {EFI_DEVICE_ERROR}},
      {"both at location 0", true, {EFI_SUCCESS, 0, 0x1000}, {EFI_SUCCESS, 0, 0x1000}},
  };
  for (const Row& r : rows) {
    FakeFirmware fw;
    FakeTcg2 tcg;
    tcg.logs[format_2] = r.newer;
    tcg.logs[format_1] = r.older;
    if (r.protocol) fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg);
    fw.restrict_to({Service::LocateProtocol, Service::GetEventLog});
    stub::publish_event_log_copy();
    EXPECT_EQ(fw.config_table_count(), 0u) << r.label;
    EXPECT_EQ(fw.console_utf8(), "") << r.label;
    EXPECT_EQ(fw.count(Service::GetEventLog), r.protocol ? 2u : 0u) << r.label;
  }
}

TEST(PublishEventLogCopy, PoolExhaustedIsReported) {
  Tcg2Firmware f;
  const Bytes log = fake::concat({header, agile(0, 1, "a")});
  f.offer(format_2, log, header.size());
  f.fw.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  stub::publish_event_log_copy();
  ASSERT_EQ(f.fw.count(Service::AllocatePool), 1u);
  std::vector<u64> request = f.fw.calls_to(Service::AllocatePool)[0].args;
  EXPECT_EQ(request[0], EfiLoaderData);
  EXPECT_EQ(request[1], log.size() + 12);
  EXPECT_EQ(f.fw.config_table_count(), 0u);
  EXPECT_TRUE(f.fw.pool().empty());
  EXPECT_EQ(f.fw.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST(PublishEventLogCopy, RefusedInstallFreesTheCopy) {
  Tcg2Firmware f;
  f.offer(format_2, fake::concat({header, agile(0, 1, "a")}), header.size());
  f.fw.fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  stub::publish_event_log_copy();
  EXPECT_EQ(f.fw.count(Service::FreePool), 1u);
  EXPECT_TRUE(f.fw.pool().empty());
  EXPECT_EQ(f.fw.config_table_count(), 0u);
  EXPECT_EQ(f.fw.console_utf8(), "");
}

// Firmware addresses that give no sound size: no copy, nothing allocated.
TEST(PublishEventLogCopy, UnsoundSizesAreRefused) {
  Bytes huge_last = fake::pcr_event(0, 8, {}, {});
  const u32 huge = 0xfffffff0u;
  memcpy(huge_last.data() + 28, &huge, 4);
  const Bytes r1 = fake::pcr_event(0, 8, {}, data_of("x"));
  struct Row {
    const char* label;
    Bytes log;
    s64 last_offset;
  };
  const Row rows[] = {
      {"last record wraps the size", fake::concat({r1, huge_last}), static_cast<s64>(r1.size())},
  };
  for (const Row& r : rows) {
    Tcg2Firmware f;
    f.tcg.logs[format_2] = {EFI_UNSUPPORTED};
    f.logs[format_1] = r.log;
    u64 location = reinterpret_cast<uintptr_t>(f.logs[format_1].data());
    f.tcg.logs[format_1] = {EFI_SUCCESS, location, location + r.last_offset, 0};
    stub::publish_event_log_copy();
    EXPECT_EQ(f.fw.count(Service::AllocatePool), 0u) << r.label;
    EXPECT_EQ(f.fw.config_table_count(), 0u) << r.label;
  }
}

// A last entry in front of the log, whose record measures 0: the distance
// alone would wrap to almost 4 GiB.
TEST(PublishEventLogCopy, LastEntryInFrontOfTheLog) {
  Tcg2Firmware f;
  Bytes front = fake::event2(0, 1, {{tpm_alg_sm3, Bytes(32)}, {tpm_alg_sha1, Bytes(20)}}, {});
  front.resize(64);
  f.logs[format_2] = fake::concat({front, header, agile(0, 1, "a")});
  u64 storage = reinterpret_cast<uintptr_t>(f.logs[format_2].data());
  f.tcg.logs[format_2] = {EFI_SUCCESS, storage + 64, storage, 0};
  stub::publish_event_log_copy();
  EXPECT_EQ(f.fw.count(Service::AllocatePool), 0u);
  EXPECT_EQ(f.fw.config_table_count(), 0u);
}

}  // namespace
