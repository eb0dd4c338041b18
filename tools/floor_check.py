#!/usr/bin/python3
"""Check that the legacy boot path of a linked image keeps to ARMv4.

    floor_check.py IMAGE.elf [--map IMAGE.map]

A boot loader enters the image at its first word on any core of the
processor table; everything that may run before the kernel then (boot core,
decoder, RAM-start selection, string and division helpers, libfdt) lies
between text_start and stub_code_start and must be ARMv4 code: no bx or blx
(ARMv4T, ARMv5), no clz, no ldrd or strd, nothing of the unconditional space.
Only the routines that run on newer cores alone, listed in NEWER_CORES with
the reason, may use more. With the link map, the check also proves that
everything behind stub_code_start is the UEFI stub's, so that nothing of the
legacy path escapes the disassembly.

mkimage.py runs check() on every image it links.
"""
import argparse
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile

OBJDUMP = "arm-none-eabi-objdump"
CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# The A32 instructions of ARMv4 by their UAL names as objdump prints them
# (lsl and the other shifts are mov, adr is add or sub, push and pop are stm
# and ldm). Halfword and signed-byte transfers are ARMv4's; long multiplies
# too (every ARMv4 core of the table has them).
ARMV4 = ("and eor sub rsb add adc sbc rsc tst teq cmp cmn orr mov bic mvn lsl lsr asr ror rrx "
         "mul mla umull umlal smull smlal ldr str ldrb strb ldrt strt ldrbt strbt ldrh strh ldrsb "
         "ldrsh ldm ldmia ldmib ldmda ldmdb ldmfd ldmfa ldmea ldmed stm stmia stmib stmda stmdb "
         "stmfd stmfa stmea stmed push pop swp swpb b bl mrs msr mcr mrc cdp ldc stc ldcl stcl svc "
         "adr nop").split()
_MNEMONIC = re.compile(rf"^({'|'.join(sorted(ARMV4, key=len, reverse=True))})s?({CONDITIONS})?$")
MOV_R0_R0 = 0xE1A00000          # the only nop of ARMv4
# mrs and msr reach the CPSR and SPSR only: the banked registers (ELR_hyp,
# SP_usr, ...) came with the virtualization extensions.
_STATUS_REGISTER = re.compile(r"\b(cpsr|spsr|apsr)", re.I)

# Routines that run only on cores newer than the floor, and why.
HYP_ONLY = "HYP mode only: cores with the virtualization extensions"
CPUID_ROW = "the processor table's CPUID-scheme row only (ARMv7, ARM1176)"
NEWER_CORES = {
    "enable_v7": CPUID_ROW,
    "disable_v7": CPUID_ROW,
    "clean_v7": CPUID_ROW,
    "clean_all_v7": "disable_v7 only, on the UEFI path",
    "prepare_hyp_mode": HYP_ONLY + ", past its mode test",
    "hvc_load_hvbar": HYP_ONLY,
    "hvc_branch_in_hyp": HYP_ONLY,
    "hvc_dispatch": HYP_ONLY,
    "hyp_retention_vectors": HYP_ONLY,
    "hyp_mmu_off_and_jump": HYP_ONLY,
    "uefi_boot_entry": "the UEFI path only (UEFI needs ARMv7)",
}
# Single instructions of the shared entry code behind a HYP-mode test.
HYP_STEPS = {
    "boot_entry": ("eret", "msr\tELR_hyp"),
    "after_relocation": ("hvc",),
}

_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{8}) \t(\S+)\s*(.*)$")
_LABEL = re.compile(r"^([0-9a-f]+) <(.+)>:$")
_SECTION_NAME = r"^ (\.text\S*|\.glue_7t?|\.vfp11_veneer|\.v4_bx)"
_PLACEMENT = r"\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)$"


def symbols(elf_path):
    with open(elf_path, "rb") as f:
        table = ELFFile(f).get_section_by_name(".symtab")
        return {s.name: s["st_value"] for s in table.iter_symbols() if s.name}


def beyond_the_floor(word, mnemonic, operands):
    """Why one instruction is not ARMv4, or None."""
    if word >> 28 == 0xF:
        return "unconditional space (ARMv5 and later)"
    m = _MNEMONIC.match(mnemonic)
    if not m:
        return "not an ARMv4 instruction"
    if m.group(1) == "nop" and word != MOV_R0_R0:
        return "hint nop (ARMv6K and later)"
    if m.group(1) in ("mrs", "msr") and not _STATUS_REGISTER.search(operands):
        return "banked register (virtualization extensions)"
    return None


def disassembly(elf_path, start, stop):
    """(function, offset, word, mnemonic, operands) for every instruction in
    [start, stop); literal pools (.word) are data, not instructions."""
    out = subprocess.run([OBJDUMP, "-d", f"--start-address={start:#x}", f"--stop-address={stop:#x}",
                          elf_path], capture_output=True, text=True, check=True).stdout
    function, base = "?", start
    for line in out.splitlines():
        label = _LABEL.match(line)
        if label:
            base, function = int(label.group(1), 16), label.group(2)
            continue
        m = _LINE.match(line)
        if m and not m.group(3).startswith("."):
            address = int(m.group(1), 16)
            yield function, address - base, int(m.group(2), 16), m.group(3), m.group(4)


def floor_problems(elf_path):
    syms = symbols(elf_path)
    problems = []
    for function, offset, word, mnemonic, operands in disassembly(
            elf_path, syms["text_start"], syms["stub_code_start"]):
        if function in NEWER_CORES:
            continue
        if any(f"{mnemonic}\t{operands}".startswith(step) for step in HYP_STEPS.get(function, ())):
            continue
        why = beyond_the_floor(word, mnemonic, operands)
        if why:
            problems.append(f"{function}+{offset:#x}: {mnemonic} {operands}".rstrip() + f": {why}")
    missing = sorted(name for name in [*NEWER_CORES, *HYP_STEPS] if name not in syms)
    if missing:
        problems.append("routines named by the floor check are gone: " + ", ".join(missing))
    return problems


def input_sections(lines):
    """(name, address, size, source) of the code input sections in a link
    map; a long section name stands on a line of its own."""
    name = None
    for line in lines:
        m = re.match(_SECTION_NAME + _PLACEMENT, line)
        if m:
            yield m.groups()
        elif name and (m := re.match(_PLACEMENT, line)):
            yield (name, *m.groups())
        n = re.match(_SECTION_NAME + r"$", line)
        name = n.group(1) if n else None


def stub_region_problems(elf_path, link_map):
    """Every input section behind stub_code_start is the UEFI stub's."""
    syms = symbols(elf_path)
    with open(link_map) as f:
        lines = f.read().splitlines()
    problems = []
    for name, address, size, source in input_sections(lines):
        address, size = int(address, 16), int(size, 16)
        if size and syms["stub_code_start"] <= address < syms["code_end"] and \
                "libtavik_uefi.a(" not in source:
            problems.append(f"{name} of {source.split('/')[-1]} lies behind stub_code_start, "
                            "outside the floor check")
    return problems


def check(elf_path, link_map=None):
    problems = floor_problems(elf_path)
    if link_map:
        problems += stub_region_problems(elf_path, link_map)
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf", help="the image's ELF file (IMAGE.elf)")
    ap.add_argument("--map", help="the image's link map (IMAGE.map)")
    args = ap.parse_args(argv)
    problems = check(args.elf, args.map)
    for p in problems:
        print(f"floor_check: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
