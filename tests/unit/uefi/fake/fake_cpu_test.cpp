// The fake processor and the seed-table fixtures, where a mistake would hide
// a fault of the stub: an HSCTLR read outside HYP mode must fail the test,
// the reads must follow the live FakeCpu, and a freed block's bytes must be
// those it held right before FreePool.
#include "tests/unit/uefi/fake/fake_cpu.hpp"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "tests/unit/uefi/fake/fake_tables.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/cpu_registers.hpp"

using namespace stub;

namespace {

TEST(FakeCpu, ReadsFollowTheLiveProcessor) {
  const u32 resting = read_cpsr();
  {
    fake::FakeCpu cpu;
    cpu.cpsr = 0x1da;
    cpu.hsctlr = 0x1234;
    cpu.id_mmfr0 = 0x4;
    EXPECT_EQ(read_cpsr(), 0x1dau);
    EXPECT_EQ(read_hsctlr(), 0x1234u);
    EXPECT_EQ(read_id_mmfr0(), 0x4u);
    EXPECT_EQ(cpu.hsctlr_reads, 1u);
  }
  EXPECT_EQ(read_cpsr(), resting);
  EXPECT_EQ(read_id_mmfr0() & 0xf, 5u) << "the resting processor has LPAE";
}

TEST(FakeCpu, HsctlrOutsideHypFails) {
  fake::FakeCpu cpu;
  cpu.cpsr = 0x1d3;
  EXPECT_NONFATAL_FAILURE((void)read_hsctlr(), "HSCTLR read outside HYP mode");
}

TEST(FakeTables, PreviousSeedAndFreedBytes) {
  fake::FakeFirmware fw;
  fake::FreedPool freed(fw);
  u8* seed = fake::install_previous_seed(fw, 600, 3, 0x10);
  EXPECT_EQ(fw.config_table(rng_seed_table_guid), seed);
  const fake::PoolBlock* block = fake::pool_block(fw, seed);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 7u);
  EXPECT_EQ(fake::Bytes(seed, seed + 7), (fake::Bytes{0x58, 0x02, 0, 0, 0x10, 0x11, 0x12}));
  seed[5] = 0;
  ASSERT_EQ(fw.table()->BootServices->FreePool(seed), EFI_SUCCESS);
  ASSERT_TRUE(freed.freed(seed));
  EXPECT_EQ(freed.bytes(seed), (fake::Bytes{0x58, 0x02, 0, 0, 0x10, 0, 0x12}));
}

}  // namespace
