"""What the boot-core scenarios add to qemu_rig: booting an image at an
address of the test's choice with a tree of its choice, reading the image's
symbols, and telling from QEMU's translation log which code ran.

    boot_placed(image, "virt", image_address=0x40100000, tree=dtb_path)
        QEMU's generic loader puts the image, the tree (16 MiB below the end
        of RAM) and a small loader stub (32 MiB below it) in RAM, and a
        pattern in the RAM right behind the image; the stub enters the image's
        first word with r0 = 0, r1 = machine_number and r2 = the tree's
        address (or `r2` when given: 0 for no boot data), in the mode the
        core resets into (SVC, or HYP with virtualization=on). With
        entry_offset and r0 it enters elsewhere with other registers, as
        the UEFI stub enters uefi_boot_entry. stub_maker(r0, r1, r2, entry)
        gives other stub bytes (for example one that turns an MMU on first,
        as firmware leaves it).
    symbols(elf)                    {name: (value, size)} of IMAGE.elf
    translated(log)                 the guest addresses QEMU translated
                                    (-d in_asm), i.e. the code that ran
    translated_blocks(log)          the blocks' first addresses, in the
                                    order QEMU met them (a block is met
                                    again once its code has been rewritten)
    SelfCopy.expected(...)          where the boot entry's self-copy lands
    with_memory(machine, mb)        the machine with another RAM size
    padded_kernel(probe, out, expectations, size, incompressible)
                                    the probe padded with real code to
                                    `size`, its tail incompressible where the
                                    image must be as large as a real kernel's
"""
from __future__ import annotations

import dataclasses
import random
import struct
from pathlib import Path

from elftools.elf.elffile import ELFFile

import probe_image
import qemu_rig

STUB_BELOW_RAM_END = 32 << 20   # the stub that plays the boot loader
TREE_BELOW_RAM_END = 16 << 20   # the tree, far above anything placed
KERNEL_OFFSET = 0x8000
COPY_MARGIN = 0x900
HEAP_AND_TABLE = 0x10000 + 0x4000

# ldr r0, [pc, #12]; ldr r1, [pc, #12]; ldr r2, [pc, #12]; ldr pc, [pc, #12];
# nop; then the four words they load
STUB_CODE = (0xe59f000c, 0xe59f100c, 0xe59f200c, 0xe59ff00c, 0xe1a00000)


def with_memory(machine, memory_mb: int) -> qemu_rig.Machine:
    m = qemu_rig.machine_of(machine)
    return dataclasses.replace(m, name=f"{m.name}-{memory_mb}M", memory_mb=memory_mb)


def padded_kernel(probe_base: Path, out: Path, expectations, size: int, incompressible: int) -> Path:
    """The probe padded to `size` bytes of real code, the last `incompressible`
    of them replaced by random bytes (all inside the probe's checksum)."""
    probe = probe_image.ProbeImage.load(probe_base)
    probe.set_expectations(expectations)
    probe.pad_to(size)
    if incompressible:
        tail = random.Random(size).randbytes(incompressible)
        probe.padding = probe.padding[:len(probe.padding) - incompressible] + tail
    return probe.save(out)


def loader_stub(r0: int, r1: int, r2: int, entry: int) -> bytes:
    return struct.pack("<9I", *STUB_CODE, r0, r1, r2, entry)


def ram_end(machine) -> int:
    m = qemu_rig.machine_of(machine)
    return m.ram_base + (m.memory_mb << 20)


def tree_address(machine) -> int:
    return ram_end(machine) - TREE_BELOW_RAM_END


def stub_address(machine) -> int:
    return ram_end(machine) - STUB_BELOW_RAM_END


def boot_placed(image, machine, image_address: int, tree=None, r2=None, machine_number=0,
                r0=0, entry_offset=0, extra_args=(), timeout=30,
                workdir: Path | None = None, stub_maker=loader_stub) -> qemu_rig.Report:
    m = qemu_rig.machine_of(machine)
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    boot_data = r2 if r2 is not None else (tree_address(m) if tree is not None else 0)
    stub = workdir / "loader-stub.bin"
    stub.write_bytes(stub_maker(r0, machine_number, boot_data, image_address + entry_offset))
    stub_at = stub_address(m)
    args = [*qemu_rig.machine_args(m), *qemu_rig.COMMON_ARGS,
            "-device", f"loader,file={image},addr={image_address:#x},force-raw=on",
            "-device", f"loader,file={stub},addr={stub_at:#x},force-raw=on",
            "-device", f"loader,addr={stub_at:#x},cpu-num=0"]
    if tree is not None:
        args += ["-device", f"loader,file={tree},addr={tree_address(m):#x},force-raw=on"]
    args += qemu_rig.dirty_ram_args(image, image_address, workdir)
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


def translated_blocks(log: Path) -> list:
    starts = []
    lines = Path(log).read_text(errors="replace").splitlines()
    for line, following in zip(lines, lines[1:]):
        if line.startswith("IN:") and following.startswith("0x"):
            starts.append(int(following.split(":", 1)[0], 16))
    return starts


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
