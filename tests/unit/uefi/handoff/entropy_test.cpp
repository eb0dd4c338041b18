// The random-seed table and single random draws.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "tests/unit/uefi/fake/fake_tables.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/entropy.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::FakeRng;
using fake::FreedPool;
using fake::pool_block;
using fake::Service;

// These texts are compared with the whole console output, so one extra, missing or reordered
// message fails a test. The retain warning carries no line ending of its own and is expected
// directly after one of the other two.
const std::string no_memory = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string no_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// A firmware with an RNG whose bytes count up from 1.
struct RngFirmware {
  // The firmware is handed the address of rng, so both members live and die together here and the
  // struct is used where it was constructed.
  FakeFirmware fw;
  FakeRng rng;
  RngFirmware() { fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &rng); }
};

// The cast wraps at 256: counting(0x40, 512) climbs to 0xff after 192 bytes, then goes on from
// 0x00. A count of zero gives an empty vector, which the rows that carry nothing over rely on.
std::vector<u8> counting(u8 first, u32 count) {
  std::vector<u8> out(count);
  for (u32 i = 0; i < count; ++i) out[i] = static_cast<u8>(first + i);
  return out;
}

// A table is a 32-bit length followed by that many bytes. The length is believed as it stands, so
// this must not be used on a previous table that claims more bytes than it stores, and the pointer
// must not be null.
std::vector<u8> seed_of(const void* table) {
  u32 length;
  memcpy(&length, table, 4);
  const u8* bytes = static_cast<const u8*>(table) + 4;
  return std::vector<u8>(bytes, bytes + length);
}

TEST(InstallRngSeedTable, FreshSeedWithoutPreviousTable) {
  RngFirmware f;
  EXPECT_EQ(stub::install_rng_seed_table(), EFI_SUCCESS);
  void* table = f.fw.config_table(rng_seed_table_guid);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(f.fw.config_table_count(), 1u);
  const fake::PoolBlock* block = pool_block(f.fw, table);
  ASSERT_NE(block, nullptr) << "the table is not the firmware's pool";
  // 4 bytes of length plus 32 fresh bytes.
  EXPECT_EQ(block->size, 36u);
  // The table has to outlive boot services for the kernel to read it, and memory of this type is
  // kept until the operating system reclaims it.
  EXPECT_EQ(block->type, EfiACPIReclaimMemory);
  EXPECT_EQ(f.fw.pool().size(), 1u);
  EXPECT_EQ(seed_of(table), counting(1, 32));
  ASSERT_EQ(f.rng.algorithms.size(), 1u);
  EXPECT_TRUE(f.rng.algorithms[0] && *f.rng.algorithms[0] == EFI_RNG_ALGORITHM_RAW);
  EXPECT_EQ(f.fw.console_utf8(), "");
}

// A previous seed of up to 512 bytes follows the fresh bytes; its table is
// wiped and freed. A longer one is not read, and neither it nor an empty one
// is touched: both are merely replaced in the configuration table.
TEST(InstallRngSeedTable, PreviousSeed) {
  struct Row {
    // The length word and the bytes really laid down are set separately, so a row can claim far
    // more than it holds.
    u32 seed_length;
    u32 stored;
    u32 carried;
  };
  // 512 and 513 sit on either side of the limit. The largest length also guards the size
  // arithmetic: 36 + 0xffffffff would wrap to 35 in 32 bits.
  for (Row r : {Row{0, 0, 0}, Row{1, 1, 1}, Row{32, 32, 32}, Row{512, 512, 512},
                Row{513, 16, 0}, Row{0xffffffffu, 16, 0}}) {
    RngFirmware f;
    FreedPool freed(f.fw);
    u8* previous = fake::install_previous_seed(f.fw, r.seed_length, r.stored, 0x40);
    // Copied before the call, because a carried seed's table is freed during it.
    const std::vector<u8> previous_bytes(previous, previous + 4 + r.stored);

    EXPECT_EQ(stub::install_rng_seed_table(), EFI_SUCCESS) << r.seed_length;
    void* table = f.fw.config_table(rng_seed_table_guid);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table, previous) << r.seed_length;
    EXPECT_EQ(f.fw.config_table_count(), 1u) << r.seed_length;
    std::vector<u8> expected = counting(1, 32);
    std::vector<u8> carried = counting(0x40, r.carried);
    expected.insert(expected.end(), carried.begin(), carried.end());
    EXPECT_EQ(seed_of(table), expected) << r.seed_length;
    EXPECT_EQ(pool_block(f.fw, table)->size, 36u + r.carried) << r.seed_length;

    if (r.carried > 0) {
      ASSERT_TRUE(freed.freed(previous)) << r.seed_length;
      // The pointer is stale by now, so the contents come from the copy that FreedPool kept.
      std::vector<u8> wiped = freed.bytes(previous);
      u32 length;
      memcpy(&length, wiped.data(), 4);
      EXPECT_EQ(length, r.seed_length) << "the length word stays";
      EXPECT_TRUE(fake::all_zero({wiped.begin() + 4, wiped.end()})) << r.seed_length;
      EXPECT_EQ(f.fw.pool().size(), 1u);
    } else {
      EXPECT_FALSE(freed.freed(previous)) << r.seed_length;
      ASSERT_NE(pool_block(f.fw, previous), nullptr);
      EXPECT_EQ(std::vector<u8>(previous, previous + 4 + r.stored), previous_bytes) << r.seed_length;
      // The new table and the replaced one are both still allocated.
      EXPECT_EQ(f.fw.pool().size(), 2u);
    }
    EXPECT_EQ(f.fw.console_utf8(), "") << r.seed_length;
  }
}

// Firmware without the raw algorithm gets asked once more for its default;
// any other refusal is final.
TEST(InstallRngSeedTable, DefaultAlgorithmWhenRawIsUnsupported) {
  RngFirmware f;
  f.rng.raw_supported = false;
  EXPECT_EQ(stub::install_rng_seed_table(), EFI_SUCCESS);
  ASSERT_EQ(f.rng.algorithms.size(), 2u);
  EXPECT_TRUE(f.rng.algorithms[0] && *f.rng.algorithms[0] == EFI_RNG_ALGORITHM_RAW);
  // A null algorithm asks the protocol for its default.
  EXPECT_EQ(f.rng.algorithms[1], nullptr);
  std::vector<fake::Call> calls = f.fw.calls_to(Service::GetRNG);
  EXPECT_EQ(calls[1].args[2], 32u);
  EXPECT_EQ(calls[1].args[3], calls[0].args[3]) << "the retry fills the same bytes";
  // The count still starts at 1, so the refused raw request used up none of the generator's bytes.
  EXPECT_EQ(seed_of(f.fw.config_table(rng_seed_table_guid)), counting(1, 32));
}

// After the allocation every failure wipes and frees the new record, warns,
// and leaves a previous table listed and untouched.
TEST(InstallRngSeedTable, FailuresAfterTheAllocation) {
  struct Row {
    const char* label;
    bool raw_supported;
    Service failing;
    // Calls are numbered from 1. In the rows without raw support the fake itself refuses the first
    // request, so the injected status lands on the second, the default one.
    u32 nth;
    EFI_STATUS status;
    size_t rng_calls;
  };
  const Row rows[] = {
      {"raw refused otherwise", true, Service::GetRNG, 1, EFI_DEVICE_ERROR, 1},
      {"raw not ready", true, Service::GetRNG, 1, EFI_NOT_READY, 1},
      {"default refused", false, Service::GetRNG, 2, EFI_DEVICE_ERROR, 2},
      {"default unsupported too", false, Service::GetRNG, 2, EFI_UNSUPPORTED, 2},
      {"install refused", true, Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, 1},
  };
  for (const Row& r : rows) {
    for (bool with_previous : {false, true}) {
      RngFirmware f;
      f.rng.raw_supported = r.raw_supported;
      FreedPool freed(f.fw);
      u8* previous = with_previous ? fake::install_previous_seed(f.fw, 32, 32) : nullptr;
      f.fw.fail_call(r.failing, r.nth, r.status);

      EXPECT_EQ(stub::install_rng_seed_table(), r.status) << r.label;
      EXPECT_EQ(f.fw.count(Service::GetRNG), r.rng_calls) << r.label;
      // Exactly one freed block means that the new record went back and the previous table did
      // not.
      ASSERT_EQ(freed.blocks().size(), 1u) << r.label;
      const std::vector<u8>& record = freed.blocks().begin()->second;
      // With a previous seed the record is 4 + 32 + 32 = 68 bytes.
      EXPECT_EQ(record.size(), with_previous ? 68u : 36u) << r.label;
      // The whole record must be zero, its length word included, whereas a replaced previous table
      // keeps its length.
      EXPECT_TRUE(fake::all_zero(record)) << r.label << ": the record goes back unwiped";
      EXPECT_EQ(f.fw.console_utf8(), no_seed + (with_previous ? retaining : "")) << r.label;
      if (with_previous) {
        EXPECT_EQ(f.fw.config_table(rng_seed_table_guid), previous) << r.label;
        EXPECT_EQ(seed_of(previous), counting(0x40, 32)) << r.label;
        EXPECT_EQ(f.fw.pool().size(), 1u) << r.label;
      } else {
        EXPECT_EQ(f.fw.config_table_count(), 0u) << r.label;
        EXPECT_TRUE(f.fw.pool().empty()) << r.label;
      }
    }
  }
}

// An exhausted pool: warnings only; the retain warning for any previous
// table, also one whose seed would not have been carried over.
TEST(InstallRngSeedTable, PoolExhausted) {
  struct Row {
    bool previous;
    u32 seed_length;
    // A seed of 100 bytes asks for 36 + 100 = 136, while one of 600 is over the limit and adds
    // nothing.
    u32 requested;
  };
  for (Row r : {Row{false, 0, 36}, Row{true, 0, 36}, Row{true, 100, 136}, Row{true, 600, 36}}) {
    RngFirmware f;
    u8* previous = r.previous ? fake::install_previous_seed(f.fw, r.seed_length, 16) : nullptr;
    f.fw.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(stub::install_rng_seed_table(), EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(f.fw.count(Service::AllocatePool), 1u);
    std::vector<u64> request = f.fw.calls_to(Service::AllocatePool)[0].args;
    EXPECT_EQ(request[0], EfiACPIReclaimMemory);
    EXPECT_EQ(request[1], r.requested) << r.seed_length;
    // The allocation comes before the draw, so no random bytes are requested when it fails.
    EXPECT_EQ(f.fw.count(Service::GetRNG), 0u);
    EXPECT_EQ(f.fw.console_utf8(), no_memory + (r.previous ? retaining : "")) << r.seed_length;
    // Without a previous table both sides are null, meaning that nothing was listed.
    EXPECT_EQ(f.fw.config_table(rng_seed_table_guid), previous);
    EXPECT_EQ(f.fw.pool().size(), r.previous ? 1u : 0u);
  }
}

TEST(InstallRngSeedTable, WithoutRngProtocolNothingChanges) {
  FakeFirmware fw;
  u8* previous = fake::install_previous_seed(fw, 32, 32);
  // Narrowed only after the previous table is in place. The lookup is the one service the call
  // should need, as it gives up before allocating, and it does so without a warning.
  fw.restrict_to({Service::LocateProtocol});
  EXPECT_EQ(stub::install_rng_seed_table(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.config_table(rng_seed_table_guid), previous);
  EXPECT_EQ(seed_of(previous), counting(0x40, 32));
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST(DrawRngBytes, DefaultAlgorithmIntoTheBuffer) {
  RngFirmware f;
  u8 buffer[6] = {};
  EXPECT_EQ(stub::draw_rng_bytes(4, buffer), EFI_SUCCESS);
  // Only four of the six bytes are requested, so the trailing zeros show that nothing is written
  // past the requested length.
  EXPECT_EQ(std::vector<u8>(buffer, buffer + 6), (std::vector<u8>{1, 2, 3, 4, 0, 0}));
  ASSERT_EQ(f.rng.algorithms.size(), 1u);
  // Unlike the seed table, a single draw goes straight to the default and never tries raw first.
  EXPECT_EQ(f.rng.algorithms[0], nullptr);
}

TEST(DrawRngBytes, StatusesPassThrough) {
  {
    FakeFirmware fw;
    u8 buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(stub::draw_rng_bytes(4, buffer), EFI_NOT_FOUND);
    // The draw above already made the first lookup on this firmware, so the next one is number 2.
    fw.fail_call(Service::LocateProtocol, 2, EFI_INVALID_PARAMETER);
    EXPECT_EQ(stub::draw_rng_bytes(4, buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + 4), (std::vector<u8>{9, 9, 9, 9}));
  }
  {
    RngFirmware f;
    // Only the first request fails, so a silent retry would show up as success.
    f.fw.fail_call(Service::GetRNG, 1, EFI_NOT_READY);
    u8 buffer[4];
    EXPECT_EQ(stub::draw_rng_bytes(4, buffer), EFI_NOT_READY);
  }
}

}  // namespace
