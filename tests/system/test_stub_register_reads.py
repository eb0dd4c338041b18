"""The stub's register reads (uefi/handoff/cpu_registers.S) on emulated cores.

The unit tests replace these reads with a fake processor, so only here do
the instructions themselves run: a small bare-metal program (stub_registers/)
links the stub's own assembly, is started by QEMU's loader in SVC or HYP mode
and prints what each read returns. The expectations come from the emulated
cores: the entry mode QEMU's loader uses, the VMSA field of each core's
ID_MMFR0 (5 with LPAE on the Cortex-A15 and A7, 3 on the Cortex-A9), and a
control register bit that the program flips and the read must follow.
"""
from pathlib import Path

import pytest

import bare_metal
import qemu_rig

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
HARNESS = HERE / "stub_registers"
I_BIT = 1 << 12
MODE_SVC, MODE_HYP = 0x13, 0x1A


@pytest.fixture(scope="module")
def harness(tmp_path_factory) -> Path:
    # The same flat, position-independent layout as the HYP protocol harness.
    return bare_metal.build_flat_program(
        tmp_path_factory.mktemp("stub-registers"), "register_harness",
        [HARNESS / "register_harness.S", ROOT / "uefi" / "handoff" / "cpu_registers.S"],
        HARNESS / "register_checks.cpp", HERE / "hyp_protocol" / "hyp_harness.ld")


def read_registers(binary, machine) -> dict:
    status, output, timed_out = qemu_rig.run_qemu(qemu_rig.qemu_command(binary, machine), timeout=20)
    assert not timed_out and status == 0, output
    values = {}
    for line in output.replace("\r", "").splitlines():
        name, sep, value = line.partition("=0x")
        if sep:
            values[name] = int(value, 16)
    return values


@pytest.mark.parametrize("machine, mode, vmsa", [
    ("virt", MODE_SVC, 5),
    ("virt-a7", MODE_SVC, 5),
    ("virt-hyp", MODE_HYP, 5),
    ("vexpress-a9", MODE_SVC, 3),
], ids=["a15-svc", "a7-svc", "a15-hyp", "a9-svc"])
def test_register_reads(harness, machine, mode, vmsa):
    r = read_registers(harness, machine)
    assert r["cpsr"] & 0x1F == mode
    assert r["id_mmfr0"] & 0xF == vmsa
    # The loader starts with the MMU off; the read follows a flipped bit.
    assert r["sctlr"] & 1 == 0
    assert r["sctlr_toggled"] == r["sctlr"] ^ I_BIT
    if mode == MODE_HYP:
        assert r["hsctlr"] & 1 == 0
        assert r["hsctlr_toggled"] == r["hsctlr"] ^ I_BIT
        assert r["sctlr_while_hsctlr_toggled"] == r["sctlr"], "HSCTLR read as SCTLR"
    else:
        assert "hsctlr" not in r, "HSCTLR is undefined outside HYP mode"
