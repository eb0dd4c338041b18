/*
 * Answers the stub's register reads from the live FakeCpu, or from resting_cpu when there is none;
 * both go through cpu(), which picks the state anew at each read.
 */
#include "tests/unit/uefi/fake/fake_cpu.hpp"

#include <gtest/gtest.h>

#include "include/arch/registers.hpp"
#include "uefi/handoff/cpu_registers.hpp"

namespace fake {
namespace {

FakeCpu* live_cpu = nullptr;

CpuState resting_cpu;

CpuState& cpu() { return live_cpu ? *live_cpu : resting_cpu; }

}  // namespace

FakeCpu::FakeCpu() {
  if (live_cpu) ADD_FAILURE() << "a second FakeCpu while one is live";
  live_cpu = this;
}

FakeCpu::~FakeCpu() { live_cpu = nullptr; }

}  // namespace fake

extern "C" {

u32 read_cpsr() { return fake::cpu().cpsr; }

u32 read_sctlr() {
  ++fake::cpu().sctlr_reads;
  return fake::cpu().sctlr;
}

u32 read_hsctlr() {
  fake::CpuState& cpu = fake::cpu();
  ++cpu.hsctlr_reads;
  // The failure is nonfatal, so the read still returns a value and the test runs on.
  if (!arch::Cpsr{cpu.cpsr}.in_hyp()) ADD_FAILURE() << "HSCTLR read outside HYP mode";
  return cpu.hsctlr;
}

u32 read_id_mmfr0() { return fake::cpu().id_mmfr0; }

}
