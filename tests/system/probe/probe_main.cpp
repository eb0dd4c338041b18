// The probe kernel: reports what it was handed at entry, checks its own
// bytes, reads the boot data, judges the expectations written into it and
// ends the QEMU run with 0 only when everything held.
#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/checksum.hpp"
#include "tests/system/probe/cpu.hpp"
#include "tests/system/probe/expectations.hpp"
#include "tests/system/probe/probe_layout.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {

constexpr u32 exit_pass = 0;
constexpr u32 exit_fail = 1;
constexpr u32 exit_fault = 2;
void report_bits(const char* prefix, arch::SystemControl control) {
  fact_hex(prefix, control.value);
  fact_decimal(Key(prefix).add(".m"), control.mmu_enabled());
  fact_decimal(Key(prefix).add(".c"), control.dcache_enabled());
  fact_decimal(Key(prefix).add(".i"), control.icache_enabled());
}

// True when the checksum holds.
bool check_own_bytes(const EntryState& entry) {
  const ProbeHeader& h = probe_header;
  const u8* base = reinterpret_cast<const u8*>(entry.base);
  bool layout_sane = h.covered_size >= h.core_size && h.rw_start <= h.rw_end &&
                     h.rw_end <= h.core_size && (h.covered_size & 3) == 0 &&
                     h.rw_start >= checksum_first_offset;
  if (h.covered_size == 0) {
    fact_text("checksum", "unset");
    return false;
  }
  if (!layout_sane) {
    fact_text("checksum", "bad layout");
    return false;
  }
  CheckSums sums{0, 0};
  add_words(sums, reinterpret_cast<const u32*>(base + checksum_first_offset),
            (h.rw_start - checksum_first_offset) / 4);
  add_words(sums, reinterpret_cast<const u32*>(base + h.rw_end), (h.covered_size - h.rw_end) / 4);
  bool ok = sums.sum == h.check_sum && sums.fold == h.check_fold;
  fact_text("checksum", ok ? "ok" : "bad");
  if (!ok) {
    fact_hex("checksum.sum", sums.sum);
    fact_hex("checksum.fold", sums.fold);
  }
  return ok;
}

void report_entry(const EntryState& entry) {
  fact_hex("entry.r0", entry.r0);
  fact_hex("entry.r1", entry.r1);
  fact_hex("entry.r2", entry.r2);
  fact_hex("cpsr", entry.cpsr);
  const arch::Cpsr cpsr{entry.cpsr};
  fact_text("mode", mode_name(cpsr));
  fact_decimal("cpsr.i", cpsr.irq_masked());
  fact_decimal("cpsr.f", cpsr.fiq_masked());
  fact_decimal("cpsr.a", cpsr.async_abort_masked());
  fact_hex("self.base", entry.base);
  fact_hex("self.size", probe_header.covered_size);
}

// ARM's ARM11 cores (part numbers 0xbxx) identify themselves by the CPUID
// scheme as well, but are ARMv6: QEMU gives them no VBAR (its write is an
// undefined instruction) and they lack the ARMv7 barrier instructions.
constexpr u32 implementer_arm = 0x41;
constexpr u32 arm11_part_family = 0xb;

bool is_arm11(arch::Midr midr) {
  return midr.value >> 24 == implementer_arm && (midr.value >> 12 & 0xf) == arm11_part_family;
}

// The system registers, and the fault vectors where the core lets the probe
// set its vector base without writing low memory.
void report_system_registers(const EntryState& entry) {
  const arch::Cpsr cpsr{entry.cpsr};
  if (cpsr.mode() == arch::ProcessorMode::user) return;  // CP15 is out of reach
  const arch::Midr midr{read_midr()};
  const arch::Sctlr sctlr{read_sctlr()};
  fact_hex("midr", midr.value);
  report_bits("sctlr", sctlr);
  const bool in_hyp = cpsr.in_hyp();
  if (in_hyp) report_bits("hsctlr", arch::Hsctlr{read_hsctlr()});
  bool vectors = false;
  // QEMU gives every ARMv7 core VBAR, with or without the security
  // extensions; high vectors would bypass it.
  if (midr.has_cpuid_scheme() && !is_arm11(midr)) vectors = in_hyp || !sctlr.high_vectors();
  if (vectors) install_fault_vectors(in_hyp ? 1 : 0);
  fact_text("probe.vectors", vectors ? "on" : "off");
}

void report_boot_data(const EntryState& entry) {
  u32 r2 = entry.r2;
  if (r2 == 0) {
    fact_text("bootdata", "none");
    return;
  }
  if ((r2 & 3) != 0) {
    fact_text("bootdata", "unaligned");
    return;
  }
  const u8* data = reinterpret_cast<const u8*>(r2);
  BootPointers found{};
  if (load_be32(data) == fdt_magic) {
    fact_text("bootdata", "fdt");
    if (walk_device_tree(data, found))
      walk_uefi_tables(found, entry.base, probe_header.covered_size);
  } else if (load_le32(data + 4) == atag_core) {
    fact_text("bootdata", "atags");
    walk_atags(data, found);
  } else {
    fact_text("bootdata", "unknown");
  }
  report_initrd(found);
}

// A command line with "probe.hold" asks the probe to stay alive after its
// report, so that the test can still look at the machine (a screendump of
// the pattern in the frame buffer) before it ends the run itself.
bool hold_requested() {
  const Fact* bootargs = find_fact("chosen.bootargs");
  if (bootargs == nullptr || !bootargs->is_text) return false;
  return text_contains(bootargs->text, bootargs->text_length, "probe.hold");
}

}  // namespace

extern "C" [[noreturn]] void probe_main(const EntryState* entry) {
  write_text("\n");  // whatever ran before may have left a line open
  fact_text("probe.start", "1");
  bool checksum_ok = check_own_bytes(*entry);
  report_entry(*entry);
  report_system_registers(*entry);
  report_boot_data(*entry);
  u32 failed = judge_expectations();
  bool pass = checksum_ok && failed == 0;
  fact_text("probe.result", pass ? "pass" : "fail");
  if (hold_requested()) {
    write_text("probe.holding=1\n");
    for (;;) {
    }
  }
  exit_run(pass ? exit_pass : exit_fail);
}

// Reached from the fault vectors with the vector slot, the exception's
// return address and the CPSR of the mode that took it.
extern "C" [[noreturn]] void probe_fault(u32 slot, u32 return_address, u32 cpsr) {
  // Names stored inline: a table of pointers would hold link-time addresses.
  static constexpr char slot_names[8][16] = {
      "reset", "undefined", "call", "prefetch_abort", "data_abort", "hyp_trap", "irq", "fiq"};
  const bool in_hyp = arch::Cpsr{cpsr}.in_hyp();
  fact_text("probe.fault", slot_names[slot & 7]);
  fact_hex("fault.lr", return_address);
  fact_text("fault.mode", mode_name(arch::Cpsr{cpsr}));
  if (slot == 4) fact_hex("fault.address", in_hyp ? read_hdfar() : read_dfar());
  if (slot == 3 && !in_hyp) fact_hex("fault.address", read_ifar());
  fact_text("probe.result", "fault");
  exit_run(exit_fault);
}

#pragma GCC visibility pop
