// The switch-on routines as assembled: a TLB or cache invalidate that comes
// before the SCTLR write switching the MMU or caches on must be completed by
// a DSB in between. On ARMv7 (and ARMv6) a maintenance operation is only
// guaranteed complete after a DSB, and an ISB alone does not wait for it;
// QEMU models no TLB or cache, so only a look at the code can show this.
//
// The check walks each routine's instructions in the order the VMSA path of
// a switch-on runs them: unconditional branches followed, calls (also
// conditional ones: the VMSA path takes them) entered and returned from,
// other conditional branches not taken. The switch-on is the first SCTLR
// write that follows a maintenance operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/types.hpp"

extern "C" {
void enable_v7();
void enable_mmu_v6();
void enable_mmu_v4();
void enable_mmu_fa526();
void enable_mpu_v4();
}

namespace {

struct Cp15Op {
  u32 opc1, crn, crm, opc2;
  bool write;
};

bool decode_cp15(u32 insn, Cp15Op& op) {
  if ((insn & 0x0f000010) != 0x0e000010 || ((insn >> 8) & 0xf) != 15) return false;
  op = {(insn >> 21) & 7, (insn >> 16) & 0xf, insn & 0xf, (insn >> 5) & 7,
        (insn & (1u << 20)) == 0};
  return true;
}

bool is_sctlr_write(const Cp15Op& op) {
  return op.write && op.opc1 == 0 && op.crn == 1 && op.crm == 0 && op.opc2 == 0;
}
bool is_cp15_dsb(const Cp15Op& op) {
  return op.write && op.opc1 == 0 && op.crn == 7 && op.crm == 10 && op.opc2 == 4;
}
// Cache (c7) and TLB (c8) maintenance, barriers aside.
bool is_maintenance(const Cp15Op& op) {
  if (!op.write || op.opc1 != 0) return false;
  if (op.crn == 8) return true;
  if (op.crn != 7) return false;
  const bool barrier = (op.crm == 10 && (op.opc2 == 4 || op.opc2 == 5)) ||
                       (op.crm == 5 && op.opc2 == 4);
  return !barrier;
}
bool is_dsb_instruction(u32 insn) { return (insn & 0xfffffff0) == 0xf57ff040; }

std::string describe(const Cp15Op& op) {
  return "p15, " + std::to_string(op.opc1) + ", c" + std::to_string(op.crn) + ", c" +
         std::to_string(op.crm) + ", " + std::to_string(op.opc2);
}

// What the walk found: the maintenance operations not yet completed by a DSB
// when the switch-on came, or a note that no switch-on was reached.
std::vector<std::string> pending_at_switch_on(void (*routine)()) {
  const u32* pc = reinterpret_cast<const u32*>(routine);
  std::vector<const u32*> returns;
  std::vector<std::string> pending;
  bool seen_maintenance = false;
  for (int steps = 0; steps < 20000; ++steps) {
    const u32 insn = *pc;
    const u32 cond = insn >> 28;
    Cp15Op op;
    if (decode_cp15(insn, op)) {
      if (is_sctlr_write(op) && seen_maintenance) return pending;
      if (is_cp15_dsb(op)) pending.clear();
      if (is_maintenance(op)) {
        seen_maintenance = true;
        pending.push_back(describe(op));
      }
    } else if (is_dsb_instruction(insn)) {
      pending.clear();
    } else if ((insn & 0x0e000000) == 0x0a000000 && cond != 0xf) {
      const bool link = (insn & (1u << 24)) != 0;
      const s32 offset = static_cast<s32>(insn << 8) >> 6;
      const u32* target = reinterpret_cast<const u32*>(reinterpret_cast<uintptr_t>(pc) + 8 + offset);
      if (link) {
        returns.push_back(pc + 1);
        pc = target;
        continue;
      }
      if (cond == 0xe) {
        pc = target;
        continue;
      }
    } else if (cond == 0xe && (insn & 0x0c00f000) == 0x0000f000) {
      // A data-processing write of pc (mov pc, lr; sub pc, lr, ...): return.
      if (returns.empty()) return {"returned before any switch-on"};
      pc = returns.back();
      returns.pop_back();
      continue;
    }
    ++pc;
  }
  return {"no switch-on within the step bound"};
}

struct SwitchOn {
  const char* name;
  void (*routine)();
};

// enable_mpu_v3 is not among them: ARMv3 cores have no barrier or drain
// operation, and there any write to c7 invalidates the cache.
const SwitchOn switch_ons[] = {
    {"enable_v7", enable_v7},
    {"enable_mmu_v6", enable_mmu_v6},
    {"enable_mmu_v4", enable_mmu_v4},
    {"enable_mmu_fa526", enable_mmu_fa526},
    {"enable_mpu_v4", enable_mpu_v4},
};

void PrintTo(const SwitchOn& s, std::ostream* os) { *os << s.name; }

class SwitchOnBarrier : public ::testing::TestWithParam<SwitchOn> {};

TEST_P(SwitchOnBarrier, MaintenanceCompletesBeforeTheSwitchOn) {
  const std::vector<std::string> pending = pending_at_switch_on(GetParam().routine);
  std::string list;
  for (const std::string& p : pending) list += " [" + p + "]";
  EXPECT_TRUE(pending.empty()) << "no DSB between" << list << " and the SCTLR write";
}

INSTANTIATE_TEST_SUITE_P(Routines, SwitchOnBarrier, ::testing::ValuesIn(switch_ons),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
