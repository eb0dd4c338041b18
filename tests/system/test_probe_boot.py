"""Boot scenarios: the probe kernel, raw or carried by the boot image, on
QEMU's machines through QEMU's loader, U-Boot and EDK2. Each row says what
the probe must find; the probe judges it, the test reads its report."""
import dataclasses

import pytest

import probe_image
import qemu_rig

VEXPRESS_TREE = """\
/dts-v1/;
/memreserve/ 0x6f000000 0x1000;
/ {
	model = "tavik-test vexpress-a9";
	compatible = "arm,vexpress";
	#address-cells = <1>;
	#size-cells = <1>;
	memory@60000000 { device_type = "memory"; reg = <0x60000000 0x1000000>; };
	chosen { };
};
"""
APPEND = "console=ttyAMA0 tavik.probe=1"
INITRD = bytes((i * 131 + (i >> 9)) & 0xFF for i in range(65_537))
INITRD_ARRIVED = (f"initrd.size == {len(INITRD)}",
                  f"initrd.sum == {probe_image.region_sums(INITRD)[0]:#x}",
                  f"initrd.fold == {probe_image.region_sums(INITRD)[1]:#x}")
BENCHMARK_KERNEL_BYTES = 21_578_468

# What every hand-off to a kernel must show, whatever the loader.
KERNEL_ENTRY = ["entry.r0 == 0", "sctlr.m == 0", "sctlr.c == 0", "checksum == ok"]


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    machine: str
    expect: tuple
    loader: str = "qemu"
    append: str | None = None
    tree: str | None = None  # device-tree source for -dtb
    initrd: bytes | None = None


RAW_SCENARIOS = [
    Scenario("virt-svc", "virt", (
        *KERNEL_ENTRY, "mode == svc", "cpsr & 0xc0 == 0xc0", "bootdata == fdt",
        "fdt.header == ok", "mem.count == 1", "mem0.base == 0x40000000",
        "mem0.size == 0x10000000", "self.base == 0x40010000", "probe.vectors == on",
        "chosen.bootargs absent")),
    Scenario("virt-hyp", "virt-hyp", (
        *KERNEL_ENTRY, "mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0", "bootdata == fdt",
        "mem0.base == 0x40000000", "self.base == 0x40010000")),
    Scenario("virt-cortex-a7", "virt-a7", (
        *KERNEL_ENTRY, "mode == svc", "midr & 0xff0ffff0 == 0x410fc070", "bootdata == fdt")),
    Scenario("vexpress-a9-atags", "vexpress-a9", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == atags", "entry.r1 == 0x8e0",
        "entry.r2 == 0x60000100", "mem.count == 1", "mem0.base == 0x60000000",
        "mem0.size == 0x10000000", "atags.cmdline ~ tavik.probe=1", "fdt.header absent",
        "self.base == 0x60010000", "midr & 0xff0ffff0 == 0x410fc090", *INITRD_ARRIVED),
        append=APPEND, initrd=INITRD),
    Scenario("vexpress-a9-dtb", "vexpress-a9", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == fdt", "fdt.model == tavik-test vexpress-a9",
        "fdt.reservations == 1", "fdt.address-cells == 1", "mem.count == 1",
        "mem0.base == 0x60000000", "mem0.size == 0x10000000",
        "chosen.bootargs == console=ttyAMA0 tavik.probe=1", "atags.count absent"),
        append=APPEND, tree=VEXPRESS_TREE),
    Scenario("vexpress-a15-atags", "vexpress-a15", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == atags", "entry.r1 == 0x8e0",
        "mem0.base == 0x80000000", "self.base == 0x80010000",
        "midr & 0xff0ffff0 == 0x410fc0f0")),
    Scenario("versatilepb-arm926", "versatilepb", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == atags", "entry.r1 == 0x183",
        "entry.r2 == 0x100", "mem0.base == 0", "mem0.size == 0x8000000",
        "self.base == 0x10000", "midr & 0xfff0 == 0x9260", "probe.vectors == off")),
    Scenario("realview-eb-arm1136", "realview-eb", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == atags", "entry.r1 == 0x33b",
        "midr & 0xfff0 == 0xb360", "self.base == 0x10000")),
    Scenario("uboot-bootm-svc", "virt", (
        *KERNEL_ENTRY, "mode == svc", "entry.r1 == 0", "bootdata == fdt",
        "chosen.u-boot,version exists", "chosen.bootargs == console=ttyAMA0 tavik.probe=1",
        "self.base == 0x40400000"), loader="uboot-bootm", append=APPEND),
    Scenario("uboot-bootm-hyp", "virt-hyp", (
        *KERNEL_ENTRY, "mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0", "bootdata == fdt",
        "self.base == 0x40400000"), loader="uboot-bootm", append=APPEND),
]


def boot_scenario(kernel, s: Scenario, tmp_path, timeout=20):
    dtb = initrd = None
    if s.tree is not None:
        dtb = qemu_rig.compile_dts(s.tree, tmp_path / f"{s.name}.dtb")
    if s.initrd is not None:
        initrd = tmp_path / "initrd.bin"
        initrd.write_bytes(s.initrd)
    return qemu_rig.boot(kernel, s.machine, loader=s.loader, dtb=dtb, append=s.append,
                         initrd=initrd, timeout=timeout, workdir=tmp_path / "boot")


@pytest.mark.parametrize("scenario", RAW_SCENARIOS, ids=lambda s: s.name)
def test_raw_probe_boots(scenario, make_probe, tmp_path):
    probe = make_probe(scenario.expect)
    report = boot_scenario(probe, scenario, tmp_path)
    assert report.passed, report.explain()
    assert report["expect.count"] == len(scenario.expect)
    assert report.failures == []


def test_false_expectations_fail_the_run_and_name_what_failed(make_probe, tmp_path):
    probe = make_probe(["mode == hyp", "mem0.size == 0x1234", "chosen.bootargs exists",
                        "cpsr & 0x1f == 0x13", "entry.r0 == 0"])
    report = qemu_rig.boot(probe, "virt", timeout=20)
    assert not report.timed_out, report.explain()
    assert report.status == 1 and report.result == "fail", report.explain()
    assert report["mode"] == "svc" and report["mem0.size"] == 0x10000000
    assert report["expect.failed"] == 3
    assert report.failures == [
        "mode == hyp: differs (got svc)",
        "mem0.size == 0x1234: differs (got 0x10000000)",
        "chosen.bootargs exists: missing",
    ]


OPERATION_FAILURES = [
    ("mode ~ hy", "mode ~ hy: differs (got svc)"),
    ("self.base < 0x40010000", "self.base < 0x40010000: differs (got 0x40010000)"),
    ("self.base >= 0x40010001", "self.base >= 0x40010001: differs (got 0x40010000)"),
    ("entry.r0 != 0", "entry.r0 != 0x0: differs (got 0x0)"),
    ("cpsr & 0xc0 == 0", "cpsr & 0xc0 == 0x0: differs (got 0x400001d3)"),
    ("mode == 19", "mode == 0x13: not a number (got svc)"),
    ("mem0.base == svc", "mem0.base == svc: not text (got 0x40000000)"),
    ("mem0.base absent", "mem0.base absent: present (got 0x40000000)"),
    ("no.such.fact == 0", "no.such.fact == 0x0: missing"),
]


@pytest.mark.parametrize("expectation, failure", OPERATION_FAILURES,
                         ids=[row[0] for row in OPERATION_FAILURES])
def test_each_operation_fails_when_false(expectation, failure, make_probe):
    report = qemu_rig.boot(make_probe([expectation]), "virt", timeout=20)
    assert report.status == 1 and report.failures == [failure], report.explain()


@pytest.mark.parametrize("where", ["code", "expectations", "padding", "last word"])
def test_a_damaged_probe_reports_its_checksum_bad(where, make_probe, tmp_path):
    probe = make_probe([], pad_to=64 * 1024 + 4)
    data = bytearray(probe.read_bytes())
    header = probe_image.ProbeImage(bytes(data))
    at = {"code": 0x100, "expectations": header.expect_offset + 30,
          "padding": header.core_size + 9, "last word": len(data) - 1}[where]
    data[at] ^= 0x40
    probe.write_bytes(bytes(data))
    report = qemu_rig.boot(probe, "virt", timeout=20)
    assert report["checksum"] == "bad", report.explain()
    assert report.result == "fail" and report.status == 1


def test_padded_to_the_carried_kernel_size(make_probe):
    probe = make_probe([f"self.size == {BENCHMARK_KERNEL_BYTES}", "checksum == ok"],
                       pad_to=BENCHMARK_KERNEL_BYTES)
    assert probe.stat().st_size == BENCHMARK_KERNEL_BYTES
    report = qemu_rig.boot(probe, "virt", timeout=60)
    assert report.passed, report.explain()


def test_unfinished_probe_fails(probe_base, tmp_path):
    raw = bytearray(probe_base.read_bytes())
    raw[16:20] = bytes(4)  # covered size as the linker leaves it
    path = tmp_path / "unfinished.bin"
    path.write_bytes(bytes(raw))
    report = qemu_rig.boot(path, "virt", timeout=20)
    assert report["checksum"] == "unset" and report.status == 1, report.explain()


# The same probe carried by the boot image. The boot core places the kernel
# at its RAM start + 0x8000 and hands over r0 = 0, r1 and r2 unchanged.
IMAGE_SCENARIOS = [
    Scenario("image-virt-svc", "virt", (
        *KERNEL_ENTRY, "mode == svc", "cpsr & 0xc0 == 0xc0", "entry.r1 == 0xffffffff",
        "bootdata == fdt", "self.base == 0x40008000")),
    Scenario("image-virt-hyp", "virt-hyp", (
        *KERNEL_ENTRY, "mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0", "bootdata == fdt",
        "self.base == 0x40008000")),
    Scenario("image-vexpress-a9-atags", "vexpress-a9", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == atags", "entry.r1 == 0x8e0",
        "entry.r2 == 0x60000100", "self.base == 0x60008000"), append=APPEND),
    Scenario("image-vexpress-a9-dtb", "vexpress-a9", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == fdt", "fdt.model == tavik-test vexpress-a9",
        "self.base == 0x60008000", "chosen.bootargs ~ tavik.probe=1"),
        append=APPEND, tree=VEXPRESS_TREE),
    Scenario("image-versatilepb", "versatilepb", (
        *KERNEL_ENTRY, "mode == svc", "bootdata == atags", "entry.r1 == 0x183",
        "self.base == 0x8000")),
    Scenario("image-uboot-bootz", "virt", (
        *KERNEL_ENTRY, "mode == svc", "entry.r1 == 0", "bootdata == fdt",
        "chosen.bootargs ~ tavik.probe=1", "self.base == 0x40008000"),
        loader="uboot-bootz", append=APPEND),
    Scenario("image-uboot-bootz-hyp", "virt-hyp", (
        *KERNEL_ENTRY, "mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0", "bootdata == fdt"),
        loader="uboot-bootz", append=APPEND),
]

# Through UEFI the stub builds the tree: /chosen names the system table and
# the final memory map, and the boot services are gone.
UEFI_ENTRY = (*KERNEL_ENTRY, "entry.r1 == 0xffffffff", "bootdata == fdt",
              "fdt.reservations == 0", "chosen.tavik,uefi-system-table exists",
              "efi.systab == ok", "efi.systab.boot_services == 0", "efi.mmap.count >= 1",
              "chosen.tavik,uefi-mmap-desc-ver == 1")
IMAGE_SCENARIOS += [
    Scenario("image-uboot-bootefi", "virt", (*UEFI_ENTRY, "mode == svc",
             "chosen.bootargs == console=ttyAMA0 tavik.probe=1"),
             loader="uboot-bootefi", append=APPEND),
    Scenario("image-uboot-bootefi-hyp", "virt-hyp", (*UEFI_ENTRY, "mode == hyp",
             "hsctlr.m == 0", "hsctlr.c == 0"), loader="uboot-bootefi", append=APPEND),
    Scenario("image-edk2-fw-cfg", "virt", (*UEFI_ENTRY, "mode == svc",
             "chosen.bootargs == console=ttyAMA0 tavik.probe=1"),
             loader="edk2", append=APPEND),
    Scenario("image-edk2-disk", "virt", (*UEFI_ENTRY, "mode == svc",
             "chosen.bootargs absent"), loader="edk2-disk"),
    Scenario("image-edk2-fw-cfg-initrd", "virt", (*UEFI_ENTRY, *INITRD_ARRIVED,
             "chosen.bootargs ~ tavik.probe=1"), loader="edk2", append=APPEND, initrd=INITRD),
    Scenario("image-edk2-shell-initrd", "virt", (*UEFI_ENTRY, *INITRD_ARRIVED,
             "chosen.bootargs ~ tavik.probe=1"), loader="edk2-shell", append=APPEND,
             initrd=INITRD),
]


@pytest.mark.parametrize("scenario", IMAGE_SCENARIOS, ids=lambda s: s.name)
def test_boot_image_hands_over_to_the_probe(scenario, make_probe, make_image, tmp_path):
    uefi = scenario.loader in ("uboot-bootefi", "edk2", "edk2-disk", "edk2-shell")
    image = make_image(make_probe(scenario.expect), uefi=uefi)
    report = boot_scenario(image, scenario, tmp_path, timeout=40)
    assert report.passed, report.explain()
    assert report.failures == []


def test_boot_image_carries_a_kernel_of_the_full_size(make_probe, make_image):
    # The unpacked probe checks every one of its 21,578,468 bytes, so this
    # shows the whole stream came out right at the kernel address.
    probe = make_probe([*KERNEL_ENTRY, f"self.size == {BENCHMARK_KERNEL_BYTES}",
                        "self.base == 0x40008000", "mode == svc"],
                       pad_to=BENCHMARK_KERNEL_BYTES, name="large.bin")
    report = qemu_rig.boot(make_image(probe), "virt", timeout=60)
    assert report.passed, report.explain()


def test_initrd_is_read_only_from_this_systems_properties(make_probe, tmp_path):
    # QEMU's generated tree for virt names the initrd under other property
    # names; the probe reads "tavik,initrd-*" and ATAGs only.
    path = tmp_path / "initrd.bin"
    path.write_bytes(INITRD)
    probe = make_probe(["bootdata == fdt", "initrd.start absent", "initrd.sum absent"])
    report = qemu_rig.boot(probe, "virt", initrd=path, timeout=20)
    assert report.passed, report.explain()


def test_tpm_from_swtpm_reaches_the_machine(make_probe, tmp_path):
    # The TPM device shows as one more node in QEMU's generated tree.
    plain = qemu_rig.boot(make_probe([]), "virt", timeout=20)
    with_tpm = qemu_rig.boot(make_probe([]), "virt", tpm=True, timeout=20,
                             workdir=tmp_path / "tpm-run")
    assert plain.passed and with_tpm.passed, with_tpm.explain()
    assert with_tpm["fdt.nodes"] == plain["fdt.nodes"] + 1


def test_a_tree_dumped_from_qemu_boots_with_dtb(make_probe, tmp_path):
    tree = qemu_rig.dump_dtb("virt", tmp_path / "virt.dtb")
    assert tree.read_bytes()[:4] == bytes.fromhex("d00dfeed")
    generated = qemu_rig.boot(make_probe([]), "virt", timeout=20)
    given = qemu_rig.boot(make_probe(["bootdata == fdt", "mem0.base == 0x40000000"]), "virt",
                          dtb=tree, timeout=20)
    assert given.passed, given.explain()
    assert given["fdt.nodes"] == generated["fdt.nodes"]
