"""What the boot-core scenarios add to qemu_rig: booting an image at an
address of the test's choice with a tree of its choice, reading the image's
symbols, and telling from QEMU's translation log which code ran.

    boot_placed(image, "virt", image_address=0x40100000, tree=dtb_path)
        QEMU's generic loader puts the image, the tree (at TREE_OFFSET into
        RAM) and a four-word loader stub in RAM; the stub enters the image's
        first word with r0 = 0, r1 = machine_number and r2 = the tree's
        address (or `r2` when given: 0 for no boot data), in the mode the
        core resets into (SVC, or HYP with virtualization=on).
    symbols(elf)                    {name: (value, size)} of IMAGE.elf
    translated(log)                 the guest addresses QEMU translated
                                    (-d in_asm), i.e. the code that ran
    SelfCopy.expected(...)          where the boot entry's self-copy lands
"""
from __future__ import annotations

import dataclasses
import struct
from pathlib import Path

from elftools.elf.elffile import ELFFile

import qemu_rig

STUB_OFFSET = 0x0e000000     # into RAM: the stub that plays the boot loader
TREE_OFFSET = 0x0f000000     # into RAM: the tree, far above anything placed
KERNEL_OFFSET = 0x8000
COPY_MARGIN = 0x900
HEAP_AND_TABLE = 0x10000 + 0x4000

# ldr r1, [pc, #8]; ldr r2, [pc, #8]; ldr pc, [pc, #8]; nop; then the words
STUB_CODE = (0xe59f1008, 0xe59f2008, 0xe59ff008, 0xe1a00000)


def loader_stub(machine_number: int, boot_data: int, entry: int) -> bytes:
    return struct.pack("<7I", *STUB_CODE, machine_number, boot_data, entry)


def boot_placed(image, machine, image_address: int, tree=None, r2=None, machine_number=0,
                extra_args=(), timeout=30, workdir: Path | None = None) -> qemu_rig.Report:
    m = machine if isinstance(machine, qemu_rig.Machine) else qemu_rig.MACHINES[machine]
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    tree_address = m.ram_base + TREE_OFFSET
    boot_data = r2 if r2 is not None else (tree_address if tree is not None else 0)
    stub = workdir / "loader-stub.bin"
    stub.write_bytes(loader_stub(machine_number, boot_data, image_address))
    stub_address = m.ram_base + STUB_OFFSET
    args = [*qemu_rig.machine_args(m), *qemu_rig.COMMON_ARGS,
            "-device", f"loader,file={image},addr={image_address:#x},force-raw=on",
            "-device", f"loader,file={stub},addr={stub_address:#x},force-raw=on",
            "-device", f"loader,addr={stub_address:#x},cpu-num=0"]
    if tree is not None:
        args += ["-device", f"loader,file={tree},addr={tree_address:#x},force-raw=on"]
    args += list(extra_args)
    status, output, timed_out = qemu_rig.run_qemu(args, timeout, cwd=workdir)
    facts, failures = qemu_rig.parse_report(output)
    return qemu_rig.Report(facts, failures, status, timed_out, output, [qemu_rig.QEMU, *args])


def symbols(elf: Path) -> dict:
    with open(elf, "rb") as f:
        table = ELFFile(f).get_section_by_name(".symtab")
        return {s.name: (s["st_value"], s["st_size"]) for s in table.iter_symbols() if s.name}


def translation_log_args(log: Path) -> list:
    return ["-d", "in_asm", "-D", str(log)]


def translated(log: Path) -> set:
    """Every guest address that QEMU's in_asm log shows an instruction at."""
    seen = set()
    for line in Path(log).read_text(errors="replace").splitlines():
        if line.startswith("0x") and ":" in line:
            try:
                seen.add(int(line.split(":", 1)[0], 16))
            except ValueError:
                pass
    return seen


@dataclasses.dataclass(frozen=True)
class SelfCopy:
    source: int
    destination: int

    @property
    def displacement(self) -> int:
        return self.destination - self.source

    @staticmethod
    def expected(syms: dict, image_address: int, kernel_address: int, unpacked: int) -> "SelfCopy":
        """The copy the boot entry makes, or None when nothing overlaps."""
        stack_top = image_address + syms["boot_stack_top"][0]
        after = image_address + syms["after_relocation"][0]
        if kernel_address >= stack_top + HEAP_AND_TABLE or kernel_address + unpacked <= after:
            return None
        destination = (kernel_address + unpacked + COPY_MARGIN) & ~0xff
        source = (image_address + syms["overlap_check"][0]) & ~0x1f
        return SelfCopy(source, destination)
