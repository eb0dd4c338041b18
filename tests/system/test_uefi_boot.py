"""The image as a UEFI application, end to end: EDK2 (AAVMF32) and U-Boot's
`bootefi` start it, the stub prepares the kernel's tree and tables, leaves
the boot services, and the boot core unpacks and enters the probe kernel,
which checks what it was promised. Each row is one bounded QEMU run, judged
by the probe's report (and, for some rows, by the firmware's console or a
screendump). The runs are independent, so the selected rows boot four at a
time, each the moment the session first asks for any of them."""
import dataclasses
import re
import subprocess
from pathlib import Path

import pytest

import probe_image
import qemu_rig
from uefi_common import (APPEND, EDK2, MARKER_TREE, UBOOT, UBOOT_HYP, VIRTUAL_MAP_SET,
                         SVC_UNDER_FIRMWARE_MMU, BootPool, console_count, make_certificate,
                         sbsign)

INITRD = bytes((i * 197 + (i >> 7)) & 0xFF for i in range(200_003))
INITRD_ARRIVED = (f"initrd.size == {len(INITRD)}",
                  f"initrd.sum == {probe_image.region_sums(INITRD)[0]:#x}",
                  f"initrd.fold == {probe_image.region_sums(INITRD)[1]:#x}")
NO_INITRD = ("initrd.start absent", "chosen.tavik,initrd-start absent")
BENCHMARK_KERNEL_BYTES = 21_578_468
# The copy is made before anything lands in the final-events table (0 bytes
# counted then); the exit from the boot services is measured after it, so
# by the kernel's time the firmware's table holds events.
TPM_LOG = ("efi.tpmlog.format == 2", "efi.tpmlog.header == ok", "efi.tpmlog.size >= 48",
           "efi.tpmlog.final_bytes == 0", "efi.tpm.final_events >= 1")

# Configuration space of QEMU's virt machine as 32-bit firmware sees it
# (ECAM below 4 GiB): a bridge at 0:2.0 and a device behind it at 1:1.0.
PCI_ECAM = 0x3f000000
PCI_BRIDGE, PCI_DEVICE = (0, 2), (1, 1)
PCI_BEHIND_BRIDGE = ("-device", "pci-bridge,chassis_nr=1,id=bridge1,addr=2",
                     "-device", "virtio-rng-pci,bus=bridge1,addr=1")
PCI_BUS_MASTER = 0x0004


def pci_command_address(bus: int, device: int) -> int:
    return PCI_ECAM + (bus << 20) + (device << 15) + 0x04


PCI_COMMAND_READS = tuple(f"xp /1hx {pci_command_address(*where):#x}"
                          for where in (PCI_BRIDGE, PCI_DEVICE))

SCREEN = "screen.ppm"

# Firmware trees that QEMU hands EDK2 in place of its own (-dtb): its own
# tree for the machine, marked, either with free space behind the blocks
# (QEMU and EDK2 each add more, so the firmware's copy is far past 2 MiB) or
# with 1.5 MiB of content in one property.
PADDED_TREE_BYTES = 1_040_000
LARGE_TREE_FILLER = 0x180000
HANDOFF_TREE_BYTES = 0x200000


def firmware_tree(kind: str, machine: str, folder: Path) -> Path:
    dumped = qemu_rig.dump_dtb(machine, folder / "qemu.dtb")
    source = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(dumped)],
                            check=True, capture_output=True, text=True).stdout
    extra = f'model = "tavik-{kind}-tree";'
    if kind == "large":
        (folder / "filler.bin").write_bytes(bytes(range(256)) * (LARGE_TREE_FILLER // 256))
        extra += ' tavik-filler { data = /incbin/("filler.bin"); };'
    (folder / f"{kind}.dts").write_text(f"{source}\n/ {{ {extra} }};\n")
    out = folder / f"{kind}.dtb"
    padding = ["-S", str(PADDED_TREE_BYTES)] if kind == "padded" else []
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", *padding, "-o", str(out),
                    f"{kind}.dts"], check=True, capture_output=True, cwd=folder)
    return out


@dataclasses.dataclass(frozen=True)
class UefiBoot:
    name: str
    machine: str
    loader: str
    expect: tuple
    append: str | None = None
    initrd: bool = False
    esp_trees: tuple = ()           # (name on the FAT drive, device-tree source)
    extra_args: tuple = ()
    tpm: bool = False
    shell_after: tuple = ()
    screendump: bool = False        # the probe holds; the test takes a screendump
    monitor: tuple = ()             # the probe holds; these HMP commands run
    pad_to: int | None = None
    signed: bool = False
    firmware_tree: str | None = None  # "padded" or "large": -dtb (firmware_tree())
    timeout: float = 60


BOOTS = [
    # 1. EDK2 starts the image from fw_cfg: the load options (with the
    #    initrd's note that EDK2 appends) become "bootargs"; QEMU's own tree
    #    carries only the -append text, so the match shows the stub wrote it.
    UefiBoot("edk2-kernel-a15", "virt", "edk2", (
        *EDK2, *VIRTUAL_MAP_SET, *INITRD_ARRIVED,
        f"chosen.bootargs == {APPEND} initrd=initrd"), append=APPEND, initrd=True),
    UefiBoot("edk2-kernel-a7", "virt-a7", "edk2", (
        *EDK2, *VIRTUAL_MAP_SET, *INITRD_ARRIVED, "midr & 0xff0ffff0 == 0x410fc070",
        f"chosen.bootargs == {APPEND} initrd=initrd"), append=APPEND, initrd=True),
    # 2. From the removable-media path: no load options, the firmware's tree.
    UefiBoot("edk2-disk", "virt", "edk2-disk", (
        *EDK2, *VIRTUAL_MAP_SET, *NO_INITRD, "chosen.bootargs absent", "mem0.base == 0x40000000",
        "fdt.nodes >= 10")),
    # 3. The shell: "dtb=" from the same volume, its `initrd` command,
    #    "noinitrd" and "efi=novamap".
    UefiBoot("edk2-shell-dtb", "virt", "edk2-shell", (
        *EDK2, "fdt.model == tavik-marker", "fdt.nodes == 3", "chosen.bootargs ~ dtb=marker.dtb"),
        append=f"dtb=marker.dtb {APPEND}", esp_trees=(("marker.dtb", MARKER_TREE),)),
    UefiBoot("edk2-shell-initrd", "virt", "edk2-shell", (
        *EDK2, *INITRD_ARRIVED, "chosen.bootargs ~ tavik.probe=1"), append=APPEND, initrd=True),
    UefiBoot("edk2-shell-noinitrd", "virt", "edk2-shell", (
        *EDK2, *NO_INITRD, "chosen.bootargs ~ noinitrd"), append=f"noinitrd {APPEND}",
        initrd=True),
    UefiBoot("edk2-shell-novamap", "virt", "edk2-shell", (
        *EDK2, "efi.mmap.remapped == 0", "efi.mmap.identity >= 1", "efi.mmap.runtime >= 1"),
        append=f"efi=novamap {APPEND}"),
    # 3a. A PCI-to-PCI bridge on bus 0 and an RNG behind it on bus 1, both
    #     bus masters under EDK2's drivers; with "disable_early_pci_dma" the
    #     RNG loses its driver and the bridge its bus mastering before the
    #     exit. The monitor reads both Command registers while the probe holds.
    *(UefiBoot(name, "virt", "edk2", (*EDK2, *VIRTUAL_MAP_SET),
               append=f"{option}probe.hold {APPEND}", extra_args=PCI_BEHIND_BRIDGE,
               monitor=PCI_COMMAND_READS)
      for name, option in (("edk2-pci-quiesced", "efi=disable_early_pci_dma "),
                           ("edk2-pci-untouched", ""))),
    # 4. A frame buffer (ramfb) and an RNG (virtio-rng).
    UefiBoot("edk2-ramfb-rng", "virt", "edk2", (
        *EDK2, "efi.fb.kind == 0x70", "efi.fb.width == 800", "efi.fb.height == 600",
        "efi.fb.bpp == 32", "efi.fb.stride == 3200", "efi.fb.red_shift == 16",
        "efi.fb.green_shift == 8", "efi.fb.blue_shift == 0", "efi.fb.base != 0",
        "efi.fb.pages == 1", "efi.fb.pattern == drawn",
        "efi.rng.length == 32", "efi.rng.nonzero >= 16"),
        append="probe.hold", screendump=True,
        extra_args=("-device", "ramfb", "-device", "virtio-rng-device")),
    # 5. A TPM 2.0 from swtpm: the event log copy and the final events.
    UefiBoot("edk2-tpm", "virt", "edk2", (*EDK2, *TPM_LOG), append=APPEND, tpm=True),
    UefiBoot("uboot-tpm", "virt", "uboot-bootefi", (*UBOOT, *TPM_LOG), append=APPEND, tpm=True),
    # 6. U-Boot in SVC mode: `bootargs` are the load options, and its
    #    RT_PROPERTIES table lets the virtual map be set.
    UefiBoot("uboot-bootefi-svc", "virt", "uboot-bootefi", (
        *UBOOT, *SVC_UNDER_FIRMWARE_MMU, *VIRTUAL_MAP_SET, f"chosen.bootargs == {APPEND}"),
        append=APPEND),
    #    U-Boot offers no PCI I/O protocol: the item finds nothing to do.
    UefiBoot("uboot-pci-none", "virt", "uboot-bootefi", (*UBOOT, *VIRTUAL_MAP_SET),
             append=f"efi=disable_early_pci_dma {APPEND}"),
    # 7. U-Boot under virtualization=on starts the image in HYP mode with its
    #    HYP MMU on; the kernel is entered in HYP mode with it off.
    UefiBoot("uboot-bootefi-hyp", "virt-hyp", "uboot-bootefi", (*UBOOT, *UBOOT_HYP),
             append=APPEND),
    # 8. U-Boot's boot manager with a Boot#### option that names an initrd.
    UefiBoot("uboot-bootmgr-initrd", "virt", "uboot-bootmgr", (
        *UBOOT, *INITRD_ARRIVED, f"chosen.bootargs == {APPEND}"), append=APPEND, initrd=True),
    # 9. Signed with sbsign, and the kernel of the benchmark's size.
    UefiBoot("edk2-signed", "virt", "edk2", (*EDK2, f"chosen.bootargs == {APPEND}"),
             append=APPEND, signed=True),
    UefiBoot("edk2-large-kernel", "virt", "edk2", (
        *EDK2, f"self.size == {BENCHMARK_KERNEL_BYTES}"), append=APPEND,
        pad_to=BENCHMARK_KERNEL_BYTES, timeout=120),
    # 10. Firmware trees larger than the kernel's 2 MiB tree by their total
    #     size, or nearly as large by their content: the content is copied.
    UefiBoot("edk2-padded-tree", "virt", "edk2", (
        *EDK2, "fdt.model == tavik-padded-tree", f"fdt.totalsize < {HANDOFF_TREE_BYTES:#x}",
        "mem0.base == 0x40000000", f"chosen.bootargs == {APPEND}"),
        append=APPEND, firmware_tree="padded"),
    UefiBoot("edk2-large-tree", "virt", "edk2", (
        *EDK2, "fdt.model == tavik-large-tree", f"fdt.totalsize >= {LARGE_TREE_FILLER:#x}",
        f"fdt.totalsize < {HANDOFF_TREE_BYTES:#x}", "mem0.base == 0x40000000",
        f"chosen.bootargs == {APPEND}"), append=APPEND, firmware_tree="large"),
]
BY_NAME = {b.name: b for b in BOOTS}


def sign(image: Path, keys: Path) -> Path:
    key, cert = make_certificate(keys, "db")
    return sbsign(image, key, cert, image.with_suffix(".signed.efi"))


def run_boot(b: UefiBoot, folder: Path, probe_base: Path, build_uefi_image) -> qemu_rig.Report:
    folder.mkdir(parents=True, exist_ok=True)
    probe = probe_image.build_probe(probe_base, folder / "probe.bin", b.expect, b.pad_to)
    image = build_uefi_image(probe, folder / "tavik.efi")
    if b.signed:
        image = sign(image, folder)
    initrd = None
    if b.initrd:
        initrd = folder / "initrd.bin"
        initrd.write_bytes(INITRD)
    esp = {name: qemu_rig.compile_dts(source, folder / name) for name, source in b.esp_trees}
    dtb = firmware_tree(b.firmware_tree, b.machine, folder) if b.firmware_tree else None
    monitor = [*b.monitor, *([f'screendump "{folder / SCREEN}"'] if b.screendump else [])]
    return qemu_rig.boot(image, b.machine, loader=b.loader, dtb=dtb, append=b.append,
                         initrd=initrd, extra_args=list(b.extra_args), timeout=b.timeout,
                         workdir=folder / "run", esp_files=esp or None, tpm=b.tpm,
                         monitor_commands=monitor or None, shell_after=list(b.shell_after))


@pytest.fixture(scope="session")
def uefi_boots(request, tmp_path_factory, probe_base, build_uefi_image):
    with BootPool.for_rows(request, __name__, BY_NAME, tmp_path_factory.mktemp("uefi-boots"),
                           lambda row, where: run_boot(row, where, probe_base, build_uefi_image),
                           probe_base, build_uefi_image) as pool:
        yield pool


@pytest.mark.parametrize("name", [b.name for b in BOOTS])
def test_uefi_boot_hands_the_kernel_what_was_promised(name, uefi_boots):
    report = uefi_boots.report(name)
    assert report.passed, report.explain()
    assert report.failures == []
    assert report["expect.count"] == len(BY_NAME[name].expect)


@pytest.mark.parametrize("name", ["edk2-kernel-a15", "edk2-disk", "uboot-bootefi-svc",
                                  "uboot-bootefi-hyp"])
def test_stub_messages_reach_the_firmware_console_once(name, uefi_boots):
    report = uefi_boots.report(name)
    assert report.started, report.explain()
    for text in ("EFI stub: Booting Tavik Kernel...\n", "EFI stub: Exiting boot services...\n"):
        assert console_count(report, text) == 1, (text, report.explain())


def pci_command(report: qemu_rig.Report, where: tuple) -> int:
    """The Command register's value as the monitor's `xp` printed it."""
    found = re.search(rf"^0*{pci_command_address(*where):x}: (0x[0-9a-f]+)", report.output,
                      re.MULTILINE)
    assert found, ("no monitor read of", where, report.explain())
    return int(found.group(1), 16)


@pytest.mark.parametrize("name, quiesced", [("edk2-pci-quiesced", True),
                                            ("edk2-pci-untouched", False)])
def test_early_pci_dma_is_stopped_only_when_asked(name, quiesced, uefi_boots):
    report = uefi_boots.report(name)
    assert report.passed, report.explain()
    bridge, device = pci_command(report, PCI_BRIDGE), pci_command(report, PCI_DEVICE)
    if quiesced:
        # The bridge keeps its decoding, only bus mastering goes; the device's
        # driver, stopped, has switched the device off altogether.
        assert bridge & PCI_BUS_MASTER == 0 and bridge != 0, hex(bridge)
        assert device & PCI_BUS_MASTER == 0, hex(device)
    else:
        assert bridge & PCI_BUS_MASTER and device & PCI_BUS_MASTER, (hex(bridge), hex(device))
    assert "EFI stub: ERROR" not in report.output, report.explain()


def test_early_pci_dma_item_is_silent_without_pci_io(uefi_boots):
    report = uefi_boots.report("uboot-pci-none")
    assert report.passed, report.explain()
    assert "EFI stub: ERROR" not in report.output, report.explain()
    assert console_count(report, "EFI stub: Exiting boot services...\n") == 1, report.explain()


def test_the_pattern_shows_in_the_firmware_frame_buffer(uefi_boots):
    report = uefi_boots.report("edk2-ramfb-rng")
    assert report.result == "pass" and not report.timed_out, report.explain()
    screen = uefi_boots.folder / "edk2-ramfb-rng" / SCREEN
    width, height, pixels = read_ppm(screen)
    assert (width, height) == (800, 600)
    # Band centres: red, green, blue, white.
    for x, colour in ((100, (255, 0, 0)), (300, (0, 255, 0)), (500, (0, 0, 255)),
                      (700, (255, 255, 255))):
        for y in (0, 299, 599):
            at = 3 * (y * width + x)
            assert tuple(pixels[at:at + 3]) == colour, (x, y)


def read_ppm(path: Path) -> tuple[int, int, bytes]:
    data = path.read_bytes()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[at + 1:]


def test_a_missing_dtb_file_returns_to_the_shell_with_the_message(tmp_path, probe_base,
                                                                  build_uefi_image):
    # Not a pool row: nothing reaches the kernel, so there is no report to
    # judge; the shell goes on with the next line and powers the machine off.
    image = build_uefi_image(probe_image.build_probe(probe_base, tmp_path / "probe.bin", [], None),
                             tmp_path / "tavik.efi")
    report = qemu_rig.boot(image, "virt", loader="edk2-shell", append=f"dtb=missing.dtb {APPEND}",
                           shell_after=["echo tavik.shell.again", "reset -s"], timeout=60,
                           workdir=tmp_path / "run")
    assert not report.started, report.explain()
    assert not report.timed_out, report.explain()
    out = report.output.replace("\r", "")
    assert "EFI stub: ERROR: Failed to load device tree!\n" in out, report.explain()
    assert "tavik.shell.again" in out.split("Failed to load device tree!")[1], report.explain()
