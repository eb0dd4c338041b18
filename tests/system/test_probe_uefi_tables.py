"""The probe's reading of what a UEFI boot leaves the kernel: the system
table named by /chosen, its configuration tables (virtual pointers taken
back to physical through the runtime descriptors) and the final memory map.
The tables here are made by the test and put into RAM with QEMU's loader
device, so the probe's side is checked before any firmware runs it."""
import struct
import uuid

import pytest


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


RECORDS_OFFSET = 0x4000    # records the stub would install, inside the tables blob
RECORD_STRIDE = 0x400


def system_table(signature=b"IBI SYST", tables_pointer=RUNTIME_VIRTUAL + 0x1000, records=()):
    """The blob at TABLES_AT: the system table, its configuration table array
    (two fixed entries, then one per record) and the records' bytes, which
    the entries name by physical address."""
    header = signature + struct.pack("<IIII", 0x00020046, 72, 0, 0)
    fields = [0] * 12
    fields[8] = RUNTIME_VIRTUAL + 0x3000  # RuntimeServices, converted by the firmware
    fields[9] = 0                         # BootServices: gone after the exit
    fields[10] = 2 + len(records)         # NumberOfTableEntries
    fields[11] = tables_pointer           # ConfigurationTable
    table = header + struct.pack("<12I", *fields)
    entries = (DTB_GUID.bytes_le + struct.pack("<I", RUNTIME_VIRTUAL + 0x2000) +
               OTHER_GUID.bytes_le + struct.pack("<I", 0x48000000))
    blob = bytearray(RECORDS_OFFSET + RECORD_STRIDE * len(records))
    for i, (guid, content) in enumerate(records):
        at = RECORDS_OFFSET + i * RECORD_STRIDE
        assert len(content) <= RECORD_STRIDE
        entries += guid.bytes_le + struct.pack("<I", TABLES_AT + at)
        blob[at:at + len(content)] = content
    blob[:len(table)] = table
    blob[0x1000:0x1000 + len(entries)] = entries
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


def tree_source(system_table_at, bootargs=None):
    return f"""/dts-v1/;
/ {{
	#address-cells = <2>;
	#size-cells = <2>;
	memory@40000000 {{ device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; }};
	chosen {{
		{f'bootargs = "{bootargs}";' if bootargs else ""}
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


def boot_with_tables(probe, tmp_path, table_blob, system_table_at=TABLES_AT, bootargs=None,
                     monitor_commands=None):
    tables = tmp_path / "tables.bin"
    tables.write_bytes(table_blob)
    memory_map = tmp_path / "mmap.bin"
    memory_map.write_bytes(MEMORY_MAP)
    dtb = qemu_rig.compile_dts(tree_source(system_table_at, bootargs), tmp_path / "uefi.dtb")
    initrd = tmp_path / "initrd.bin"
    initrd.write_bytes(INITRD)
    loaders = []
    for blob, address in ((tables, TABLES_AT), (memory_map, MAP_AT), (initrd, INITRD_AT)):
        loaders += ["-device", f"loader,file={blob},addr={address:#x},force-raw=on"]
    return qemu_rig.boot(probe, "virt", dtb=dtb, extra_args=loaders, timeout=20,
                         monitor_commands=monitor_commands)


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


# The records the stub installs, as the kernel reads them.
CPU_SNAPSHOT_GUID = uuid.UUID("ef79e4aa-3c3d-4989-b902-07a943e550d2")
RESERVATION_GUID = uuid.UUID("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")
RNG_SEED_GUID = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")
EVENT_LOG_GUID = uuid.UUID("b7799cb0-eca2-4943-9667-1fae07b747fa")
FINAL_EVENTS_GUID = uuid.UUID("1e2ed096-30e2-4254-bd89-863bbef82325")
FRAMEBUFFER_GUID = uuid.UUID("e03fc20a-85dc-406e-b90e-4ab502371d95")
FRAME_AT = 0x47300000
FRAME_WIDTH, FRAME_HEIGHT, FRAME_STRIDE = 20, 6, 96   # stride wider than the line


def spec_id_header(event_type=3):
    event = b"Spec ID Event03\0" + bytes(12)
    return struct.pack("<II", 0, event_type) + bytes(20) + struct.pack("<I", len(event)) + event


def event_log_copy(log, final_bytes=0x70, log_format=2):
    return struct.pack("<IIB", len(log), final_bytes, log_format) + log + bytes(3)


def framebuffer_record():
    r = bytearray(64)
    r[0x0f] = 0x70
    struct.pack_into("<HHHII", r, 0x12, FRAME_WIDTH, FRAME_HEIGHT, 32, FRAME_AT,
                     FRAME_STRIDE * FRAME_HEIGHT)
    struct.pack_into("<H8B", r, 0x24, FRAME_STRIDE, 8, 16, 8, 8, 8, 0, 8, 24)  # BGR, 8 bits each
    struct.pack_into("<H", r, 0x32, 1)
    struct.pack_into("<II", r, 0x36, 1, 0)
    return bytes(r)


STUB_RECORDS = [
    (CPU_SNAPSHOT_GUID, struct.pack("<4I", 0x600001d3, 0x00c51c7d, 0x600001da, 0x30c50838)),
    (RESERVATION_GUID, bytes(16)),
    (RNG_SEED_GUID, struct.pack("<I", 32) + b"\0\0" + bytes(range(1, 31))),
    (EVENT_LOG_GUID, event_log_copy(spec_id_header())),
    (FINAL_EVENTS_GUID, struct.pack("<QQ", 1, 3)),
    (FRAMEBUFFER_GUID, framebuffer_record()),
]


def test_the_stub_records_read_field_by_field(make_probe, tmp_path):
    probe = make_probe([
        "efi.tables.count == 8",
        "efi.cpu.entry_mode == svc", "efi.cpu.entry_mmu == 1", "efi.cpu.entry_dcache == 1",
        "efi.cpu.entry_sctlr == 0xc51c7d",
        "efi.cpu.exit_mode == hyp", "efi.cpu.exit_mmu == 0", "efi.cpu.exit_dcache == 0",
        "efi.cpu.exit_cpsr == 0x600001da",
        "efi.memreserve.slots == 0", "efi.memreserve.used == 0", "efi.memreserve.next == 0",
        "efi.rng.length == 32", "efi.rng.nonzero == 30",
        "efi.tpmlog.size == 60", "efi.tpmlog.final_bytes == 0x70", "efi.tpmlog.format == 2",
        "efi.tpmlog.header == ok", "efi.tpm.final_events == 3",
        "efi.fb.kind == 0x70", f"efi.fb.width == {FRAME_WIDTH}", f"efi.fb.height == {FRAME_HEIGHT}",
        "efi.fb.bpp == 32", f"efi.fb.base == {FRAME_AT:#x}", f"efi.fb.stride == {FRAME_STRIDE}",
        "efi.fb.red_shift == 16", "efi.fb.blue_shift == 0", "efi.fb.flags == 1",
        "efi.fb.pattern == drawn",
        "efi.mmap.identity == 1", f"efi.mmap.lowest_virtual == {RUNTIME_VIRTUAL:#x}",
        "efi.mmap.self_room == 0x10000",
    ])
    dump = tmp_path / "frame.bin"
    report = boot_with_tables(probe, tmp_path, system_table(records=STUB_RECORDS),
                              bootargs="probe.hold",
                              monitor_commands=[f"pmemsave {FRAME_AT:#x} "
                                                f"{FRAME_STRIDE * FRAME_HEIGHT} \"{dump}\""])
    assert report.result == "pass" and not report.timed_out, report.explain()
    # Four bands of red, green, blue and white in the record's pixel format,
    # the last band taking the remainder; nothing past a line's end.
    frame = dump.read_bytes()
    colours = [0xff0000, 0x00ff00, 0x0000ff, 0xffffff]
    for y in range(FRAME_HEIGHT):
        line = struct.unpack_from(f"<{FRAME_STRIDE // 4}I", frame, y * FRAME_STRIDE)
        assert list(line[:FRAME_WIDTH]) == [colours[min(3, x // (FRAME_WIDTH // 4))]
                                            for x in range(FRAME_WIDTH)], y
        assert set(line[FRAME_WIDTH:]) == {0}, y


@pytest.mark.parametrize("record, expectations", [
    ((EVENT_LOG_GUID, event_log_copy(spec_id_header(event_type=4))), ["efi.tpmlog.header == bad"]),
    ((EVENT_LOG_GUID, event_log_copy(b"", log_format=1, final_bytes=0)),
     ["efi.tpmlog.size == 0", "efi.tpmlog.format == 1", "efi.tpmlog.header absent"]),
    ((RNG_SEED_GUID, struct.pack("<I", 32) + bytes(32)), ["efi.rng.nonzero == 0"]),
    ((FRAMEBUFFER_GUID, framebuffer_record()[:0x16] + struct.pack("<H", 16) +
      framebuffer_record()[0x18:]), ["efi.fb.bpp == 16", "efi.fb.pattern == not drawn"]),
], ids=["log-header-signature-wrong", "empty-format-1-log", "seed-never-filled", "frame-not-32-bit"])
def test_records_that_do_not_hold_what_they_should(record, expectations, make_probe, tmp_path):
    report = boot_with_tables(make_probe(expectations), tmp_path, system_table(records=[record]))
    assert report.passed, report.explain()
