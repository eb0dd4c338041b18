// clean_all_v7, the real routine, run under qemu-arm against cache
// geometries of our choosing. User mode has no access to the cache
// registers: every CP15 access traps (SIGILL), and the handler plays the
// processor: CTR, CLIDR, CSSELR and CCSIDR from the case's geometry, and a
// record of each clean operation. The set/way operands the routine issues
// are compared with the architecture's formula, computed here on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/arch/processor.h"
#include "include/types.hpp"

extern "C" {
void clean_all_v7();
u32 run_clean_all();
}

namespace {

// A cache level as CLIDR and CCSIDR describe it.
struct Level {
  u32 ctype;  // 1 instructions only, 2 data only, 3 separate, 4 unified
  u32 line_bytes, ways, sets;
};

struct Geometry {
  const char* name;
  u32 ctr;
  u32 loc;
  std::vector<Level> levels;
};

constexpr u32 ctr_v7 = 0x8444c004;    // ARMv7 layout (bits 31-29 = 0b100)
constexpr u32 ctr_v6 = 0x1d152152;    // an ARMv6 core's older layout
// LoUU and LoUIS, set unlike every case's LoC: a walk bounded by either
// of them instead stops at the wrong level.
constexpr u32 clidr_lou_fields = (1u << 27) | (1u << 21);
constexpr u32 isb_instruction = 0xf57ff06f;
constexpr u32 csselr_unselected = 0xdead;

u32 log2_exact(u32 v) { return 31 - __builtin_clz(v); }
u32 log2_up(u32 v) { return v <= 1 ? 0 : 32 - __builtin_clz(v - 1); }

u32 clidr_of(const Geometry& g) {
  u32 clidr = (g.loc << CLIDR_LOC_SHIFT) | clidr_lou_fields;
  for (size_t i = 0; i < g.levels.size(); ++i) clidr |= g.levels[i].ctype << (3 * i);
  return clidr;
}

u32 ccsidr_of(const Level& l) {
  return ((l.sets - 1) << CCSIDR_SETS_SHIFT) | ((l.ways - 1) << CCSIDR_WAYS_SHIFT) |
         (log2_exact(l.line_bytes) - CCSIDR_LINE_BIAS);
}

// Every operand a full clean to the LoC issues: way in the top bits, set
// above the line offset, level times 2 in bits 3-1.
std::vector<u32> expected_operands(const Geometry& g) {
  std::vector<u32> out;
  for (u32 level = 0; level < g.loc && level < g.levels.size(); ++level) {
    const Level& l = g.levels[level];
    if (l.ctype < 2) continue;
    const u32 way_bits = log2_up(l.ways);
    for (u32 way = 0; way < l.ways; ++way)
      for (u32 set = 0; set < l.sets; ++set)
        out.push_back((way_bits ? way << (32 - way_bits) : 0) |
                      (set << log2_exact(l.line_bytes)) | (level << 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The processor the handler plays, and what it saw.
struct Model {
  u32 ctr = 0, clidr = 0;
  u32 ccsidr[8] = {};
  u32 csselr = csselr_unselected;
  const u32* csselr_written_at = nullptr;
  u32 clidr_reads = 0, whole_cleans = 0;
  std::vector<u32> operands;
  std::vector<std::string> faults;
};
Model model;

bool isb_between(const u32* from, const u32* to) {
  for (const u32* p = from + 1; p < to; ++p)
    if (*p == isb_instruction) return true;
  return false;
}

void play_cp15(int, siginfo_t*, void* context) {
  auto& mc = static_cast<ucontext_t*>(context)->uc_mcontext;
  auto* pc = reinterpret_cast<const u32*>(mc.arm_pc);
  const u32 insn = *pc;
  unsigned long* regs = &mc.arm_r0;  // r0-r15 in order
  const bool cp15 = (insn & 0x0f000010) == 0x0e000010 && ((insn >> 8) & 0xf) == 15;
  if (!cp15 || (insn >> 28) != 0xe) {
    model.faults.push_back("unexpected instruction " + std::to_string(insn));
    mc.arm_pc += 4;
    return;
  }
  const bool read = insn & (1u << 20);
  const u32 opc1 = (insn >> 21) & 7, crn = (insn >> 16) & 0xf, crm = insn & 0xf,
            opc2 = (insn >> 5) & 7, rt = (insn >> 12) & 0xf;
  const u32 key = (opc1 << 12) | (crn << 8) | (crm << 4) | opc2;
  u32 value = read ? 0 : static_cast<u32>(regs[rt]);
  if (read && key == 0x0001) {  // CTR
    value = model.ctr;
  } else if (read && key == 0x1001) {  // CLIDR
    ++model.clidr_reads;
    value = model.clidr;
  } else if (read && key == 0x1000) {  // CCSIDR
    if (model.csselr == csselr_unselected || (model.csselr & 1))
      model.faults.push_back("CCSIDR read without a data-side selection");
    else if (!isb_between(model.csselr_written_at, pc))
      model.faults.push_back("CCSIDR read with no ISB after the CSSELR write");
    value = model.ccsidr[(model.csselr >> 1) & 7];
  } else if (!read && key == 0x2000) {  // CSSELR
    model.csselr = value;
    model.csselr_written_at = pc;
  } else if (!read && key == 0x07e2) {  // DCCISW
    model.operands.push_back(value);
  } else if (!read && key == 0x07e0) {  // DCCIALL
    ++model.whole_cleans;
  } else {
    model.faults.push_back("unexpected CP15 access " + std::to_string(key));
  }
  if (read) regs[rt] = value;
  mc.arm_pc += 4;
}

// The handler in place for one test, and a fresh model.
class PlayedProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_sigaction = play_cp15;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGILL, &action, &previous_);
    model = Model{};
    model.operands.reserve(1 << 16);
  }
  void TearDown() override { sigaction(SIGILL, &previous_, nullptr); }
  struct sigaction previous_ = {};
};

class CleanAllWalk : public PlayedProcessor, public ::testing::WithParamInterface<Geometry> {
 protected:
  void SetUp() override {
    PlayedProcessor::SetUp();
    const Geometry& g = GetParam();
    model.ctr = g.ctr;
    model.clidr = clidr_of(g);
    for (size_t i = 0; i < g.levels.size(); ++i) model.ccsidr[i] = ccsidr_of(g.levels[i]);
  }
};

TEST_P(CleanAllWalk, CleansEveryLineOfEveryDataLevelUpToTheLevelOfCoherency) {
  const Geometry& g = GetParam();
  EXPECT_EQ(run_clean_all(), 0u) << "registers the contract keeps were changed";
  EXPECT_EQ(model.faults, std::vector<std::string>{});
  std::vector<u32> seen = model.operands;
  std::sort(seen.begin(), seen.end());
  const std::vector<u32> expected = expected_operands(g);
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected) << "the set/way operands differ from the formula";
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a line twice";
  EXPECT_EQ(model.whole_cleans, 0u);
  EXPECT_EQ(model.csselr, 0u) << "level 1's data side is selected again at the end";
}

const Level l1_32k_2way{3, 64, 2, 256};

INSTANTIATE_TEST_SUITE_P(
    Geometries, CleanAllWalk,
    ::testing::Values(
        Geometry{"separate_l1_unified_l2", ctr_v7, 2, {l1_32k_2way, {4, 64, 16, 256}}},
        Geometry{"one_level_four_ways", ctr_v7, 1, {{3, 32, 4, 128}}},
        Geometry{"levels_past_the_loc_are_left", ctr_v7, 2,
                 {l1_32k_2way, {4, 64, 8, 64}, {4, 64, 4, 32}}},
        Geometry{"instruction_only_level_has_no_lines", ctr_v7, 2, {{1, 64, 2, 256}, {4, 64, 8, 128}}},
        Geometry{"one_way_and_three_ways", ctr_v7, 2, {{2, 16, 1, 64}, {4, 128, 3, 128}}},
        Geometry{"widest_way_field_longest_lines", ctr_v7, 2, {{2, 16, 1024, 2}, {4, 2048, 2, 1024}}},
        Geometry{"widest_set_field", ctr_v7, 1, {{2, 16, 1, 32768}}},
        Geometry{"third_level", ctr_v7, 3, {{3, 32, 4, 32}, {4, 64, 2, 64}, {4, 64, 4, 64}}},
        Geometry{"no_level_to_clean", ctr_v7, 0, {l1_32k_2way}}),
    [](const ::testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

// An ARMv6 core of the CPUID scheme reaches the routine through the ARMv7
// row, but has no CLIDR: it gets the whole-cache clean instead. (The CP15
// barriers are open to user mode and run without a trap.)
TEST_F(PlayedProcessor, Armv6CoreGetsTheWholeCacheClean) {
  model.ctr = ctr_v6;
  EXPECT_EQ(run_clean_all(), 0u);
  EXPECT_EQ(model.faults, std::vector<std::string>{});
  EXPECT_EQ(model.clidr_reads, 0u);
  EXPECT_EQ(model.operands.size(), 0u);
  EXPECT_EQ(model.whole_cleans, 1u);
}

}  // namespace
