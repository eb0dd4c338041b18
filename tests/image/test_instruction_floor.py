"""The legacy path's instruction floor, proved over the disassembly of the
linked image: it holds on the built image, and it fails on an instruction
above ARMv4 planted anywhere on the path (boot core, decoder, RAM-start
selection, string helpers, libfdt), naming the routine, while the routines
that only newer cores run may keep theirs. With the link map it also fails
when code of the legacy path lands behind stub_code_start, where the
disassembly does not look."""
import os
import shutil
import struct
import subprocess

import pytest
from elftools.elf.elffile import ELFFile

import floor_check
from conftest import ROOT, image_build_dir


def elf_of(image):
    return str(image) + ".elf"


def plant(elf, tmp_path, routine, offset, word):
    """A copy of the image's ELF with one instruction word replaced."""
    planted = tmp_path / "planted.elf"
    shutil.copyfile(elf, planted)
    address = floor_check.symbols(elf)[routine] + offset
    with open(planted, "r+b") as f:
        text = ELFFile(f).get_section_by_name(".text")
        f.seek(text["sh_offset"] + address - text["sh_addr"])
        f.write(struct.pack("<I", word))
    return planted


def test_the_built_image_keeps_the_floor(small_image):
    image, _ = small_image
    assert floor_check.check(elf_of(image), str(image) + ".map") == []


def test_the_check_reads_the_whole_legacy_path(small_image):
    image, _ = small_image
    syms = floor_check.symbols(elf_of(image))
    seen = {f for f, *_ in floor_check.disassembly(elf_of(image), syms["text_start"],
                                                  syms["stub_code_start"])}
    # One routine of each part that runs before the kernel.
    for routine in ("boot_entry", "cpu_cache_dispatch", "clean_v4", "xz_decompress_buffer", "memmove",
                    "fdt_check_header", "fdt_next_tag", "select_ram_start", "__aeabi_uidiv",
                    "bind_fdt_stack_guard", "__stack_chk_fail"):
        assert routine in seen


PLANTS = [
    # routine, offset, word, what the check says
    ("select_ram_start", 8, 0xE16F0F10, "clz r0, r0"),
    ("fdt_check_header", 4, 0xE12FFF1E, "bx lr"),
    ("memmove", 4, 0xE12FFF33, "blx r3"),
    ("xz_decompress_buffer", 4, 0xE1CD20F0, "strd r2, [sp]"),
    ("fdt_next_tag", 4, 0xE1C020D0, "ldrd r2, [r0]"),
    ("clean_v4", 4, 0xF5D0F000, "pld [r0]"),
    ("bind_fdt_stack_guard", 0, 0xE320F000, "nop {0}"),
    ("cpu_cache_dispatch", 0, 0xE12EF301, "msr ELR_hyp, r1"),
    ("build_section_table", 0, 0xE6FF0F32, "rev r0, r2"),
    ("caches_enable", 0, 0xE7E40050, "ubfx r0, r0, #0, #5"),
]


@pytest.mark.parametrize("routine,offset,word,shown", PLANTS, ids=[p[3] for p in PLANTS])
def test_a_planted_instruction_fails_the_floor(small_image, tmp_path, routine, offset, word, shown):
    image, _ = small_image
    problems = floor_check.check(str(plant(elf_of(image), tmp_path, routine, offset, word)))
    assert len(problems) == 1, problems
    assert problems[0].startswith(f"{routine}+{offset:#x}: ")


def test_routines_of_newer_cores_keep_their_instructions(small_image, tmp_path):
    image, _ = small_image
    planted = plant(elf_of(image), tmp_path, "clean_v7", 4, 0xE16F0F10)  # clz
    assert floor_check.check(str(planted)) == []


def test_legacy_code_behind_the_stub_fails(small_image, tmp_path):
    # As if the RAM-start selection had fallen into the linker script's
    # catch-all behind the stub.
    image, _ = small_image
    text = open(str(image) + ".map").read()
    stub_object = "libtavik_uefi.a(secure_boot.cpp.obj)"
    assert stub_object in text
    moved = tmp_path / "moved.map"
    moved.write_text(text.replace(stub_object, "libtavik_ram_start.a(select_ram_start.cpp.obj)"))
    problems = floor_check.check(elf_of(image), str(moved))
    assert problems and all("libtavik_ram_start.a" in p for p in problems), problems


def test_the_builder_refuses_libfdt_below_the_floor(small_image, tmp_path):
    # Debian's armel libfdt, which the image linked before, is ARMv5TE code.
    _, kernel = small_image
    reference = os.path.join(ROOT, "build", "deps", "libfdt-armel", "usr", "lib", "arm-linux-gnueabi",
                             "libfdt.a")
    deps = tmp_path / "deps" / "libfdt-armv4" / "lib"
    deps.mkdir(parents=True)
    shutil.copyfile(reference, deps / "libfdt.a")
    out = tmp_path / "below.img"
    r = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "mkimage.py"), "--build",
                        image_build_dir(), "--kernel", str(kernel), "--out", str(out)],
                       capture_output=True, text=True,
                       env={**os.environ, "TAVIK_DEPS_DIR": str(tmp_path / "deps")})
    assert r.returncode == 1
    assert "fdt_check_header+" in r.stderr and ": bx lr: " in r.stderr
    assert not out.exists()
