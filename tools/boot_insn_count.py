#!/usr/bin/python3
"""Count the guest instructions of one boot, from the image's first
instruction to the kernel's first, split into the XZ decoder, the string
routines, the boot entry (self-copy, fix-up, zero-data clear), the cache
routines (section table, cleans) and the rest of the boot core (RAM-start
selection with libfdt, decompression driver, hand-off).

    boot_insn_count.py --image IMAGE [--plugin build/host/bin/insn_count_plugin.so]

IMAGE is a built boot image with IMAGE.elf next to it (tools/mkimage.py
writes both); its kernel must end the run through semihosting, as the probe
kernel does. The image boots on QEMU's virt machine with a cortex-a15
through QEMU's own loader (image at RAM + 0x10000, kernel at RAM + 0x8000);
code is attributed by address where it runs: where the image was loaded
until the self-copy's jump, inside the copy after it. Counts are by translation block (see tools/insn_count).

Needs the host build's plugin: cmake --build --preset host --target insn_count_plugin
"""
import argparse
import os
import subprocess
import sys
import tempfile

from elftools.elf.elffile import ELFFile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RAM_BASE = 0x40000000
LOAD_ADDRESS = RAM_BASE + 0x10000
KERNEL_ADDRESS = RAM_BASE + 0x8000
COPY_MARGIN = 0x900
HEAP_AND_TABLE = 0x10000 + 0x4000
CLASSES = {1: "decoder (xz/)", 2: "string routines", 3: "boot entry", 4: "cache routines"}


def symbols(elf_path):
    with open(elf_path, "rb") as f:
        table = ELFFile(f).get_section_by_name(".symtab")
        return {s.name: s["st_value"] for s in table.iter_symbols() if s.name}


def unpacked_size(image_path, syms):
    with open(image_path, "rb") as f:
        f.seek(syms["unpacked_size_word"])  # linked at 0: address = file offset
        return int.from_bytes(f.read(4), "little")


def copy_displacement(syms, unpacked):
    """Where the boot entry's self-copy goes for this placement (0: none)."""
    stack_top = LOAD_ADDRESS + syms["boot_stack_top"]
    after = LOAD_ADDRESS + syms["after_relocation"]
    if KERNEL_ADDRESS >= stack_top + HEAP_AND_TABLE or KERNEL_ADDRESS + unpacked <= after:
        return 0
    destination = (KERNEL_ADDRESS + unpacked + COPY_MARGIN) & ~0xFF
    return destination - ((LOAD_ADDRESS + syms["overlap_check"]) & ~0x1F)


def range_arguments(spans, load, displacement, moved_at):
    """The plugin's range= and moved= arguments: each span where it runs.

    Before the self-copy the code runs where it was loaded, after it from
    the copy, `displacement` higher. The copy may land on code that ran
    before it (libfdt and select_ram_start sit above the decoder's moved
    place once the image outgrows the displacement), so each stage gets its
    own ranges, switched by the block at `moved_at` (the copy's jump).
    Without a copy the ranges hold throughout."""
    if not displacement:
        return [f"range={load + lo:#x}-{load + hi:#x}:{klass}" for klass, (lo, hi) in spans.items()]
    arguments = [f"moved={load + moved_at:#x}"]
    for stage, moved in ((0, 0), (1, displacement)):
        arguments += [f"range={load + lo + moved:#x}-{load + hi + moved:#x}:{klass}@{stage}"
                      for klass, (lo, hi) in spans.items()]
    return arguments


def count(image, plugin, timeout):
    syms = symbols(image + ".elf")
    unpacked = unpacked_size(image, syms)
    displacement = copy_displacement(syms, unpacked)
    spans = {1: (syms["xz_code_start"], syms["xz_code_end"]),
             2: (syms["xz_code_end"], syms["prepare_hyp_mode"]),
             3: (syms["boot_entry"], syms["boot_cache_start"]),
             # with the set/way clean, in its section right behind them
             4: (syms["boot_cache_start"], syms["boot_cache_all_end"])}
    ranges = range_arguments(spans, LOAD_ADDRESS, displacement, syms["self_copy_jump"])
    with tempfile.TemporaryDirectory(prefix="insn-count-") as tmp:
        out = os.path.join(tmp, "counts.txt")
        plugin_arg = ",".join([plugin, f"start={LOAD_ADDRESS:#x}", f"stop={KERNEL_ADDRESS:#x}",
                               *ranges, f"out={out}"])
        cmd = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256",
               "-nographic", "-monitor", "none", "-nic", "none",
               "-semihosting-config", "enable=on,target=native",
               "-kernel", image, "-plugin", plugin_arg]
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)
        with open(out) as f:
            lines = dict(line.strip().split(": ", 1) for line in f if ": " in line)
    if lines.get("stopped") != "1":
        raise RuntimeError("the kernel's first instruction was never reached")
    result = {name: int(lines.get(f"class {k}", 0)) for k, name in CLASSES.items()}
    result["rest"] = int(lines["class 0"])
    result["total"] = int(lines["total"])
    return result, unpacked, displacement


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--plugin", default=os.path.join(ROOT, "build", "host", "bin",
                                                     "insn_count_plugin.so"))
    ap.add_argument("--timeout", type=float, default=600)
    args = ap.parse_args(argv)
    if not os.path.exists(args.plugin):
        print(f"boot_insn_count: {args.plugin} is missing: "
              "cmake --build --preset host --target insn_count_plugin", file=sys.stderr)
        return 1
    result, unpacked, displacement = count(os.path.abspath(args.image), args.plugin, args.timeout)
    print(f"image {args.image}: kernel {unpacked} bytes, "
          f"self-copy {'by %#x' % displacement if displacement else 'none'}")
    for name, n in result.items():
        print(f"  {name:24s} {n:>14,d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
