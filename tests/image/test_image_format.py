"""The built image against its format: fixed header values, what PE tools make of
it, and that the layout checker notices each kind of damage."""
import os
import struct
import subprocess

import pefile
import pytest

import layout_check
from conftest import ROOT, image_build_dir, run_mkimage


def words(data, off, n):
    return list(struct.unpack_from(f"<{n}I", data, off))


@pytest.mark.parametrize("which", ["small_image", "benchmark_sized_image"])
def test_layout_rules_hold(request, which):
    image, kernel = request.getfixturevalue(which)
    problems = layout_check.check(str(image) + ".elf", str(image), kernel_length=os.path.getsize(kernel))
    assert problems == []


def test_fixed_header_values(small_image):
    image, kernel = small_image
    d = image.read_bytes()
    assert words(d, 0, 8) == [0xE2255A4D] * 2 + [0xE1A00000] * 6
    assert words(d, 0x20, 6) == [0xEA0003F6, 0x016F2818, 0, len(d), 0x04030201, 0x45454545]
    assert words(d, 0x3C, 1) == [0x40]
    info = words(d, 0x38, 1)[0]
    assert words(d, info, 7)[:2] == [6, 0x4D525156] and words(d, info, 7)[3:] == [0x38F50, 0x8000, 0x10000, 0]
    # the size word sits behind the stream at an odd offset and is read a byte at a time
    pos = words(d, info, 7)[2]
    assert int.from_bytes(d[pos:pos + 4], "little") == os.path.getsize(kernel)


def test_pe_view(small_image):
    image, _ = small_image
    pe = pefile.PE(str(image))
    assert pe.get_warnings() == []
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    assert (fh.Machine, fh.NumberOfSections, fh.Characteristics, fh.SizeOfOptionalHeader) == (0x1C2, 2, 0x306, 0x90)
    assert (oh.Magic, oh.ImageBase, oh.SectionAlignment, oh.FileAlignment, oh.Subsystem) == (0x10B, 0, 0x1000, 0x200, 10)
    assert (oh.SizeOfHeaders, oh.BaseOfCode, oh.NumberOfRvaAndSizes) == (0x1000, 0x1000, 6)
    assert all(d.VirtualAddress == 0 and d.Size == 0 for d in oh.DATA_DIRECTORY)
    text, data = pe.sections
    assert text.Name.rstrip(b"\0") == b".text" and text.Characteristics == 0x60000020
    assert data.Name.rstrip(b"\0") == b".data" and data.Characteristics == 0xC0000040
    assert text.VirtualAddress + text.Misc_VirtualSize == data.VirtualAddress
    # .data's virtual size reaches past the boot stack and heap that follow the file
    elf_syms = layout_check.Image(str(image), str(image) + ".elf").symbols
    # Firmware calls the stub's main sequence, which begins the stub's code.
    assert oh.AddressOfEntryPoint == elf_syms["stub_image_entry"] == elf_syms["stub_code_start"]
    assert text.VirtualAddress < oh.AddressOfEntryPoint < text.VirtualAddress + text.Misc_VirtualSize
    assert data.VirtualAddress + data.Misc_VirtualSize >= elf_syms["boot_heap_end"]
    assert oh.SizeOfImage % 0x1000 == 0 and oh.SizeOfImage >= elf_syms["boot_heap_end"]


def test_signed_image_verifies(small_image, tmp_path):
    image, _ = small_image
    key, cert = tmp_path / "db.key", tmp_path / "db.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=throwaway test key", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    signed = tmp_path / "signed.img"
    r = subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, image],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    r = subprocess.run(["sbverify", "--cert", cert, signed], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    # Signing adds the certificate table and changes nothing the firmware
    # starts the image by.
    before, after = pefile.PE(str(image)), pefile.PE(str(signed))
    assert after.OPTIONAL_HEADER.AddressOfEntryPoint == before.OPTIONAL_HEADER.AddressOfEntryPoint != 0
    assert after.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size > 0
    assert [x.get_data() for x in after.sections] == [x.get_data() for x in before.sections]
    other_key, other_cert = tmp_path / "o.key", tmp_path / "o.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=another key", "-keyout", other_key, "-out", other_cert],
                   check=True, capture_output=True)
    r = subprocess.run(["sbverify", "--cert", other_cert, signed], capture_output=True, text=True)
    assert r.returncode != 0


def patch_word(d, off, value):
    d[off:off + 4] = struct.pack("<I", value)


def sym(image, name):
    return layout_check.Image(str(image), str(image) + ".elf").symbols[name]


# (what is damaged, how, a phrase the checker must report)
DAMAGE = [
    ("second MZ word", lambda d, s: patch_word(d, 4, 0xE1A00000), "header word 1"),
    ("entry branch", lambda d, s: patch_word(d, 0x20, 0xEA0003F7), "header word 8"),
    ("image magic", lambda d, s: patch_word(d, 0x24, 0x016F2819), "header word 9"),
    ("end address", lambda d, s: patch_word(d, 0x2C, len(d) - 4), "end_address"),
    ("endian word", lambda d, s: patch_word(d, 0x30, 0x01020304), "endian_word"),
    ("PE machine", lambda d, s: d.__setitem__(slice(0x44, 0x46), b"\xc0\x01"), "Machine"),
    ("relocations stripped", lambda d, s: d.__setitem__(slice(0x56, 0x58), b"\x07\x03"), "Characteristics"),
    ("SizeOfImage", lambda d, s: patch_word(d, 0x90, 0x1000), "SizeOfImage"),
    ("text flags", lambda d, s: patch_word(d, 0xE8 + 36, 0xE0000020), "characteristics"),
    ("header padding", lambda d, s: d.__setitem__(0x800, 1), "0x140-0x1000"),
    ("loader record tag", lambda d, s: patch_word(d, s("loader_info_table") + 4, 0x4D525157), "LoaderInfoTable word 1"),
    ("size word", lambda d, s: d.__setitem__(s("unpacked_size_word"), d[s("unpacked_size_word")] ^ 1), "unpacked_size_word"),
    ("slot 6", lambda d, s: patch_word(d, s("offset_table_start") + 24, 0x1000), "slot 6"),
    ("slot order", lambda d, s: d.__setitem__(slice(s("offset_table_start"), s("offset_table_start") + 8),
                                              d[s("offset_table_start") + 4:s("offset_table_start") + 8]
                                              + d[s("offset_table_start"):s("offset_table_start") + 4]), "slot 0"),
    ("stream magic", lambda d, s: d.__setitem__(s("payload_start"), 0), ".xz stream"),
    ("tail of .text", lambda d, s: d.__setitem__(s("payload_end") + 1, 0xFF), "behind the size word"),
]


@pytest.mark.parametrize("what,damage,phrase", DAMAGE, ids=[c[0] for c in DAMAGE])
def test_checker_reports_damage(small_image, tmp_path, what, damage, phrase):
    image, kernel = small_image
    d = bytearray(image.read_bytes())
    damage(d, lambda name: sym(image, name))
    bad = tmp_path / "bad.img"
    bad.write_bytes(bytes(d))
    problems = layout_check.check(str(image) + ".elf", str(bad), kernel_length=os.path.getsize(kernel))
    assert any(phrase in p for p in problems), problems


STRAY_OBJECTS = [
    # a link-time address stored outside the offset table
    ("absolute pointer", "extern \"C\" { int stray_target; int* stray_pointer = &stray_target;"
     " int* stray_use() { return stray_pointer; } }", ["absolute address of stray_target"]),
    # libfdt's message table is all absolute pointers, and must stay out
    ("fdt_strerror", "extern \"C\" const char* fdt_strerror(int);"
     " extern \"C\" const char* stray_use() { return fdt_strerror(-1); }",
     ["fdt_strerror.o was linked", "absolute address of"]),
]


@pytest.mark.parametrize("what,source,phrases", STRAY_OBJECTS, ids=[c[0] for c in STRAY_OBJECTS])
def test_checker_rejects_position_dependence(tmp_path, small_image, what, source, phrases):
    """An object that brings a link-time address into the image makes the
    build fail, so position dependence cannot creep in."""
    src = tmp_path / "stray.cpp"
    src.write_text(source + "\n")
    obj = tmp_path / "stray.o"
    subprocess.run(["arm-none-eabi-g++", "-c", "-O2", "-marm", "-fpic", "-ffreestanding",
                    "-ffunction-sections", "-fdata-sections", "-o", obj, src], check=True)
    # keep the object alive through --gc-sections: place its code in a kept section
    subprocess.run(["arm-none-eabi-objcopy", "--rename-section", ".text.stray_use=.text.boot_failure", obj], check=True)
    build = tmp_path / "build"
    build.mkdir()
    objects = (os.path.join(image_build_dir(), "image-objects.txt"))
    with open(objects) as f:
        listing = f.read()
    (build / "image-objects.txt").write_text(listing + f"{obj}\n")
    _, kernel = small_image
    r = run_mkimage(kernel, tmp_path / "stray.img", build=str(build))
    assert r.returncode != 0
    for phrase in phrases:
        assert phrase in r.stderr
    assert not (tmp_path / "stray.img").exists()


@pytest.mark.parametrize("kernel_kind", ["missing", "empty"])
def test_builder_refuses_unusable_kernel(tmp_path, kernel_kind):
    kernel = tmp_path / "kernel.bin"
    if kernel_kind == "empty":
        kernel.write_bytes(b"")
    out = tmp_path / "out.img"
    r = run_mkimage(kernel, out)
    assert r.returncode == 1
    assert f"kernel file '{kernel}' " in r.stderr and ("does not exist" in r.stderr or "is empty" in r.stderr)
    assert not out.exists() and not (tmp_path / "out.img.elf").exists()


def test_make_image_entry_point(tmp_path):
    kernel = tmp_path / "k.bin"
    kernel.write_bytes(os.urandom(4096))
    out = tmp_path / "m.img"
    r = subprocess.run(["make", "-s", "-C", ROOT, "image", f"KERNEL={kernel}", f"OUT={out}"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["make", "-s", "-C", ROOT, "inspect", f"IMAGE={out}"], capture_output=True, text=True)
    assert r.returncode == 0 and "every rule holds" in r.stdout
    assert "4096 bytes" in r.stdout  # the unpacked size read back from the size word
    entry = layout_check.Image(str(out), str(out) + ".elf").symbols["stub_image_entry"]
    assert f"AddressOfEntryPoint          {entry:#x}" in r.stdout
