#!/usr/bin/python3
"""Check a linked boot image against its format, or print its layout.

    layout_check.py --inspect IMAGE          print the layout (IMAGE.elf adds symbol names)
    layout_check.py --check IMAGE [--kernel-length N]

mkimage.py calls check() on every image it links, so a build whose layout
breaks a rule never leaves an image behind.
"""
import argparse
import os
import re
import struct
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

KERNEL_OFFSET = 0x8000
HEAP_SIZE = 0x10000
STACK_SIZE = 0x1000
DEFER_DISTANCE = 0x103FF8
XZ_MAGIC = b"\xfd7zXZ\x00"

HEADER_WORDS = [0xE2255A4D, 0xE2255A4D] + [0xE1A00000] * 6 + [0xEA0003F6, 0x016F2818, 0]
SLOT_TARGETS = ["payload_end", "heap_cursor", "payload_start", "heap_live", "crc32_lut",
                "heap_end", "halt_with_message", "unpack_target", "machine_id", "heap_start"]
ZERO_DATA = [("heap_end", 0), ("heap_start", 4), ("unpack_target", 8), ("machine_id", 12),
             ("crc32_lut", 16), ("heap_live", 0x410), ("heap_cursor", 0x414)]
ZERO_DATA_SIZE = 0x418


def guid_bytes(text):
    a, b, c, d, e = text.split("-")
    return (struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d) + bytes.fromhex(e))


# name, offset behind the offset table, stored bytes
STUB_GLOBALS = [
    ("runtime_va_start", 0x00, struct.pack("<Q", 0x20000000)),
    ("system_table", 0x08, bytes(4)),
    ("runtime_identity_map", 0x0C, bytes(1)),
    ("graphics_request", 0x10, bytes(20)),
    ("cpu_snapshot_table_guid", 0x24, guid_bytes("ef79e4aa-3c3d-4989-b902-07a943e550d2")),
    ("framebuffer_table_guid", 0x34, guid_bytes("e03fc20a-85dc-406e-b90e-4ab502371d95")),
    ("cpu_snapshot", 0x44, bytes(4)),
    ("log_threshold", 0x48, struct.pack("<I", 7)),
    ("kaslr_disabled", 0x4C, b"\x01"),
    ("sp_attribute_ignored", 0x4D, b"\x00"),
    ("initrd_disabled", 0x4E, b"\x00"),
    ("chunked_reads_disabled", 0x4F, b"\x00"),
    ("virtual_map_disabled", 0x50, b"\x00"),
    ("pci_quiesce_enabled", 0x51, b"\x00"),
]

# Code that must appear in this order in .text (each checked once it exists).
CODE_ORDER = ["boot_entry", "cpu_cache_dispatch", "handoff_vectors", "uefi_boot_entry",
              "halt_with_message", "run_decompression", "xz_decompress_buffer", "memcpy",
              "hyp_retention_vectors", "fdt_next_node", "select_ram_start", "__aeabi_uidiv",
              "stub_image_entry"]

ABSOLUTE_RELOCS = {2: "R_ARM_ABS32", 5: "R_ARM_ABS16", 6: "R_ARM_ABS12", 8: "R_ARM_ABS8",
                   38: "R_ARM_TARGET1", 43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS",
                   47: "R_ARM_THM_MOVW_ABS_NC", 48: "R_ARM_THM_MOVT_ABS", 55: "R_ARM_ABS32_NOI"}
GOT_RELOCS = {26: "R_ARM_GOT_BREL", 96: "R_ARM_GOT_PREL", 97: "R_ARM_GOT_BREL12"}


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


class Image:
    """The image file and, when given, its ELF with symbols and relocations."""

    def __init__(self, binary, elf=None):
        with open(binary, "rb") as f:
            self.data = f.read()
        self.elf_path = elf
        self.symbols = {}
        self.relocs = []        # (address, type, symbol name)
        if elf:
            with open(elf, "rb") as f:
                ef = ELFFile(f)
                for s in ef.get_section_by_name(".symtab").iter_symbols():
                    kind = s["st_info"]["type"]
                    # "$a"/"$d" mark code and data runs; they name nothing
                    if not s.name or s.name.startswith("$") or s["st_shndx"] == "SHN_UNDEF" or kind == "STT_FILE":
                        continue
                    value = s["st_value"]
                    if kind == "STT_FUNC":
                        value &= ~1  # the Thumb bit is not part of the address
                    self.symbols.setdefault(s.name, value)
                for sec in ef.iter_sections():
                    if isinstance(sec, RelocationSection) and sec.name not in (".rel.dyn",):
                        target = ef.get_section(sec["sh_info"])
                        if not (target["sh_flags"] & 0x2):  # SHF_ALLOC: debug info is not loaded
                            continue
                        stab = ef.get_section(sec["sh_link"])
                        for r in sec.iter_relocations():
                            name = stab.get_symbol(r["r_info_sym"]).name if r["r_info_sym"] else ""
                            self.relocs.append((r["r_offset"], r["r_info_type"], name))

    def sym(self, name):
        return self.symbols.get(name)

    def word(self, off):
        return u32(self.data, off)


def check_header(img, p):
    d = img.data
    if len(d) < 0x1000:
        p.append(f"file is {len(d)} bytes, shorter than its headers")
        return
    for i, want in enumerate(HEADER_WORDS):
        got = img.word(4 * i)
        if got != want:
            p.append(f"header word {i} is {got:#010x}, expected {want:#010x}")
    if img.word(0x2C) != len(d):
        p.append(f"end_address {img.word(0x2c):#x} differs from the file length {len(d):#x}")
    for off, want, what in ((0x30, 0x04030201, "endian_word"), (0x34, 0x45454545, "table_flag_word"),
                            (0x3C, 0x40, "e_lfanew")):
        if img.word(off) != want:
            p.append(f"{what} is {img.word(off):#x}, expected {want:#x}")
    if d[:2] != b"MZ":
        p.append("the file does not begin with the DOS magic")
    if img.sym("boot_entry") is not None and img.sym("boot_entry") != 0x1000:
        p.append(f"boot_entry is at {img.sym('boot_entry'):#x}, not at the branch target 0x1000")


def pe_fields(d):
    f = {}
    f["signature"] = d[0x40:0x44]
    names = [("Machine", 0x44, 2), ("NumberOfSections", 0x46, 2), ("TimeDateStamp", 0x48, 4),
             ("PointerToSymbolTable", 0x4C, 4), ("NumberOfSymbols", 0x50, 4),
             ("SizeOfOptionalHeader", 0x54, 2), ("Characteristics", 0x56, 2), ("Magic", 0x58, 2),
             ("MajorLinkerVersion", 0x5A, 1), ("MinorLinkerVersion", 0x5B, 1), ("SizeOfCode", 0x5C, 4),
             ("SizeOfInitializedData", 0x60, 4), ("SizeOfUninitializedData", 0x64, 4),
             ("AddressOfEntryPoint", 0x68, 4), ("BaseOfCode", 0x6C, 4), ("BaseOfData", 0x70, 4),
             ("ImageBase", 0x74, 4), ("SectionAlignment", 0x78, 4), ("FileAlignment", 0x7C, 4),
             ("MajorOperatingSystemVersion", 0x80, 2), ("MinorOperatingSystemVersion", 0x82, 2),
             ("MajorImageVersion", 0x84, 2), ("MinorImageVersion", 0x86, 2),
             ("MajorSubsystemVersion", 0x88, 2), ("MinorSubsystemVersion", 0x8A, 2),
             ("Win32VersionValue", 0x8C, 4), ("SizeOfImage", 0x90, 4), ("SizeOfHeaders", 0x94, 4),
             ("CheckSum", 0x98, 4), ("Subsystem", 0x9C, 2), ("DllCharacteristics", 0x9E, 2),
             ("SizeOfStackReserve", 0xA0, 4), ("SizeOfStackCommit", 0xA4, 4),
             ("SizeOfHeapReserve", 0xA8, 4), ("SizeOfHeapCommit", 0xAC, 4), ("LoaderFlags", 0xB0, 4),
             ("NumberOfRvaAndSizes", 0xB4, 4)]
    for name, off, width in names:
        f[name] = {1: d[off], 2: u16(d, off), 4: u32(d, off)}[width]
    f["directories"] = [struct.unpack_from("<II", d, 0xB8 + 8 * i) for i in range(6)]
    f["sections"] = []
    for i in range(2):
        base = 0xE8 + 40 * i
        name = d[base:base + 8]
        vsize, va, rawsize, rawptr, relptr, lnptr, nrel, nln, chars = struct.unpack_from("<IIIIIIHHI", d, base + 8)
        f["sections"].append(dict(name=name, vsize=vsize, va=va, rawsize=rawsize, rawptr=rawptr,
                                  relptr=relptr, lnptr=lnptr, nrel=nrel, nln=nln, chars=chars))
    return f


def check_pe(img, p):
    d = img.data
    f = pe_fields(d)
    fixed = {"Machine": 0x1C2, "NumberOfSections": 2, "TimeDateStamp": 0, "PointerToSymbolTable": 0,
             "NumberOfSymbols": 0, "SizeOfOptionalHeader": 0x90, "Characteristics": 0x0306,
             "Magic": 0x10B, "MajorLinkerVersion": 2, "MinorLinkerVersion": 20,
             "SizeOfUninitializedData": 0, "BaseOfCode": 0x1000, "ImageBase": 0,
             "SectionAlignment": 0x1000, "FileAlignment": 0x200, "MajorOperatingSystemVersion": 0,
             "MinorOperatingSystemVersion": 0, "MajorImageVersion": 1, "MinorImageVersion": 0,
             "MajorSubsystemVersion": 0, "MinorSubsystemVersion": 0, "Win32VersionValue": 0,
             "SizeOfHeaders": 0x1000, "CheckSum": 0, "Subsystem": 10, "DllCharacteristics": 0,
             "SizeOfStackReserve": 0, "SizeOfStackCommit": 0, "SizeOfHeapReserve": 0,
             "SizeOfHeapCommit": 0, "LoaderFlags": 0, "NumberOfRvaAndSizes": 6}
    if f["signature"] != b"PE\0\0":
        p.append("no PE signature at 0x40")
    for k, want in fixed.items():
        if f[k] != want:
            p.append(f"PE {k} is {f[k]:#x}, expected {want:#x}")
    if any(v != (0, 0) for v in f["directories"]):
        p.append("a PE data directory is not empty (no imports, relocations or certificates are expected)")
    text, data = f["sections"]
    if text["name"] != b".text\0\0\0" or data["name"] != b".data\0\0\0":
        p.append("section names are not .text and .data")
    if text["va"] != 0x1000 or text["rawptr"] != 0x1000 or text["rawsize"] != text["vsize"]:
        p.append(".text must start at 0x1000 in the file and in memory and store its whole size")
    if text["va"] + text["vsize"] != data["va"] or data["va"] % 0x1000:
        p.append(".data must begin at the 4 KiB boundary that ends .text")
    if data["rawptr"] != data["va"] or data["rawsize"] % 0x200:
        p.append(".data's file offset must equal its address and its stored size be a multiple of 0x200")
    if data["va"] + data["rawsize"] != len(d):
        p.append(f"file length {len(d):#x} differs from the end of .data's stored bytes")
    if text["chars"] != 0x60000020 or data["chars"] != 0xC0000040:
        p.append("section characteristics are not code/execute/read and data/read/write")
    for s in (text, data):
        if s["relptr"] or s["lnptr"] or s["nrel"] or s["nln"]:
            p.append(f"section {s['name'].rstrip(bytes(1)).decode()} carries relocations or line numbers")
    if f["SizeOfCode"] != text["vsize"]:
        p.append("SizeOfCode differs from .text's size")
    if f["SizeOfInitializedData"] != data["vsize"]:
        p.append("SizeOfInitializedData differs from .data's virtual size")
    if f["BaseOfData"] != data["va"]:
        p.append("BaseOfData differs from .data's address")
    if f["SizeOfImage"] != (data["va"] + data["vsize"] + 0xFFF) & ~0xFFF:
        p.append("SizeOfImage is not the end of .data's virtual size, rounded to the section alignment")
    if u32(d, 0x138) != 0xE320F000 or u32(d, 0x13C) != 0xE320F000:
        p.append("the two no-op words behind the section table are missing")
    if any(d[0x140:0x1000]):
        p.append("the header area 0x140-0x1000 is not zero")
    entry = img.sym("stub_image_entry")
    if entry is not None and f["AddressOfEntryPoint"] != entry:
        p.append(f"AddressOfEntryPoint {f['AddressOfEntryPoint']:#x} is not stub_image_entry {entry:#x}")
    if img.elf_path and entry is None and f["AddressOfEntryPoint"] != 0:
        p.append("AddressOfEntryPoint is set, but the image has no UEFI entry")
    heap_top = img.sym("boot_heap_end")
    if heap_top is not None and data["va"] + data["vsize"] < heap_top:
        p.append("SizeOfImage does not cover the whole boot heap")
    return f


def check_loader_info(img, p, kernel_length, stream_length):
    d = img.data
    off = img.word(0x38)
    if off + 28 > len(d):
        p.append(f"info_table_offset {off:#x} lies outside the file")
        return
    words = struct.unpack_from("<7I", d, off)
    want = (6, 0x4D525156, None, 0x38F50, KERNEL_OFFSET, HEAP_SIZE, 0)
    for i, (got, exp) in enumerate(zip(words, want)):
        if exp is not None and got != exp:
            p.append(f"LoaderInfoTable word {i} is {got:#x}, expected {exp:#x}")
    size_pos = words[2]
    if size_pos + 4 > len(d):
        p.append("size_word_position lies outside the file")
        return
    size = d[size_pos] | d[size_pos + 1] << 8 | d[size_pos + 2] << 16 | d[size_pos + 3] << 24
    if kernel_length is not None and size != kernel_length:
        p.append(f"unpacked_size_word holds {size}, the kernel file has {kernel_length} bytes")
    start, end = img.sym("payload_start"), img.sym("payload_end")
    if start is None:
        return
    if img.sym("unpacked_size_word") != size_pos:
        p.append("size_word_position does not name unpacked_size_word")
    if img.sym("loader_info_table") != off:
        p.append("info_table_offset does not name loader_info_table")
    if end - start != (size_pos - start) + 4 or end != size_pos + 4:
        p.append("payload_end must lie right behind the size word")
    if stream_length is not None and size_pos - start != stream_length:
        p.append(f"the payload holds {size_pos - start} bytes, the stream has {stream_length}")
    if d[start:start + 6] != XZ_MAGIC or d[size_pos - 2:size_pos] != b"YZ":
        p.append("the payload is not one .xz stream from header magic to footer magic")
    text_end = 0x1000 + u32(d, 0xE8 + 8)
    if any(d[end:text_end]):
        p.append("bytes behind the size word up to the end of .text are not zero")
    code_end = img.sym("code_end")
    if code_end is not None and off < code_end:
        p.append("LoaderInfoTable lies inside the code")


def check_data(img, p):
    d = img.data
    s = img.sym
    start, end = s("offset_table_start"), s("offset_table_end")
    if start is None:
        p.append("no offset table in the image")
        return
    if end - start != 40 or s("global_offset_table") != start:
        p.append("global_offset_table must be ten words at the start of .data")
    if start != u32(d, 0x110 + 12):
        p.append("the offset table does not begin .data")
    for i, name in enumerate(SLOT_TARGETS):
        want = s(name)
        got = img.word(start + 4 * i)
        if want is None:
            p.append(f"slot {i}: symbol {name} is missing")
        elif got != want:
            p.append(f"slot {i} holds {got:#x}, expected {name} at {want:#x}")
    zstart = s("zero_data_start")
    if zstart != len(d):
        p.append("the zero data does not begin at the end of the file")
    for name, off in ZERO_DATA:
        if s(name) != zstart + off:
            p.append(f"{name} lies at {s(name)}, expected zero data + {off:#x}")
    zend = s("zero_data_end")
    if zend - zstart < ZERO_DATA_SIZE:
        p.append("the zero data is shorter than its fixed part")
    if s("boot_stack_top") != zend + STACK_SIZE or s("boot_heap_end") != zend + STACK_SIZE + HEAP_SIZE:
        p.append("stack top and heap do not follow the zero data as fixed")
    if s("defer_limit") != zend + DEFER_DISTANCE:
        p.append("defer_limit is not the end of the zero data + 0x103ff8")
    if s("runtime_va_start") is not None:
        for name, off, stored in STUB_GLOBALS:
            addr = s(name)
            if addr != end + off:
                p.append(f"stub global {name} lies at {addr}, expected offset table end + {off:#x}")
            elif d[addr:addr + len(stored)] != stored:
                p.append(f"stub global {name} holds {d[addr:addr + len(stored)].hex()}, expected {stored.hex()}")
    got = [img.word(a) for a in range(s("got_start"), s("got_end"), 4)]
    guard = s("__stack_chk_guard")
    extra = [w for w in got if w != 0]
    if guard is not None and extra != [guard]:
        p.append(f"the linker's GOT must hold one slot, for __stack_chk_guard; it holds {[hex(w) for w in extra]}")
    if guard is None and extra:
        p.append("the linker's GOT holds slots, but no stack guard exists")


def check_boot_tables(img, p):
    s = img.sym
    table = s("head_layout_table")
    if table is None:
        return
    want = [table, s("zero_data_start"), s("zero_data_end"), s("offset_table_start"), s("offset_table_end")]
    got = [img.word(table + 4 * i) for i in range(5)]
    if got != want:
        p.append(f"HeadLayoutTable holds {[hex(w) for w in got]}, expected {[hex(w) for w in want]}")
    if not (s("boot_entry") <= table < s("boot_cache_start")):
        p.append("HeadLayoutTable is not inside the boot entry's code")
    rel = s("head_relative_table")
    if rel is None:
        p.append("HeadRelativeTable is missing")
        return
    words = [img.word(rel + 4 * i) for i in range(4)]
    if (rel + words[0]) & 0xFFFFFFFF != s("boot_stack_top"):
        p.append("stack_top_offset does not lead to the stack top")
    if (rel + words[1]) & 0xFFFFFFFF != s("image_data_end"):
        p.append("data_end_offset does not lead to the end of the initialised data")
    ref = s("defer_limit_reference")
    if ref is not None and (ref + words[2]) & 0xFFFFFFFF != s("defer_limit"):
        p.append("defer_limit_offset does not lead to defer_limit from its reference point")
    if (rel + 12 + words[3]) & 0xFFFFFFFF != s("unpacked_size_word"):
        p.append("size_word_offset does not lead to unpacked_size_word")
    word = s("uefi_stack_word")
    if word is not None and (word + img.word(word)) & 0xFFFFFFFF != s("boot_stack_top"):
        p.append("uefi_boot_entry's stack word does not lead to the stack top")


def check_code(img, p):
    s = img.sym
    for name in ("handoff_vectors", "hyp_retention_vectors"):
        if s(name) is not None and s(name) % 32:
            p.append(f"{name} at {s(name):#x} is not 32-byte aligned")
    present = [(n, s(n)) for n in CODE_ORDER if s(n) is not None]
    for (a, va), (b, vb) in zip(present, present[1:]):
        if va >= vb:
            p.append(f"code order: {a} ({va:#x}) must come before {b} ({vb:#x})")
    after = s("after_relocation")
    if after is not None and s("boot_cache_end") > after + 0x802:
        p.append(f"the cache routines end at {s('boot_cache_end'):#x}, past after_relocation + 0x802 ({after + 0x802:#x})")


def check_relocations(img, p):
    s = img.sym
    allowed = [(0, 0x1000, "headers")]
    for name, size in (("loader_info_table", 28), ("global_offset_table", 40), ("head_layout_table", 20)):
        if s(name) is not None:
            allowed.append((s(name), s(name) + size, name))

    def owner(addr):
        best = None
        for n, v in img.symbols.items():
            if v <= addr and (best is None or v > best[1]):
                best = (n, v)
        return f"{best[0]}+{addr - best[1]:#x}" if best else hex(addr)

    for addr, rtype, name in img.relocs:
        if rtype in ABSOLUTE_RELOCS and not any(lo <= addr < hi for lo, hi, _ in allowed):
            p.append(f"absolute address of {name or '?'} ({ABSOLUTE_RELOCS[rtype]}) stored at {addr:#x} in {owner(addr)}")
        if rtype in GOT_RELOCS and name != "__stack_chk_guard":
            p.append(f"GOT access to {name} at {addr:#x} in {owner(addr)}: only libfdt's stack guard may use the GOT")


def check_link_map(link_map, archives, objects, p):
    allowed = {os.path.realpath(o) for o in objects} | {os.path.realpath(a) for a in archives}
    with open(link_map) as f:
        text = f.read()
    for m in re.finditer(r"^LOAD (\S+)$", text, re.M):
        path = m.group(1)
        if os.path.realpath(path) not in allowed:
            p.append(f"the link loaded {path}, which is neither the project's nor libfdt")
    members = re.findall(r"^(\S+\.a)\((\S+)\)\n?\s", text.split("Discarded input sections")[0], re.M)
    for archive, member in members:
        if member == "fdt_strerror.o":
            p.append("fdt_strerror.o was linked: its table of absolute pointers must stay out")


def check(elf, binary, kernel_length=None, stream_length=None, link_map=None, archives=(), objects=()):
    """Returns the list of broken rules; empty when the image is sound."""
    img = Image(binary, elf)
    p = []
    check_header(img, p)
    if p:
        return p
    check_pe(img, p)
    check_loader_info(img, p, kernel_length, stream_length)
    if elf:
        check_data(img, p)
        check_boot_tables(img, p)
        check_code(img, p)
        check_relocations(img, p)
    if link_map:
        check_link_map(link_map, archives, objects, p)
    return p


def inspect(path):
    elf = path + ".elf" if os.path.exists(path + ".elf") else None
    img = Image(path, elf)
    d = img.data
    out = []
    row = lambda k, v: out.append(f"  {k:<28} {v}")  # noqa: E731
    out.append(f"{path}: {len(d)} bytes")
    out.append("Boot-image header")
    row("entry branch", f"{img.word(0x20):#010x} (to {0x28 + ((img.word(0x20) & 0xFFFFFF) << 2) & 0xFFFFFF:#x})")
    row("magic", f"{img.word(0x24):#010x}")
    row("end_address", f"{img.word(0x2c):#x}")
    row("info_table_offset", f"{img.word(0x38):#x}")
    f = pe_fields(d)
    out.append("PE/COFF")
    for k in ("Machine", "Subsystem", "AddressOfEntryPoint", "SizeOfCode", "SizeOfInitializedData",
              "SizeOfImage", "SizeOfHeaders", "NumberOfRvaAndSizes"):
        row(k, f"{f[k]:#x}")
    for sec in f["sections"]:
        name = sec["name"].rstrip(b"\0").decode(errors="replace")
        row(f"section {name}", f"va {sec['va']:#x} vsize {sec['vsize']:#x} file {sec['rawptr']:#x}+{sec['rawsize']:#x} flags {sec['chars']:#010x}")
    off = img.word(0x38)
    if off + 28 <= len(d):
        w = struct.unpack_from("<7I", d, off)
        out.append("LoaderInfoTable")
        row("record_words, tag", f"{w[0]}, {d[off + 4:off + 8].decode(errors='replace')}")
        row("size_word_position", f"{w[2]:#x}")
        row("kernel_offset, heap_size", f"{w[4]:#x}, {w[5]:#x}")
        if w[2] + 4 <= len(d):
            size = struct.unpack_from("<I", d, w[2])[0]
            row("unpacked size", f"{size} bytes")
    if img.sym("payload_start") is not None:
        ps, sw = img.sym("payload_start"), img.sym("unpacked_size_word")
        out.append("Payload")
        row("stream", f"{ps:#x}-{sw:#x} ({sw - ps} bytes)")
        out.append("Offset table")
        base = img.sym("offset_table_start")
        for i, name in enumerate(SLOT_TARGETS):
            row(f"slot {i} ({base + 4 * i:#x})", f"{img.word(base + 4 * i):#010x} {name}")
        out.append("Run-time regions")
        row("zero data", f"{img.sym('zero_data_start'):#x}-{img.sym('zero_data_end'):#x}")
        row("boot stack top", f"{img.sym('boot_stack_top'):#x}")
        row("boot heap", f"{img.sym('boot_stack_top'):#x}-{img.sym('boot_heap_end'):#x}")
    print("\n".join(out))
    problems = check(elf, path)
    if problems:
        print("Problems:\n  " + "\n  ".join(problems))
        return 1
    print("Layout: every rule holds" + ("" if elf else " (header checks only: no ELF next to the image)"))
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--inspect", metavar="IMAGE")
    ap.add_argument("--check", metavar="IMAGE")
    ap.add_argument("--kernel-length", type=int)
    args = ap.parse_args(argv)
    if args.inspect:
        return inspect(args.inspect)
    if args.check:
        elf = args.check + ".elf" if os.path.exists(args.check + ".elf") else None
        problems = check(elf, args.check, kernel_length=args.kernel_length)
        for pr in problems:
            print(pr)
        return 1 if problems else 0
    ap.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
