"""The probe's reading of what a UEFI boot leaves the kernel: the system
table named by /chosen, its configuration tables (virtual pointers taken
back to physical through the runtime descriptors) and the final memory map.
The tables here are made by the test and put into RAM with QEMU's loader
device, so the probe's side is checked before any firmware runs it."""
import struct
import uuid


import probe_image
import qemu_rig

TABLES_AT = 0x47000000     # system table, then the configuration table array
MAP_AT = 0x47100000
INITRD_AT = 0x47200000
INITRD = bytes(range(256)) * 40 + b"tail"
RUNTIME_VIRTUAL = 0x20000000
DESCRIPTOR_BYTES = 48      # EDK2's stride; the fields take 40
DTB_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0")
OTHER_GUID = uuid.UUID("eb9d2d31-2d88-11d3-9a16-0090273fc14d")
MEMORY_RUNTIME = 1 << 63


def system_table(signature=b"IBI SYST", tables_pointer=RUNTIME_VIRTUAL + 0x1000):
    header = signature + struct.pack("<IIII", 0x00020046, 72, 0, 0)
    fields = [0] * 12
    fields[8] = RUNTIME_VIRTUAL + 0x3000  # RuntimeServices, converted by the firmware
    fields[9] = 0                         # BootServices: gone after the exit
    fields[10] = 2                        # NumberOfTableEntries
    fields[11] = tables_pointer           # ConfigurationTable
    table = header + struct.pack("<12I", *fields)
    entries = (DTB_GUID.bytes_le + struct.pack("<I", RUNTIME_VIRTUAL + 0x2000) +
               OTHER_GUID.bytes_le + struct.pack("<I", 0x48000000))
    blob = bytearray(0x1000 + len(entries))
    blob[:len(table)] = table
    blob[0x1000:] = entries
    return bytes(blob)


def descriptor(kind, physical, virtual, pages, attribute):
    raw = struct.pack("<IIQQQQ", kind, 0, physical, virtual, pages, attribute)
    return raw + bytes(DESCRIPTOR_BYTES - len(raw))


PROBE_REGION_PAGES = 0x20   # 0x40000000-0x40020000: the probe at 0x40010000 fits

MEMORY_MAP = b"".join([
    descriptor(2, 0x40000000, 0, PROBE_REGION_PAGES, 0xF),                 # loader data
    descriptor(7, 0x40020000, 0, 0x6000, 0xF),                             # conventional
    descriptor(6, TABLES_AT, RUNTIME_VIRTUAL, 16, MEMORY_RUNTIME | 0xF),   # runtime data
    descriptor(2, 0x48000000, 0, 0x200, 0xF),                              # loader data
    descriptor(11, 0x09010000, 0x09010000, 1, MEMORY_RUNTIME | 1),         # identity MMIO
])


def tree_source(system_table_at):
    return f"""/dts-v1/;
/ {{
	#address-cells = <2>;
	#size-cells = <2>;
	memory@40000000 {{ device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; }};
	chosen {{
		tavik,uefi-system-table = <0 {system_table_at:#x}>;
		tavik,uefi-mmap-start = <0 {MAP_AT:#x}>;
		tavik,uefi-mmap-size = <{len(MEMORY_MAP)}>;
		tavik,uefi-mmap-desc-size = <{DESCRIPTOR_BYTES}>;
		tavik,uefi-mmap-desc-ver = <1>;
		tavik,initrd-start = <0 {INITRD_AT:#x}>;
		tavik,initrd-end = <0 {INITRD_AT + len(INITRD):#x}>;
	}};
}};
"""


def boot_with_tables(probe, tmp_path, table_blob, system_table_at=TABLES_AT):
    tables = tmp_path / "tables.bin"
    tables.write_bytes(table_blob)
    memory_map = tmp_path / "mmap.bin"
    memory_map.write_bytes(MEMORY_MAP)
    dtb = qemu_rig.compile_dts(tree_source(system_table_at), tmp_path / "uefi.dtb")
    initrd = tmp_path / "initrd.bin"
    initrd.write_bytes(INITRD)
    loaders = []
    for blob, address in ((tables, TABLES_AT), (memory_map, MAP_AT), (initrd, INITRD_AT)):
        loaders += ["-device", f"loader,file={blob},addr={address:#x},force-raw=on"]
    return qemu_rig.boot(probe, "virt", dtb=dtb, extra_args=loaders, timeout=20)


def test_tables_and_map_as_the_kernel_finds_them(make_probe, tmp_path):
    probe = make_probe([
        "efi.systab == ok", "efi.systab.revision == 0x20046", "efi.systab.boot_services == 0",
        "efi.tables.count == 2",
        f"efi.table.{DTB_GUID} == {TABLES_AT + 0x2000:#x}",   # virtual, taken back
        f"efi.table.{OTHER_GUID} == 0x48000000",               # outside runtime memory
        "efi.systab.runtime_services == 0x20003000",
        "efi.mmap.count == 5", "efi.mmap.runtime == 2", "efi.mmap.remapped == 1",
        "efi.mmap.loader_data == 2", "efi.mmap.self_type == 2", "efi.mmap.self_covered == 1",
        f"chosen.tavik,uefi-mmap-size == {len(MEMORY_MAP)}",
        f"chosen.tavik,uefi-mmap-start == {MAP_AT:#x}",
        f"initrd.start == {INITRD_AT:#x}", f"initrd.size == {len(INITRD)}",
        f"initrd.sum == {probe_image.region_sums(INITRD)[0]:#x}",
        f"initrd.fold == {probe_image.region_sums(INITRD)[1]:#x}",
    ])
    report = boot_with_tables(probe, tmp_path, system_table())
    assert report.passed, report.explain()


def test_a_wrong_signature_is_reported_and_not_followed(make_probe, tmp_path):
    probe = make_probe(["efi.systab == bad signature", "efi.tables.count absent",
                        "efi.mmap.count == 5"])
    report = boot_with_tables(probe, tmp_path, system_table(signature=b"IBI SYSX"))
    assert report.passed, report.explain()


def test_a_pointer_into_nothing_ends_as_a_reported_fault(make_probe, tmp_path):
    # No RAM or device behind this address on virt: the read aborts, and the
    # probe's vectors turn that into a report instead of a hang.
    nowhere = 0x60000000
    report = boot_with_tables(make_probe([]), tmp_path, system_table(), system_table_at=nowhere)
    assert report.status == 2 and report.result == "fault", report.explain()
    assert report["probe.fault"] == "data_abort"
    assert 0 <= report["fault.address"] - nowhere < 8  # one of the signature's bytes
    assert report["fault.mode"] == "abt"


def test_a_probe_that_runs_past_its_region_is_told(make_probe, tmp_path):
    # Padded beyond the loader-data region that holds its first byte.
    past = PROBE_REGION_PAGES * 4096 - 0x10000 + 4
    probe = make_probe(["efi.mmap.self_type == 2", "efi.mmap.self_covered == 0"], pad_to=past)
    report = boot_with_tables(probe, tmp_path, system_table())
    assert report.passed, report.explain()
