// Judges what hyp_harness.S saw and reports it through semihosting: one
// "check.<name>=ok|fail ..." line per check, then exits QEMU with the number
// of failed checks (0: everything held).
//
// Freestanding: no library, everything reached relative to the program
// counter (hidden visibility).
#include <stddef.h>
#include <stdint.h>

#include "include/arch/processor.h"

#pragma GCC visibility push(hidden)

using u32 = uint32_t;

extern "C" {
u32 hvc_with_markers(u32 code, u32 argument, u32* saved);
void hvc_branch_in_hyp(u32 address);
u32 semihost(u32 operation, const void* argument);
u32 symbol_address(u32 which);
extern u32 sp_before;
extern u32 test_vector_visits;
extern u32 hyp_branch_saved[16];
extern u32 hyp_state[14];
extern u32 prepare_saved[16];
extern u32 wrapper_branch_saved[3];
[[noreturn]] void harness_main(u32 in_hyp);
}

namespace {

constexpr u32 marker = 0xa5000000;
constexpr u32 flags_marker = 0xa0000000;
constexpr u32 flags_mask = 0xf0000000;
constexpr u32 mode_mask = arch::cpsr_mode_mask;
constexpr u32 mode_svc = arch::cpsr_mode_svc;
constexpr u32 mode_hyp = arch::cpsr_mode_hyp;
constexpr u32 semihost_write0 = 0x04;
constexpr u32 semihost_exit_extended = 0x20;
constexpr u32 exit_application = 0x20026;
enum : u32 {
  sym_retention_vectors,
  sym_test_vectors,
  sym_branch_target,
  sym_after_hvc,
  sym_prepare_hyp_mode,
  sym_wrapper_branch_target,
};
enum : u32 { saved_lr = 13, saved_cpsr = 14, saved_sp = 15 };

u32 failures = 0;

void write(const char* text) { semihost(semihost_write0, text); }

void write_hex(u32 value) {
  char text[11] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 15];
  text[10] = 0;
  write(text);
}

void check(const char* name, const char* part, bool ok, u32 seen = 0, u32 wanted = 0) {
  write("check.");
  write(name);
  write(part);
  if (ok) {
    write("=ok\n");
    return;
  }
  ++failures;
  write("=fail seen ");
  write_hex(seen);
  write(" wanted ");
  write_hex(wanted);
  write("\n");
}

void check(const char* name, bool ok, u32 seen = 0, u32 wanted = 0) {
  check(name, "", ok, seen, wanted);
}

// Every register in `keep` (bit n for rn, 13 for lr) must hold its marker.
void check_markers(const char* name, const u32* saved, u32 keep) {
  bool all = true;
  for (u32 n = 0; n <= saved_lr; ++n) {
    if (!(keep & (1u << n))) continue;
    const u32 wanted = marker + (n == saved_lr ? 14 : n);
    if (saved[n] != wanted) {
      // Built in place: a table of text pointers would hold link-time
      // addresses, and this program runs where it is loaded.
      char part[5] = {'.', 'r', char('0' + n / 10), char('0' + n % 10), 0};
      if (n < 10) part[2] = part[3], part[3] = 0;
      if (n == saved_lr) part[1] = 'l', part[2] = 'r', part[3] = 0;
      check(name, part, false, saved[n], wanted);
      all = false;
    }
  }
  if (all) check(name, ".kept", true);
}

// r1-r12 and lr of the caller, the flags and sp survive a returning call.
constexpr u32 all_but_r0 = 0x3ffe;

void check_prepare(u32 in_hyp) {
  // r0 held the buffer; r4 ends with the mode; r7 is scratch in HYP mode.
  // lr held the return address, which brought the call back.
  const u32 keep = all_but_r0 & ~(1u << 4) & ~(in_hyp ? 1u << 7 : 0) & ~(1u << saved_lr);
  check_markers("prepare_hyp_mode.registers", prepare_saved, keep);
  check("prepare_hyp_mode.r4_mode", prepare_saved[4] == (in_hyp ? mode_hyp : mode_svc),
        prepare_saved[4], in_hyp ? mode_hyp : mode_svc);
  if (!in_hyp) {
    check("prepare_hyp_mode.r7_untouched", prepare_saved[7] == marker + 7, prepare_saved[7],
          marker + 7);
    return;
  }
  const u32 hvbar = hyp_state[0], hcr = hyp_state[1], hcptr = hyp_state[2],
            hstr = hyp_state[3], hsctlr = hyp_state[4], hdcr = hyp_state[5],
            vpidr = hyp_state[6], midr = hyp_state[7], vmpidr = hyp_state[8],
            mpidr = hyp_state[9], sctlr = hyp_state[10];
  const u32 vectors = symbol_address(sym_retention_vectors);
  check("prepare_hyp_mode.hvbar", hvbar == vectors, hvbar, vectors);
  check("prepare_hyp_mode.hcr", hcr == 0, hcr, 0);
  // HCPTR and HSCTLR have bits that read as one whatever is written: look at
  // the trap and enable bits only.
  check("prepare_hyp_mode.hcptr", (hcptr & 0x80108c00) == 0, hcptr, 0);
  check("prepare_hyp_mode.hstr", hstr == 0, hstr, 0);
  check("prepare_hyp_mode.hsctlr", (hsctlr & 0x40001005) == 0, hsctlr, 0);
  check("prepare_hyp_mode.hdcr", (hdcr & ~0x1fu) == 0, hdcr, hdcr & 0x1f);
  check("prepare_hyp_mode.vpidr", vpidr == midr, vpidr, midr);
  check("prepare_hyp_mode.vmpidr", vmpidr == mpidr, vmpidr, mpidr);
  check("prepare_hyp_mode.sctlr", (sctlr & 0x00180180) == 0 && (sctlr & 0x20), sctlr,
        (sctlr & ~0x00180180u) | 0x20);
  const u32 id_pfr1 = hyp_state[11], icc_hsre = hyp_state[12], ich_hcr = hyp_state[13];
  if ((id_pfr1 >> 28) == 0) {
    check("prepare_hyp_mode.gic_absent", true);
    return;
  }
  // The harness left ICH_HCR.En set; SRE and Enable must now be on.
  check("prepare_hyp_mode.gic.icc_hsre", (icc_hsre & 0x9) == 0x9, icc_hsre, icc_hsre | 0x9);
  check("prepare_hyp_mode.gic.ich_hcr", ich_hcr == 0, ich_hcr, 0);
}

void check_returning_call(const char* name, const u32* saved, u32 r0_wanted) {
  check_markers(name, saved, all_but_r0 & ~(1u << 1));
  check(name, ".r0", saved[0] == r0_wanted, saved[0], r0_wanted);
  check(name, ".flags", (saved[saved_cpsr] & flags_mask) == flags_marker, saved[saved_cpsr],
        flags_marker);
  check(name, ".mode", (saved[saved_cpsr] & mode_mask) == mode_svc, saved[saved_cpsr],
        mode_svc);
  check(name, ".sp", saved[saved_sp] == sp_before, saved[saved_sp], sp_before);
}

void check_hypervisor_calls() {
  u32 saved[16];
  const u32 test_vectors = symbol_address(sym_test_vectors);

  // Code 0: HVBAR takes r1; the next call lands in the new table.
  hvc_with_markers(0, test_vectors, saved);
  check_returning_call("load_hvbar", saved, 0);
  check("load_hvbar.r1_kept", saved[1] == test_vectors, saved[1], test_vectors);
  hvc_with_markers(7, 0, saved);
  check("load_hvbar.took_effect", test_vector_visits == 1 && saved[0] == 0x7e57,
        test_vector_visits, 1);

  // Unknown codes: nothing happens but the answer.
  const u32 unknown[] = {2, 0x0badca11, 0xffffffff};
  for (u32 code : unknown) {
    hvc_with_markers(code, 0x12345678, saved);
    check_returning_call("unknown_code", saved, 0x0badca11);
    check("unknown_code.r1_kept", saved[1] == 0x12345678, saved[1], 0x12345678);
  }
  check("unknown_code.hvbar_kept", test_vector_visits == 1, test_vector_visits, 1);

  // Code 1: continues at r1 in HYP mode with the trap's return state.
  const u32 target = symbol_address(sym_branch_target);
  hvc_with_markers(1, target, saved);
  const u32* at = hyp_branch_saved;
  check("branch.reached", at[1] == target, at[1], target);
  check_markers("branch.registers", at, 0x1ffc);  // r2-r12
  check("branch.r0", at[0] == 1, at[0], 1);
  check("branch.mode_hyp", (at[13] & mode_mask) == mode_hyp, at[13], mode_hyp);
  const u32 after = symbol_address(sym_after_hvc);
  check("branch.elr_hyp", at[14] == after, at[14], after);
  check("branch.spsr_hyp", (at[15] & mode_mask) == mode_svc &&
                               (at[15] & flags_mask) == flags_marker,
        at[15], flags_marker | mode_svc);

  // The wrapper: code 1 with the address in r1, landing in HYP mode.
  const u32 wrapper_target = symbol_address(sym_wrapper_branch_target);
  hvc_branch_in_hyp(wrapper_target);
  const u32* w = wrapper_branch_saved;
  check("branch_wrapper.r0", w[0] == 1, w[0], 1);
  check("branch_wrapper.r1", w[1] == wrapper_target, w[1], wrapper_target);
  check("branch_wrapper.mode_hyp", (w[2] & mode_mask) == mode_hyp, w[2], mode_hyp);
}

}  // namespace

extern "C" [[noreturn]] void harness_main(u32 in_hyp) {
  write(in_hyp ? "entered=hyp\n" : "entered=other\n");
  check_prepare(in_hyp);
  if (in_hyp) check_hypervisor_calls();
  write(failures == 0 ? "result=pass\n" : "result=fail\n");
  const u32 block[2] = {exit_application, failures};
  semihost(semihost_exit_extended, block);
  for (;;) {
  }
}

#pragma GCC visibility pop
