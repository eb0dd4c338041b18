"""The HYP retention protocol, driven directly in HYP-capable QEMU.

A small bare-metal program (hyp_protocol/) is linked with the boot core's
own boot/hyp_retention.S and started by QEMU's loader like a kernel. It runs
prepare_hyp_mode, drops to SVC mode and makes hypervisor calls with marker
values in every register, then reports one check per line.
"""
from pathlib import Path

import pytest

import bare_metal
import qemu_rig

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
HARNESS = HERE / "hyp_protocol"


@pytest.fixture(scope="module")
def harness(tmp_path_factory) -> Path:
    return bare_metal.build_flat_program(
        tmp_path_factory.mktemp("hyp-protocol"), "hyp_harness",
        [HARNESS / "hyp_harness.S", ROOT / "boot" / "hyp_retention.S"], HARNESS / "hyp_checks.cpp",
        HARNESS / "hyp_harness.ld")


def boot_harness(binary, machine):
    args = qemu_rig.qemu_command(binary, machine)
    status, output, timed_out = qemu_rig.run_qemu(args, timeout=20)
    checks = {}
    for line in output.replace("\r", "").splitlines():
        if line.startswith("check."):
            name, _, verdict = line[len("check."):].partition("=")
            checks.setdefault(name, []).append(verdict)
    return status, timed_out, output, checks


# What each function code must show; every check must appear and hold.
HYP_CHECKS = [
    # prepare_hyp_mode in HYP mode: registers kept, HYP state neutral.
    "prepare_hyp_mode.registers.kept", "prepare_hyp_mode.r4_mode", "prepare_hyp_mode.hvbar",
    "prepare_hyp_mode.hcr", "prepare_hyp_mode.hcptr", "prepare_hyp_mode.hstr",
    "prepare_hyp_mode.hsctlr", "prepare_hyp_mode.hdcr", "prepare_hyp_mode.vpidr",
    "prepare_hyp_mode.vmpidr", "prepare_hyp_mode.sctlr",
    # code 0: r0 = 0, every other register, the flags, mode and sp kept;
    # the next call lands in the table it loaded
    "load_hvbar.kept", "load_hvbar.r0", "load_hvbar.r1_kept", "load_hvbar.flags",
    "load_hvbar.mode", "load_hvbar.sp", "load_hvbar.took_effect",
    # codes 2, 0x0badca11, 0xffffffff: r0 = 0x0badca11 and nothing else
    "unknown_code.kept", "unknown_code.r0", "unknown_code.r1_kept", "unknown_code.flags",
    "unknown_code.mode", "unknown_code.sp", "unknown_code.hvbar_kept",
    # code 1: at r1 in HYP mode, registers as called, the trap's return state
    "branch.reached", "branch.registers.kept", "branch.r0", "branch.mode_hyp",
    "branch.elr_hyp", "branch.spsr_hyp",
    # hvc_branch_in_hyp: code 1 with the address, execution goes on there
    "branch_wrapper.r0", "branch_wrapper.r1", "branch_wrapper.mode_hyp",
]

SVC_CHECKS = ["prepare_hyp_mode.registers.kept", "prepare_hyp_mode.r4_mode",
              "prepare_hyp_mode.r7_untouched"]


# A core with the GIC system-register interface (ID_PFR1 bits 31-28 set).
VIRT_HYP_GICV3 = qemu_rig.Machine("virt-hyp-gicv3", "virt,virtualization=on,gic-version=3",
                                  "max", 128, 0x40000000)


@pytest.mark.parametrize("machine, expected", [
    ("virt-hyp", [*HYP_CHECKS, "prepare_hyp_mode.gic_absent"]),
    (VIRT_HYP_GICV3, [*HYP_CHECKS, "prepare_hyp_mode.gic.icc_hsre",
                      "prepare_hyp_mode.gic.ich_hcr"]),
    ("virt", SVC_CHECKS),  # not in HYP mode: prepare_hyp_mode only reports the mode
], ids=["hyp", "hyp-gicv3", "svc"])
def test_hyp_retention_protocol(harness, machine, expected):
    status, timed_out, output, checks = boot_harness(harness, machine)
    assert not timed_out, output
    missing = [name for name in expected if name not in checks]
    failed = {name: v for name, v in checks.items() if any(x != "ok" for x in v)}
    assert not missing and not failed, f"missing {missing}, failed {failed}\n{output}"
    assert status == 0, output
    if "prepare_hyp_mode.hvbar" in expected:
        assert len(checks["unknown_code.r0"]) == 3, "one answer per unknown code"
