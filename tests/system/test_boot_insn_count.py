"""The instruction counter behind the boot's measured figure
(tools/insn_count, driven by tools/boot_insn_count.py), on guest programs
whose count is known: a loop of N turns between the start and the stop
address, the loop itself in a range of its own; and a program that copies
itself up over code it already ran, as the boot's self-copy does."""
import importlib.util
import subprocess
from pathlib import Path

import pytest

import qemu_rig

ROOT = Path(__file__).resolve().parent.parent.parent
PLUGIN_SOURCE = ROOT / "tools" / "insn_count" / "insn_count_plugin.c"

# Loaded at 0x40010000 by QEMU's loader. Between `counted` (start) and `done`
# (stop) it runs: mov; N times (subs; bne), the first pair in the first
# block; b done. Then it ends the run through semihosting.
# The frame of both programs: counting starts at `counted`, stops at `done`,
# which ends the run through semihosting.
ENTRY = """
	.arm
	.global _start
_start:
	b	counted
	.balign	64
counted:
"""
EXIT = """
	.balign	64
done:
	adr	r1, exit_block
	mov	r0, #0x20
	svc	0x123456
	b	.
exit_block:
	.word	0x20026, 0
"""
PROGRAM = ENTRY + """
	mov	r0, #TURNS
loop:
	subs	r0, r0, #1
	bne	loop
loop_end:
	b	done
""" + EXIT
LOAD = 0x40010000


@pytest.fixture(scope="module")
def plugin(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("insn-count") / "insn_count_plugin.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-fvisibility=hidden", "-o", str(out), str(PLUGIN_SOURCE)], check=True)
    return out


def program(tmp_path: Path, turns: int, text: str = PROGRAM, **defines) -> tuple:
    source = tmp_path / "loop.S"
    source.write_text(text)
    obj, elf, binary = tmp_path / "loop.o", tmp_path / "loop.elf", tmp_path / "loop.bin"
    flags = [f"-D{name}={value}" for name, value in {"TURNS": turns, **defines}.items()]
    subprocess.run(["arm-none-eabi-gcc", "-c", *flags, "-x", "assembler-with-cpp",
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


# Runs `upper` and `lower` where loaded, copies [copy_start, copy_end) up by
# MOVE (less than its length: the copy lands on `upper`, at lower + MOVE),
# jumps into the copy at `resume`, runs the moved `lower` there and comes
# back to `done`. Blocks from `counted` to `done`: [bl upper] 1, upper 2,
# [bl lower] 1, lower 3, the copy's first block 7 and 4 for each further
# word, [adr; add pc] 2 (the jump), then from the copy: [bl lower] 1, lower 3,
# [adr; sub pc] 2.
MOVING_PROGRAM = ENTRY + """
	bl	upper
	bl	lower
	adr	r0, copy_start
	adr	r1, copy_end
	add	r2, r1, #MOVE
copy:
	ldr	r3, [r1, #-4]!
	str	r3, [r2, #-4]!
	cmp	r1, r0
	bhi	copy
jump:
	adr	r0, resume
	add	pc, r0, #MOVE
""" + EXIT + """
	.balign	64
copy_start:
resume:
	bl	lower
	adr	r0, done
	sub	pc, r0, #MOVE
	.balign	64
lower:
	mov	r3, #1
	add	r3, r3, #2
	bx	lr
lower_end:
	.org	lower + MOVE
upper:
	mov	r3, #5
	bx	lr
	.balign	64
copy_end:
"""
MOVE = 0x100


def boot_insn_count():
    found = importlib.util.spec_from_file_location("boot_insn_count",
                                                   ROOT / "tools" / "boot_insn_count.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_a_self_copy_over_code_that_ran_splits_by_where_each_piece_runs(plugin, tmp_path):
    binary, at = program(tmp_path, 0, MOVING_PROGRAM, MOVE=MOVE)
    assert at["upper"] == at["lower"] + MOVE and at["copy_end"] - at["copy_start"] > MOVE
    # The tool's arguments for the one span "lower" (class 1), linked at 0.
    linked = {name: value - LOAD for name, value in at.items()}
    arguments = boot_insn_count().range_arguments({1: (linked["lower"], linked["lower_end"])},
                                                  LOAD, MOVE, linked["jump"])
    counts = count(plugin, binary, tmp_path, f"start={at['counted']:#x}",
                   f"stop={at['done']:#x}", *arguments)
    assert counts["stopped"] == "1"
    words = (at["copy_end"] - at["copy_start"]) // 4
    # `lower` twice, once where loaded and once moved; `upper`, which ran
    # where the moved `lower` later runs, is not the decoder's.
    assert int(counts["class 1"]) == 2 * 3
    assert int(counts["class 0"]) == 1 + 2 + 1 + 7 + 4 * (words - 1) + 2 + 1 + 2

