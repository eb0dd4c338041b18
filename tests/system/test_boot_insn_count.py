"""The instruction counter behind the boot's measured figure
(tools/insn_count, driven by tools/boot_insn_count.py), on a guest program
whose count is known: a loop of N turns between the start and the stop
address, the loop itself in a range of its own."""
import subprocess
from pathlib import Path

import pytest

import qemu_rig

ROOT = Path(__file__).resolve().parent.parent.parent
PLUGIN_SOURCE = ROOT / "tools" / "insn_count" / "insn_count_plugin.c"

# Loaded at 0x40010000 by QEMU's loader. Between `counted` (start) and `done`
# (stop) it runs: mov; N times (subs; bne), the first pair in the first
# block; b done. Then it ends the run through semihosting.
PROGRAM = """
	.arm
	.global _start
_start:
	b	counted
	.balign	64
counted:
	mov	r0, #TURNS
loop:
	subs	r0, r0, #1
	bne	loop
loop_end:
	b	done
	.balign	64
done:
	adr	r1, exit_block
	mov	r0, #0x20
	svc	0x123456
	b	.
exit_block:
	.word	0x20026, 0
"""
LOAD = 0x40010000


@pytest.fixture(scope="module")
def plugin(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("insn-count") / "insn_count_plugin.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-fvisibility=hidden", "-o", str(out), str(PLUGIN_SOURCE)], check=True)
    return out


def program(tmp_path: Path, turns: int) -> tuple:
    source = tmp_path / "loop.S"
    source.write_text(PROGRAM)
    obj, elf, binary = tmp_path / "loop.o", tmp_path / "loop.elf", tmp_path / "loop.bin"
    subprocess.run(["arm-none-eabi-gcc", "-c", f"-DTURNS={turns}", "-x", "assembler-with-cpp",
                    "-o", str(obj), str(source)], check=True)
    subprocess.run(["arm-none-eabi-ld", "-Ttext=0", "-o", str(elf), str(obj)], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", str(elf), str(binary)], check=True)
    syms = {}
    for line in subprocess.run(["arm-none-eabi-nm", str(elf)], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        value, _, name = line.split()
        syms[name] = LOAD + int(value, 16)
    return binary, syms


def count(plugin, binary, tmp_path, *arguments) -> dict:
    out = tmp_path / "counts.txt"
    args = qemu_rig.qemu_command(binary, "virt")
    args += ["-plugin", ",".join([str(plugin), *arguments, f"out={out}"])]
    status, output, timed_out = qemu_rig.run_qemu(args, timeout=20)
    assert status == 0 and not timed_out, output
    return dict(line.split(": ", 1) for line in out.read_text().splitlines())


@pytest.mark.parametrize("turns", [1, 2, 200])
def test_counts_between_start_and_stop_by_range(turns, plugin, tmp_path):
    binary, at = program(tmp_path, turns)
    counts = count(plugin, binary, tmp_path, f"start={at['counted']:#x}",
                   f"stop={at['done']:#x}", f"range={at['loop']:#x}-{at['loop_end']:#x}:3")
    assert counts["started"] == "1" and counts["stopped"] == "1"
    # Blocks: [mov, subs, bne] once, [subs, bne] turns - 1 times (in range
    # 3), [b done] once; the stop block does not count.
    assert int(counts["class 0"]) == 3 + 1
    assert int(counts.get("class 3", 0)) == 2 * (turns - 1)
    assert int(counts["total"]) == 2 * turns + 2


def test_without_a_stop_counts_to_the_end(plugin, tmp_path):
    binary, at = program(tmp_path, 5)
    counts = count(plugin, binary, tmp_path, f"start={at['counted']:#x}")
    assert counts["stopped"] == "0"
    # From `counted` on: 2 * 5 + 2, then adr, mov, svc of the exit (the run
    # ends inside that block).
    assert int(counts["total"]) == 2 * 5 + 2 + 3


def test_a_start_never_reached_counts_nothing(plugin, tmp_path):
    binary, at = program(tmp_path, 5)
    counts = count(plugin, binary, tmp_path, "start=0x7ffffff0", f"stop={at['done']:#x}")
    assert counts == {"class 0": "0", "total": "0", "started": "0", "stopped": "0"}
