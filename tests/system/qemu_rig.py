"""Boot a kernel file in qemu-system-arm and read the probe kernel's report.

Every run has a hard timeout and ends with QEMU's exit status, which the
probe sets through semihosting (0 pass, 1 an expectation or the checksum
failed, 2 the probe took a fault). Judge a run by its Report, not by the
status alone.

API (used by the scenario tests of the boot core and the UEFI stub)::

    from qemu_rig import boot, MACHINES, dump_dtb, compile_dts

    report = boot("probe.bin", "virt", loader="qemu", timeout=20)
    assert report.passed, report.explain()
    report["mode"]          # "svc"   (text fact)
    report["mem0.base"]     # 0x40000000 (numbers come back as int)
    report.failures         # the probe's expect.fail lines
    report.status           # QEMU's exit status, None after a timeout

    boot(image, "virt", loader="uboot-bootz", append="console=ttyAMA0")
    boot(image, "virt", loader="edk2", append="quiet", initrd="initrd.bin")

Arguments of boot():

    kernel      the file to boot: a raw probe (loaders "qemu", "uboot-bootm")
                or a built boot image (every loader)
    machine     a key of MACHINES or a Machine
    loader      "qemu"          QEMU's own loader (-kernel): loads at
                                RAM + 0x10000, passes ATAGs, or a tree with
                                -dtb, or its generated tree on virt; the
                                1 MiB behind a boot image holds a pattern,
                                not zeros (needs `workdir`, which boot()
                                always gives)
                "uboot-bootm"   U-Boot, `bootm` of the file wrapped as a
                                legacy uImage (a raw kernel's hand-off, with
                                U-Boot's control tree)
                "uboot-bootz"   U-Boot, `bootz` with its control tree
                "uboot-bootefi" U-Boot, `bootefi` of the image read from a
                                FAT drive, with its control tree;
                                `append` becomes the load options
                "uboot-bootmgr" U-Boot, `bootefi bootmgr` with a Boot0001
                                option naming the image on a FAT drive,
                                the initrd (when given) behind the initrd
                                media path and `append` as optional data
                "edk2"          AAVMF32, the image from fw_cfg (-kernel);
                                `append` and `initrd` go through fw_cfg
                "edk2-disk"     AAVMF32, \\EFI\\BOOT\\BOOTARM.EFI on a FAT
                                drive (empty load options)
                "edk2-shell"    AAVMF32's shell runs startup.nsh from the
                                FAT drive: `initrd FILE` when an initrd is
                                given, then `fs0:\\tavik.efi APPEND` (the
                                load options hold the whole line)
    dtb         a tree file for -dtb (loader "qemu", or on virt the tree
                that QEMU hands EDK2 in place of its own)
    append      command line (-append, or U-Boot's bootargs)
    initrd      initial RAM disk (-initrd)
    esp_files   {name on the FAT drive: file} for "edk2-disk", "edk2-shell",
                "uboot-bootefi" and "uboot-bootmgr" (for example trees
                that "dtb=" names)
    secure_boot a SecureBootFirmware for "uboot-bootefi" and
                "uboot-bootmgr": that U-Boot runs instead of Debian's,
                enrols its keys before it loads the image and prints
                SecureBoot and SetupMode (Report.firmware_variable)
    shell_after more startup.nsh lines after the image's ("edk2-shell"),
                run when the image returns to the shell
    tpm         True: a TPM 2.0 from swtpm behind tpm-tis-device
    extra_args  more QEMU arguments: -device virtio-rng-device for an RNG,
                -device ramfb for a graphics output, -smp, ...
    timeout     seconds before QEMU is killed (the report then has
                timed_out set and status None)
    workdir     where loader files go (U-Boot environment, firmware
                variables, FAT folder); a temporary folder by default

U-Boot and EDK2 run only on the "virt" machines (EDK2 not with
virtualization=on). U-Boot powers the machine off when `bootefi` returns
or refuses the image, so such a run ends at once, without a report.

Facts the probe reports (numbers in hex, counts in decimal; Report turns
both into ints):

    probe.start            first line of every report
    checksum               ok | bad | unset | bad layout (checksum.sum and
                           checksum.fold follow a bad one)
    entry.r0 .r1 .r2       the registers at entry
    cpsr, mode             CPSR at entry; usr svc hyp abt und irq fiq mon sys
    cpsr.i .f .a           1 when IRQ, FIQ, asynchronous aborts are masked
    self.base, self.size   where the probe runs, its size with padding
    midr                   (not in user mode, like every CP15 fact)
    sctlr, sctlr.m .c .i   SCTLR and its MMU, data-cache, i-cache bits
    hsctlr, hsctlr.m .c .i the same for HSCTLR, only in HYP mode
    probe.vectors          on when the probe set VBAR/HVBAR to catch faults
    bootdata               fdt | atags | none (r2 = 0) | unaligned | unknown
    fdt.header             ok | bad; then fdt.totalsize, fdt.version,
                           fdt.reservations (memory-reservation entries),
                           fdt.model, fdt.address-cells, fdt.size-cells,
                           fdt.nodes
    memN.base, memN.size   every range of every memory node (or ATAG_MEM),
                           N from 0; mem.count is how many
    chosen.NAME            each /chosen property: its text, its value as a
                           number when it is one or two cells, else
                           chosen.NAME.length; "tavik,..." ones are numbers
    atags.count, atags.cmdline
    initrd.start, initrd.size
                           the initial RAM disk of "tavik,initrd-start" and
                           "-end" in /chosen, or of ATAG_INITRD2; then
                           initrd.sum, initrd.fold: its bytes' sums, to
                           compare with probe_image.region_sums(file)
    efi.mmap.count .runtime .remapped .loader_data
                           the final memory map named by /chosen;
                           efi.mmap.self_type: type of the descriptor
                           holding the probe's first byte (or "none"),
                           efi.mmap.self_covered: 1 when it holds all of it,
                           efi.mmap.self_room: how far it reaches past it;
                           efi.mmap.identity (runtime descriptors with
                           VirtualStart = PhysicalStart), .lowest_virtual
    efi.systab             ok | bad signature | above 4 GiB; then
                           efi.systab.revision .boot_services
                           .runtime_services, efi.tables.count and
                           efi.table.GUID = the table's physical address
    efi.cpu.entry_* .exit_*
                           the stub's processor snapshot: _cpsr, _mode,
                           _sctlr (HSCTLR in HYP), _mmu, _dcache
    efi.memreserve.slots .used .next
                           the stub's empty reservation-list head
    efi.rng.length .nonzero
                           the random-seed table, and how many seed bytes
                           are not zero
    efi.tpmlog.size .final_bytes .format .header
                           the event-log copy (header: ok when a format-2
                           log begins with its header event);
                           efi.tpm.final_events: the firmware's final-events
                           table's NumberOfEvents
    efi.fb.*               the frame-buffer record (kind, width, height,
                           bpp, base, bytes, stride, shifts, pages, flags);
                           efi.fb.pattern: drawn when the probe painted four
                           bands (red, green, blue, white) into the frame
    probe.holding          "probe.hold" on the command line: the probe
                           stays alive after its report (monitor_commands)
    expect.count, expect.failed, expect.fail (one line per failure)
    probe.result           pass | fail | fault
    probe.fault            after a fault: undefined, prefetch_abort,
                           data_abort, ...; with fault.lr, fault.mode and
                           fault.address (exit status 2)
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import uuid
import zlib
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent.parent
PYTHON = "/usr/bin/python3"
QEMU = "qemu-system-arm"
UBOOT_BIOS = Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")
AAVMF_CODE = Path("/usr/share/AAVMF/AAVMF32_CODE.fd")
AAVMF_VARS = Path("/usr/share/AAVMF/AAVMF32_VARS.fd")
VIRT_FLASH_BYTES = 64 << 20       # each of virt's two flash banks
UBOOT_ENV_BYTES = 0x40000         # qemu_arm U-Boot: environment at the start of bank 1
UBOOT_KERNEL_ADDR = 0x40400000    # its kernel_addr_r
UBOOT_RAMDISK_ADDR = 0x44000000   # its ramdisk_addr_r: `qfw load` needs both
UBOOT_UIMAGE_ADDR = 0x42000000    # where a uImage waits for bootm to copy it
QEMU_KERNEL_OFFSET = 0x10000      # QEMU's loader puts a raw kernel at RAM + this
LOADERS = ("qemu", "uboot-bootm", "uboot-bootz", "uboot-bootefi", "uboot-bootmgr", "edk2",
           "edk2-disk", "edk2-shell")
SHELL_IMAGE = "tavik.efi"       # off the removable-media path, so the shell runs
SHELL_INITRD = "initrd.img"


@dataclasses.dataclass(frozen=True)
class Machine:
    name: str
    machine: str              # the -M value
    cpu: str | None           # None: the board's own
    memory_mb: int
    ram_base: int
    machine_number: int | None = None  # r1 from QEMU's loader on ATAG boards

    @property
    def kernel_address(self) -> int:
        """Where QEMU's loader places a raw kernel."""
        return self.ram_base + QEMU_KERNEL_OFFSET

    @property
    def hyp(self) -> bool:
        return "virtualization=on" in self.machine


MACHINES = {m.name: m for m in (
    Machine("virt", "virt", "cortex-a15", 256, 0x40000000),
    Machine("virt-a7", "virt", "cortex-a7", 256, 0x40000000),
    Machine("virt-hyp", "virt,virtualization=on", "cortex-a15", 256, 0x40000000),
    Machine("vexpress-a9", "vexpress-a9", None, 256, 0x60000000, 0x8e0),
    Machine("vexpress-a15", "vexpress-a15", None, 256, 0x80000000, 0x8e0),
    Machine("versatilepb", "versatilepb", None, 128, 0x00000000, 0x183),
    Machine("realview-eb", "realview-eb", "arm1136", 128, 0x00000000, 0x33b),
    # Cores of the processor table that QEMU models, on boards that take them.
    Machine("versatilepb-pxa270", "versatilepb", "pxa270", 128, 0x00000000, 0x183),
    Machine("versatilepb-arm946", "versatilepb", "arm946", 128, 0x00000000, 0x183),
    Machine("versatilepb-arm1026", "versatilepb", "arm1026", 128, 0x00000000, 0x183),
    Machine("realview-eb-arm1176", "realview-eb", "arm1176", 128, 0x00000000, 0x33b),
    Machine("versatilepb-cortex-r5", "versatilepb", "cortex-r5", 128, 0x00000000, 0x183),
    # The ARMv4 floor's cores on their own boards: the SA-1110 (StrongARM,
    # ARMv4) of collie, the ARM925T (ARMv4T) of the OMAP310 boards sx1 and
    # cheetah. Their RAM sizes are the boards' own.
    Machine("collie", "collie", None, 512, 0xc0000000, 0x208),
    Machine("sx1", "sx1", None, 32, 0x10000000, 0x265),
    Machine("cheetah", "cheetah", None, 32, 0x10000000, 0x331),
)}

_FACT = re.compile(r"^([A-Za-z0-9_.,#@+-]+)=(.*)$")
_NUMBER = re.compile(r"^(0x[0-9a-f]+|\d+)$")


@dataclasses.dataclass
class Report:
    """What one QEMU run showed: the probe's facts and how the run ended."""
    facts: dict
    failures: list
    status: int | None
    timed_out: bool
    output: str
    command: list
    entry_seconds: float | None = None  # wall time from QEMU's start to the kernel's report

    @property
    def started(self) -> bool:
        return "probe.start" in self.facts

    @property
    def result(self) -> str | None:
        return self.facts.get("probe.result")

    @property
    def passed(self) -> bool:
        return self.result == "pass" and self.status == 0 and not self.timed_out

    def __getitem__(self, key):
        return self.facts[key]

    def __contains__(self, key) -> bool:
        return key in self.facts

    def get(self, key, default=None):
        return self.facts.get(key, default)

    def firmware_variable(self, name: str) -> bytes | None:
        """The value of the EFI variable `name` as U-Boot's `printenv -e`
        showed it before the boot (a secure_boot run), None when not shown."""
        return firmware_variable(self.output, name)

    def explain(self) -> str:
        """A readable account for an assertion message."""
        how = "timed out" if self.timed_out else f"exit status {self.status}"
        tail = "\n".join(self.output.splitlines()[-60:])
        return f"{' '.join(self.command)}\n{how}, result {self.result}\n{tail}"


def firmware_variable(output: str, name: str) -> bytes | None:
    """The bytes of `name` in U-Boot's `printenv -e` listing: the name, the
    GUID line, the attributes with DataSize, then a hex dump of 16 bytes a
    line (followed by their characters)."""
    found = re.search(rf"^{re.escape(name)}:\n[^\n]*\n[^\n]*DataSize = (0x[0-9a-f]+)\n"
                      r"((?:[ \t]+[0-9a-f]{8}: [^\n]*\n)*)", output.replace("\r", ""), re.MULTILINE)
    if not found:
        return None
    size = int(found.group(1), 16)
    data = bytearray()
    for line in found.group(2).splitlines():
        dump = line.split(": ", 1)[1]
        data += bytes.fromhex(dump[:3 * min(16, size - len(data))])
    return bytes(data)


def parse_report(output: str) -> tuple[dict, list]:
    """The facts of the last probe report in `output` (loader and firmware
    lines before it are ignored) and its expect.fail lines. Numbers become
    ints; the first value of a key counts, as in the probe."""
    # Firmware may leave a line unfinished (an escape sequence, a prompt)
    # before the probe's first line: that line counts from the marker on.
    marker = "probe.start="
    lines = [line[line.index(marker):] if marker in line else line
             for line in output.replace("\r", "").split("\n")]
    starts = [i for i, line in enumerate(lines) if line.startswith(marker)]
    facts: dict = {}
    failures: list = []
    if not starts:
        return facts, failures
    for line in lines[starts[-1]:]:
        m = _FACT.match(line)
        if not m:
            continue
        key, value = m.groups()
        if key == "expect.fail":
            failures.append(value)
            continue
        if key not in facts:
            facts[key] = int(value, 0) if _NUMBER.match(value) else value
        if key == "probe.result":
            break
    return facts, failures


HOLD_MARK = b"probe.holding=1"   # the probe's line when "probe.hold" kept it alive
ENTRY_MARK = b"probe.start="     # the probe's first line: the kernel was entered


@dataclasses.dataclass
class Run:
    status: int | None
    output: str
    timed_out: bool
    entry_seconds: float | None   # wall time from QEMU's start to the probe's first line


def _monitor_session(sock_path: Path, commands, deadline: float) -> str:
    """Runs HMP `commands` on the monitor socket, one after the other (each
    waits for the prompt), then `quit`; returns what the monitor said."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(max(0.1, deadline - time.monotonic()))
    conn.connect(str(sock_path))
    said = b""
    prompt = b"(qemu) "

    def until_prompt():
        nonlocal said
        while not said.endswith(prompt):
            chunk = conn.recv(4096)
            if not chunk:
                raise RuntimeError("the monitor closed")
            said += chunk

    with conn:
        until_prompt()
        for command in commands:
            said = said[:-len(prompt)]
            conn.sendall(command.encode() + b"\n")
            until_prompt()
        conn.sendall(b"quit\n")
        with contextlib.suppress(OSError):
            while conn.recv(4096):
                pass
    return said.decode(errors="replace")


def run_streaming(args: list, timeout: float, cwd=None, monitor_commands=None) -> Run:
    """Runs QEMU with `args`, reading its output as it comes so that the
    kernel's entry can be timed. With `monitor_commands`, QEMU gets a
    monitor socket; once the probe says it holds (its report is complete
    and it stays alive), the commands run (a screendump, a memory dump)
    and the run ends by `quit`, so its status is QEMU's own 0: judge such a
    run by the report."""
    command = [QEMU, *args]
    sock_folder = None
    if monitor_commands is not None:
        # A socket path must stay short (108 bytes): not inside a test's folder.
        sock_folder = Path(tempfile.mkdtemp(prefix="tavik-mon-"))
        sock_path = sock_folder / "m.sock"
        for i in range(len(command) - 1):
            if command[i] == "-monitor":
                del command[i:i + 2]
                break
        command += ["-monitor", f"unix:{sock_path},server=on,wait=off"]
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    started = time.monotonic()
    deadline = started + timeout
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=cwd, env=env, start_new_session=True)
    output = b""
    entry = None
    os.set_blocking(proc.stdout.fileno(), False)
    watch = selectors.DefaultSelector()
    watch.register(proc.stdout, selectors.EVENT_READ)

    def drain():
        nonlocal output, entry
        output += proc.stdout.read() or b""
        if entry is None and ENTRY_MARK in output:
            entry = time.monotonic() - started

    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise subprocess.TimeoutExpired(command, timeout)
            if watch.select(timeout=min(remaining, 0.05)):
                drain()
            if proc.poll() is not None:
                drain()
                return Run(proc.returncode, output.decode(errors="replace"), False, entry)
            if monitor_commands is not None and HOLD_MARK in output:
                said = _monitor_session(sock_path, monitor_commands, deadline)
                proc.wait(timeout=max(1.0, deadline - time.monotonic()))
                drain()
                return Run(proc.returncode, output.decode(errors="replace") + said, False, entry)
    except (subprocess.TimeoutExpired, OSError, RuntimeError):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        with contextlib.suppress(OSError, TypeError):
            drain()
        return Run(None, output.decode(errors="replace"), True, entry)
    finally:
        watch.close()
        if sock_folder is not None:
            shutil.rmtree(sock_folder, ignore_errors=True)


def run_qemu(args: list, timeout: float, cwd=None) -> tuple[int | None, str, bool]:
    """Runs QEMU with `args`; returns (status or None, output, timed out)."""
    run = run_streaming(args, timeout, cwd)
    return run.status, run.output, run.timed_out


def machine_args(machine: Machine) -> list:
    args = ["-M", machine.machine, "-m", str(machine.memory_mb)]
    if machine.cpu:
        args += ["-cpu", machine.cpu]
    return args


COMMON_ARGS = ["-nographic", "-monitor", "none", "-nic", "none",
               "-semihosting-config", "enable=on,target=native"]


def machine_of(machine) -> Machine:
    """A Machine, given one or a key of MACHINES."""
    return machine if isinstance(machine, Machine) else MACHINES[machine]


def image_build_dir() -> Path:
    """The image build tree: $TAVIK_IMAGE_BUILD, else build/image."""
    return Path(os.environ.get("TAVIK_IMAGE_BUILD", REPO_ROOT / "build" / "image"))


def build_image(kernel, out, build=None) -> subprocess.CompletedProcess:
    """A boot image around `kernel`, by tools/mkimage.py run as a user runs
    it, from `build` (image_build_dir() by default)."""
    return subprocess.run([PYTHON, str(REPO_ROOT / "tools" / "mkimage.py"), "--build",
                           str(build or image_build_dir()), "--kernel", str(kernel),
                           "--out", str(out)], capture_output=True, text=True)


def dump_dtb(machine, out: str | Path, extra_args=()) -> Path:
    """QEMU's own tree for `machine` (-machine dumpdtb=)."""
    m = machine_of(machine)
    args = machine_args(m)
    args[1] = f"{m.machine},dumpdtb={out}"
    status, output, _ = run_qemu([*args, *COMMON_ARGS, *extra_args], timeout=20)
    if status != 0 or not Path(out).exists():
        raise RuntimeError(f"dumpdtb failed: {output}")
    return Path(out)


def compile_dts(source: str, out: str | Path) -> Path:
    """A tree blob from device-tree source text, through dtc."""
    proc = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(out), "-"],
                          input=source.encode(), capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError(f"dtc failed: {proc.stderr.decode()}")
    return Path(out)


def _flash_bank(path: Path, content: bytes = b"") -> Path:
    with open(path, "wb") as f:
        f.write(content)
        f.truncate(VIRT_FLASH_BYTES)
    return path


def uboot_environment(path: Path, variables: dict) -> Path:
    """A flash bank 1 image holding U-Boot's environment (mkenvimage)."""
    text = "".join(f"{k}={v}\n" for k, v in variables.items())
    source = path.with_suffix(".txt")
    source.write_text(text)
    raw = path.with_suffix(".env")
    subprocess.run(["mkenvimage", "-s", str(UBOOT_ENV_BYTES), "-o", str(raw), str(source)],
                   check=True, capture_output=True)
    return _flash_bank(path, raw.read_bytes())


# Legacy U-Boot image header: big-endian words, CRC-32 over the header (with its
# own CRC field zero) and over the data.
UIMAGE_MAGIC = 0x27051956
UIMAGE_OS_KERNEL_ABI = 5   # entered as a kernel: r0 = 0, r1 = machine, r2 = tree
UIMAGE_ARCH_ARM = 2
UIMAGE_TYPE_KERNEL = 2
UIMAGE_COMPRESSION_NONE = 0


def uimage(kernel: Path, out: Path) -> Path:
    """`kernel` as a legacy U-Boot image that bootm copies to kernel_addr_r."""
    data = Path(kernel).read_bytes()
    name = b"tavik-probe".ljust(32, b"\0")

    def header(header_crc):
        return struct.pack(">7I4B32s", UIMAGE_MAGIC, header_crc, 0, len(data), UBOOT_KERNEL_ADDR,
                           UBOOT_KERNEL_ADDR, zlib.crc32(data), UIMAGE_OS_KERNEL_ABI, UIMAGE_ARCH_ARM,
                           UIMAGE_TYPE_KERNEL, UIMAGE_COMPRESSION_NONE, name)

    out.write_bytes(header(zlib.crc32(header(0))) + data)
    return out


# QEMU's `fat:` drive as U-Boot sees it: one DOS partition with a fixed
# disk signature and geometry, so a Boot#### option can name its files.
VVFAT_DISK_SIGNATURE = 0xbe1afdfa
VVFAT_PARTITION_START = 63
VVFAT_PARTITION_SECTORS = 1032129
INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
UBOOT_OPTION_ADDR = 0x42000000    # where the Boot#### bytes wait for `setenv -e`
UBOOT_BOOT_ORDER_ADDR = 0x42100000


def _device_path_node(kind: int, subtype: int, body: bytes) -> bytes:
    return struct.pack("<BBH", kind, subtype, 4 + len(body)) + body


def _fat_file_path(name: str) -> bytes:
    """HD(1,MBR,...)/\\name/End on the rig's `fat:` drive."""
    disk = _device_path_node(4, 1, struct.pack(
        "<IQQ16sBB", 1, VVFAT_PARTITION_START, VVFAT_PARTITION_SECTORS,
        struct.pack("<I", VVFAT_DISK_SIGNATURE), 1, 1))
    path = _device_path_node(4, 4, ("\\" + name + "\0").encode("utf-16-le"))
    return disk + path + _device_path_node(0x7f, 0xff, b"")


def boot_option(image: str, initrd: str | None, load_options: str | None) -> bytes:
    """An EFI_LOAD_OPTION that starts `image` from the `fat:` drive, with the
    initrd's file behind the initrd media path and the load options as
    UTF-16 optional data."""
    paths = _fat_file_path(image)
    if initrd is not None:
        vendor = _device_path_node(4, 3, uuid.UUID(INITRD_MEDIA_GUID).bytes_le)
        paths += vendor + _fat_file_path(initrd)
    description = "tavik\0".encode("utf-16-le")
    data = (load_options + "\0").encode("utf-16-le") if load_options else b""
    return struct.pack("<IH", 1, len(paths)) + description + paths + data


@dataclasses.dataclass(frozen=True)
class SecureBootFirmware:
    """U-Boot built to enforce UEFI Secure Boot, and what it enrols before
    the boot. U-Boot on QEMU keeps no variables across a reset, so every
    run enrols them again: each (variable name, authenticated variable file)
    in order, db and KEK before PK, since PK ends the setup mode. No keys:
    the firmware stays in setup mode and enforces nothing."""
    uboot: Path
    enrol: tuple = ()


SECURE_BOOT_VARIABLES = ("SecureBoot", "SetupMode")
KEYS_FOLDER = "keys"              # on the FAT drive: the files to enrol
UBOOT_KEY_ADDR = 0x42200000       # where an authenticated variable waits for `setenv -e`


def _enrolment(secure_boot: SecureBootFirmware | None) -> str:
    """U-Boot commands that enrol the keys and then show the state."""
    if secure_boot is None:
        return ""
    commands = []
    for name, _ in secure_boot.enrol:
        commands += [f"load virtio 0:1 {UBOOT_KEY_ADDR:#x} {KEYS_FOLDER}/{name}.auth",
                     f"setenv -e -nv -bs -rt -at -i {UBOOT_KEY_ADDR:#x}:${{filesize}} {name}"]
    commands += [f"printenv -e {name}" for name in SECURE_BOOT_VARIABLES]
    return "".join(f"{c}; " for c in commands)


def _fat_folder(workdir: Path, esp_files) -> Path:
    """The folder that QEMU shows as the `fat:` drive, with `esp_files`."""
    folder = workdir / "esp"
    folder.mkdir(parents=True, exist_ok=True)
    for name, source in (esp_files or {}).items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, folder / name)
    return folder


def _uboot_args(loader: str, kernel: Path, append: str | None, initrd, workdir: Path,
                esp_files=None, secure_boot: SecureBootFirmware | None = None) -> list:
    # U-Boot 2023.01's `go` waits forever for QEMU's PL011 to drain, so a
    # raw kernel goes through bootm instead. `bootefi` refuses an image that
    # `qfw load` brought in, so UEFI boots read it from the `fat:` drive.
    # When `bootefi` comes back (a refused image), `poweroff` ends the run.
    load = f"qfw load {UBOOT_KERNEL_ADDR:#x} {UBOOT_RAMDISK_ADDR:#x}"
    scan = f"virtio scan; {_enrolment(secure_boot)}"
    efi_vars = "-guid 8be4df61-93ca-11d2-aa0d-00e098032b8c -nv -bs -rt"
    commands = {
        "uboot-bootm": f"qfw load {UBOOT_UIMAGE_ADDR:#x} {UBOOT_RAMDISK_ADDR:#x}; "
                       f"bootm {UBOOT_UIMAGE_ADDR:#x} - ${{fdtcontroladdr}}",
        "uboot-bootz": f"{load}; bootz {UBOOT_KERNEL_ADDR:#x} - ${{fdtcontroladdr}}",
        "uboot-bootefi": f"{scan}load virtio 0:1 {UBOOT_KERNEL_ADDR:#x} {SHELL_IMAGE}; "
                         f"bootefi {UBOOT_KERNEL_ADDR:#x} ${{fdtcontroladdr}}; poweroff",
        "uboot-bootmgr": f"{scan}"
                         f"load virtio 0:1 {UBOOT_OPTION_ADDR:#x} boot0001.opt; "
                         f"setenv -e {efi_vars} -i {UBOOT_OPTION_ADDR:#x}:${{filesize}} Boot0001; "
                         f"load virtio 0:1 {UBOOT_BOOT_ORDER_ADDR:#x} bootorder.var; "
                         f"setenv -e {efi_vars} -i {UBOOT_BOOT_ORDER_ADDR:#x}:2 BootOrder; "
                         f"bootefi bootmgr ${{fdtcontroladdr}}; poweroff",
    }
    variables = {"bootdelay": "0", "bootcmd": commands[loader]}
    if append is not None and loader != "uboot-bootmgr":
        variables["bootargs"] = append
    env = uboot_environment(workdir / "uboot-env.img", variables)
    bios = secure_boot.uboot if secure_boot is not None else UBOOT_BIOS
    args = ["-bios", str(bios), "-drive", f"if=pflash,format=raw,unit=1,file={env}"]
    if loader in ("uboot-bootefi", "uboot-bootmgr"):
        keys = {f"{KEYS_FOLDER}/{name}.auth": file
                for name, file in (secure_boot.enrol if secure_boot is not None else ())}
        folder = _fat_folder(workdir, {**(esp_files or {}), **keys})
        shutil.copyfile(kernel, folder / SHELL_IMAGE)
        if loader == "uboot-bootmgr":
            if initrd is not None:
                shutil.copyfile(initrd, folder / SHELL_INITRD)
            option = boot_option(SHELL_IMAGE, SHELL_INITRD if initrd is not None else None, append)
            (folder / "boot0001.opt").write_bytes(option)
            (folder / "bootorder.var").write_bytes(struct.pack("<H", 1))
        args += ["-drive", f"if=virtio,format=raw,readonly=on,file=fat:{folder}"]
    return args


def _edk2_args(loader: str, kernel: Path, workdir: Path, append, initrd, esp_files,
               shell_after=()) -> list:
    variables = workdir / "AAVMF32_VARS.fd"
    shutil.copyfile(AAVMF_VARS, variables)
    args = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={AAVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
            "-boot", "menu=on,splash-time=0"]
    if loader == "edk2":
        return args
    folder = _fat_folder(workdir, esp_files)
    if loader == "edk2-disk":
        (folder / "EFI" / "BOOT").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(kernel, folder / "EFI" / "BOOT" / "BOOTARM.EFI")
    else:
        shutil.copyfile(kernel, folder / SHELL_IMAGE)
        lines = []
        if initrd is not None:
            shutil.copyfile(initrd, folder / SHELL_INITRD)
            lines.append(f"initrd fs0:\\{SHELL_INITRD}")
        lines.append(f"fs0:\\{SHELL_IMAGE}" + (f" {append}" if append else ""))
        lines += shell_after
        (folder / "startup.nsh").write_bytes("".join(f"{line}\r\n" for line in lines).encode())
    return args + ["-drive", f"if=virtio,format=raw,readonly=on,file=fat:{folder}"]


class Swtpm:
    """A TPM 2.0 emulator for one run, on a socket in `folder`."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.socket = folder / "swtpm.sock"
        self.process = None

    def __enter__(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.folder}",
             "--ctrl", f"type=unixio,path={self.socket}", "--terminate"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self.socket.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("swtpm did not start")
            time.sleep(0.02)
        return self

    def qemu_args(self) -> list:
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# QEMU's RAM starts zeroed, which would hide a boot core that leaves its zero
# data (or the end of it) uncleared: behind a boot image that QEMU's loader
# or boot_placed puts in RAM, the rig lays a pattern over the zero data,
# stack, heap and what follows, with QEMU's generic loader.
BOOT_IMAGE_MAGIC = 0x016f2818     # image_magic, at offset 0x24
DIRTY_RAM_BYTES = 1 << 20
DIRTY_RAM_WORD = 0xa5a5a5a5       # above every heap here, as a heap cursor


def is_boot_image(path) -> bool:
    with open(path, "rb") as f:
        head = f.read(0x28)
    return len(head) == 0x28 and struct.unpack_from("<I", head, 0x24)[0] == BOOT_IMAGE_MAGIC


def dirty_ram_args(image, image_address: int, workdir: Path) -> list:
    """Generic-loader arguments that fill the RAM right behind `image`
    (loaded at `image_address`) with the pattern."""
    pattern = Path(workdir) / "dirty-ram.bin"
    pattern.write_bytes(struct.pack("<I", DIRTY_RAM_WORD) * (DIRTY_RAM_BYTES // 4))
    behind = image_address + Path(image).stat().st_size
    return ["-device", f"loader,file={pattern.resolve()},addr={behind:#x},force-raw=on"]


def qemu_command(kernel, machine, loader="qemu", dtb=None, append=None, initrd=None,
                 extra_args=(), workdir: Path | None = None, esp_files=None,
                 shell_after=(), secure_boot: SecureBootFirmware | None = None) -> list:
    """The QEMU arguments of one boot (without the program name)."""
    m = machine_of(machine)
    if loader not in LOADERS:
        raise ValueError(f"unknown loader {loader!r}; one of {LOADERS}")
    if loader != "qemu" and not m.machine.startswith("virt"):
        raise ValueError(f"{loader} runs on the virt machines only, not {m.name}")
    if loader.startswith("edk2") and m.hyp:
        raise ValueError("EDK2 does not run with virtualization=on")
    if initrd is not None and loader.startswith("uboot") and loader != "uboot-bootmgr":
        raise ValueError("an initrd through U-Boot needs its boot manager: use uboot-bootmgr")
    if initrd is not None and loader == "edk2-disk":
        raise ValueError("an initrd from the FAT drive needs the shell: use edk2-shell")
    fat_loaders = ("edk2-disk", "edk2-shell", "uboot-bootefi", "uboot-bootmgr")
    if esp_files and loader not in fat_loaders:
        raise ValueError(f"files on a FAT drive are for {', '.join(fat_loaders)}")
    if secure_boot is not None and loader not in ("uboot-bootefi", "uboot-bootmgr"):
        raise ValueError("Secure Boot firmware is for uboot-bootefi and uboot-bootmgr")
    if shell_after and loader != "edk2-shell":
        raise ValueError("shell lines after the image are for edk2-shell")
    if dtb is not None and loader.startswith("uboot"):
        raise ValueError("a -dtb tree is for QEMU's own loader and EDK2 only")
    # QEMU runs inside `workdir`: every file goes in by its full path.
    kernel = Path(kernel).resolve()
    dtb = Path(dtb).resolve() if dtb is not None else None
    initrd = Path(initrd).resolve() if initrd is not None else None
    args = [*machine_args(m), *COMMON_ARGS]
    if loader.startswith("uboot"):
        args += _uboot_args(loader, kernel, append, initrd, workdir, esp_files, secure_boot)
    elif loader.startswith("edk2"):
        args += _edk2_args(loader, kernel, workdir, append, initrd, esp_files, shell_after)
    if loader == "uboot-bootm":
        args += ["-kernel", str(uimage(kernel, workdir / "kernel.uimg"))]
    elif loader not in ("edk2-disk", "edk2-shell", "uboot-bootefi", "uboot-bootmgr"):
        args += ["-kernel", str(kernel)]
    if loader == "qemu" and workdir is not None and is_boot_image(kernel):
        args += dirty_ram_args(kernel, m.kernel_address, workdir)
    if dtb is not None:
        args += ["-dtb", str(dtb)]
    if append is not None and loader in ("qemu", "edk2"):
        args += ["-append", append]
    if initrd is not None and loader not in ("edk2-shell", "uboot-bootmgr"):
        args += ["-initrd", str(initrd)]
    return [*args, *extra_args]


def boot(kernel, machine="virt", loader="qemu", dtb=None, append=None, initrd=None,
         extra_args=(), timeout: float = 30, workdir=None, esp_files=None,
         tpm=False, monitor_commands=None, shell_after=(), secure_boot=None) -> Report:
    """Boots `kernel` and returns the report (see the module's docstring).
    With `monitor_commands` (a list of HMP commands, such as "screendump
    FILE" or "pmemsave ADDR SIZE FILE") the kernel's command line must hold
    "probe.hold": the commands run once the probe's report is complete, and
    the run then ends by the monitor's `quit`."""
    with tempfile.TemporaryDirectory(prefix="tavik-boot-") as scratch, \
            contextlib.ExitStack() as stack:
        where = Path(workdir) if workdir is not None else Path(scratch)
        where.mkdir(parents=True, exist_ok=True)
        args = qemu_command(kernel, machine, loader, dtb, append, initrd, extra_args, where,
                            esp_files, shell_after, secure_boot)
        if tpm:
            args += stack.enter_context(Swtpm(where / "tpm")).qemu_args()
        run = run_streaming(args, timeout, cwd=where, monitor_commands=monitor_commands)
    facts, failures = parse_report(run.output)
    return Report(facts, failures, run.status, run.timed_out, run.output, [QEMU, *args],
                  run.entry_seconds)
