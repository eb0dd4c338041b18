// The switch-on and switch-off routines as assembled, read for the order of
// their barriers. QEMU models no TLB, cache or pipeline, so only a look at
// the code can show these.
//
// Switch-on: a TLB or cache invalidate that comes before the SCTLR write
// switching the MMU or caches on must be completed by a DSB in between. On
// ARMv7 (and ARMv6) a maintenance operation is only guaranteed complete
// after a DSB, and an ISB alone does not wait for it. The check walks each
// routine's instructions in the order the VMSA path of a switch-on runs
// them: unconditional branches followed, calls (also conditional ones: the
// VMSA path takes them) entered and returned from, other conditional
// branches not taken. The switch-on is the first SCTLR write that follows a
// maintenance operation.
//
// Switch-off: see switch_off_faults below.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "include/types.hpp"

#include "tests/unit/boot/cache_routine_symbols.hpp"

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

// Switch-off: every routine that switches the MMU (or protection unit) and
// the data cache off is walked along every path through it: both ways of
// each conditional branch, call, return and CP15 operation, loops until a
// state repeats. On each path it must
//  - write SCTLR (HSCTLR in HYP mode) before it leaves: the switch-off;
//  - touch the data cache only after that write, so that no line is
//    allocated behind an invalidate or clean;
// and, on the cores with barriers that run it (ARMv6 and later),
//  - have an ISB between the switch-off and a data-cache operation after it,
//    and before it leaves (returns, or jumps into the kernel): until the ISB
//    the instructions that follow may still run with the MMU and data
//    cache on, and the kernel may begin under them;
//  - leave no cache or TLB operation not yet completed by a DSB.

bool is_switch_off_write(const Cp15Op& op) {
  return op.write && (op.opc1 == 0 || op.opc1 == 4) && op.crn == 1 && op.crm == 0 &&
         op.opc2 == 0;
}
bool is_cp15_isb(const Cp15Op& op) {
  return op.write && op.opc1 == 0 && op.crn == 7 && op.crm == 5 && op.opc2 == 4;
}
bool is_isb_instruction(u32 insn) { return (insn & 0xfffffff0) == 0xf57ff060; }
// Data or unified cache maintenance: c7 but the instruction side, the
// barriers and wait-for-interrupt; the test-and-clean reads too.
bool is_data_cache_op(const Cp15Op& op) {
  if (op.opc1 != 0 || op.crn != 7) return false;
  if (!op.write) return (op.crm == 10 || op.crm == 14) && op.opc2 == 3;
  return is_maintenance(op) && op.crm != 5 && !(op.crm == 0 && op.opc2 == 4);
}
// A write of pc other than by B/BL: a data-processing write (mov pc, lr;
// mov pc, r4) or BX.
bool writes_pc(u32 insn) {
  return (insn & 0x0c00f000) == 0x0000f000 || (insn & 0x0ffffff0) == 0x012fff10;
}

struct OffState {
  const u32* pc = nullptr;
  std::vector<const u32*> returns;
  bool switched_off = false;
  bool isb_since_switch_off = false;
  std::set<std::string> pending;  // not yet completed by a DSB

  std::string key() const {
    std::string k = std::to_string(reinterpret_cast<uintptr_t>(pc)) + (switched_off ? "o" : "-") +
                    (isb_since_switch_off ? "i" : "-");
    for (const u32* r : returns) k += "r" + std::to_string(reinterpret_cast<uintptr_t>(r));
    for (const std::string& p : pending) k += "[" + p + "]";
    return k;
  }
};

std::set<std::string> switch_off_faults(void (*routine)(), bool barriers) {
  std::set<std::string> faults;
  std::set<std::string> seen;
  OffState entry;
  entry.pc = reinterpret_cast<const u32*>(routine);
  std::vector<OffState> work{entry};
  auto leave = [&](const OffState& s) {
    if (!s.switched_off) {
      faults.insert("leaves without writing SCTLR");
      return;
    }
    if (!barriers) return;
    if (!s.isb_since_switch_off) faults.insert("leaves with no ISB after the switch-off");
    for (const std::string& p : s.pending)
      faults.insert("leaves with [" + p + "] not completed by a DSB");
  };
  for (int states = 0; !work.empty(); ++states) {
    if (states > 200000) {
      faults.insert("no end within the state bound");
      break;
    }
    OffState s = std::move(work.back());
    work.pop_back();
    if (!seen.insert(s.key()).second) continue;
    const u32 insn = *s.pc;
    const u32 cond = insn >> 28;
    OffState next = s;
    ++next.pc;
    Cp15Op op;
    if (decode_cp15(insn, op)) {
      if (cond != 0xe) {  // also the way where it is not executed
        OffState skipped = next;
        work.push_back(std::move(skipped));
      }
      if (is_data_cache_op(op)) {
        if (!s.switched_off)
          faults.insert("[" + describe(op) + "] before the switch-off");
        else if (barriers && !s.isb_since_switch_off)
          faults.insert("[" + describe(op) + "] after the switch-off with no ISB between");
      }
      if (is_switch_off_write(op)) {
        next.switched_off = true;
        next.isb_since_switch_off = false;
      }
      if (is_cp15_isb(op)) next.isb_since_switch_off = true;
      if (is_cp15_dsb(op)) next.pending.clear();
      if (is_maintenance(op)) next.pending.insert(describe(op));
    } else if (is_dsb_instruction(insn)) {
      next.pending.clear();
    } else if (is_isb_instruction(insn)) {
      next.isb_since_switch_off = true;
    } else if ((insn & 0x0e000000) == 0x0a000000 && cond != 0xf) {
      const s32 offset = static_cast<s32>(insn << 8) >> 6;
      const u32* target = reinterpret_cast<const u32*>(reinterpret_cast<uintptr_t>(s.pc) + 8 + offset);
      if (target == s.pc) continue;  // b .: no way out
      OffState taken = s;
      taken.pc = target;
      if ((insn & (1u << 24)) != 0) taken.returns.push_back(s.pc + 1);
      work.push_back(std::move(taken));
      if (cond == 0xe) continue;
    } else if (writes_pc(insn) && cond != 0xf) {
      if (s.returns.empty()) {
        leave(s);
      } else {
        OffState back = s;
        back.pc = back.returns.back();
        back.returns.pop_back();
        work.push_back(std::move(back));
      }
      if (cond == 0xe) continue;
    }
    work.push_back(std::move(next));
  }
  return faults;
}

struct SwitchOff {
  const char* name;
  void (*routine)();
  bool barriers;
};

// disable_mmu_v4 serves the ARMv4 and ARMv5 rows, whose cores have no ISB;
// the protection-unit routines run on ARMv3 and ARMv4 cores only.
// prepare_hyp_mode clears HSCTLR too, but is no switch-off of this kind:
// its callers leave HYP mode by an ERET, which synchronises as an ISB does.
const SwitchOff switch_offs[] = {
    {"disable_v7", disable_v7, true},
    {"hyp_mmu_off_and_jump", hyp_mmu_off_and_jump, true},
    {"disable_mmu_v4", disable_mmu_v4, false},
    {"disable_mpu_v4", disable_mpu_v4, false},
    {"disable_mpu_v3", disable_mpu_v3, false},
};

void PrintTo(const SwitchOff& s, std::ostream* os) { *os << s.name; }

class SwitchOffBarrier : public ::testing::TestWithParam<SwitchOff> {};

TEST_P(SwitchOffBarrier, EveryPathSwitchesOffThenSynchronises) {
  const std::set<std::string> faults = switch_off_faults(GetParam().routine, GetParam().barriers);
  std::string list;
  for (const std::string& f : faults) list += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << "on some path through " << GetParam().name << ":" << list;
}

INSTANTIATE_TEST_SUITE_P(Routines, SwitchOffBarrier, ::testing::ValuesIn(switch_offs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
