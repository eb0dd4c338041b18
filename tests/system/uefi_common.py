"""What the UEFI boot tests share: the promises every kernel on the UEFI
path gets, the tree that "dtb=" names, signing an image, and the pool that
runs a module's boots concurrently."""
from __future__ import annotations

import concurrent.futures
import subprocess
import threading
from pathlib import Path

import qemu_rig

APPEND = "console=ttyAMA0 tavik.probe=1"
KEPT_PAST_KERNEL = 0x1ffb000   # the reserved range beyond the kernel address
RUNTIME_VA_START = 0x20000000
PARALLEL_BOOTS = 4

# What the stub and the boot core promise every kernel on the UEFI path.
UEFI_KERNEL = (
    "checksum == ok", "entry.r0 == 0", "entry.r1 == 0xffffffff", "bootdata == fdt",
    "sctlr.m == 0", "sctlr.c == 0",
    # kernel_base is 2 MiB aligned; the kernel sits 0x8000 above it, and the
    # kept range around it is one LoaderData descriptor of the final map.
    "self.base & 0x1fffff == 0x8000", "efi.mmap.self_type == 2", "efi.mmap.self_covered == 1",
    f"efi.mmap.self_room >= {KEPT_PAST_KERNEL:#x}",
    "fdt.reservations == 0", "chosen.tavik,uefi-mmap-desc-ver == 1",
    "efi.systab == ok", "efi.systab.boot_services == 0",
    "efi.memreserve.slots == 0", "efi.memreserve.used == 0", "efi.memreserve.next == 0",
    "efi.cpu.entry_cpsr exists", "efi.cpu.exit_cpsr exists",
)
VIRTUAL_MAP_SET = ("efi.mmap.remapped >= 1", f"efi.mmap.lowest_virtual >= {RUNTIME_VA_START:#x}")
SVC_UNDER_FIRMWARE_MMU = ("mode == svc", "efi.cpu.entry_mode == svc", "efi.cpu.entry_mmu == 1",
                          "efi.cpu.exit_mode == svc", "efi.cpu.exit_mmu == 1")
EDK2 = (*UEFI_KERNEL, *SVC_UNDER_FIRMWARE_MMU, "chosen.tavik,uefi-mmap-desc-size == 48")
UBOOT = (*UEFI_KERNEL, "chosen.tavik,uefi-mmap-desc-size == 40")
# U-Boot under virtualization=on starts the image in HYP mode with its HYP
# MMU on; the kernel is entered in HYP mode with it off.
UBOOT_HYP = ("mode == hyp", "hsctlr.m == 0", "hsctlr.c == 0",
             "efi.cpu.entry_mode == hyp", "efi.cpu.entry_mmu == 1",
             "efi.cpu.exit_mode == hyp", "efi.cpu.exit_mmu == 1")

# A tree for "dtb=": a marker the firmware's tree lacks, and two
# reservations that the stub must remove.
MARKER_TREE = """/dts-v1/;
/memreserve/ 0x4f000000 0x1000;
/memreserve/ 0x4f100000 0x2000;
/ {
	model = "tavik-marker";
	#address-cells = <2>;
	#size-cells = <2>;
	memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; };
	chosen { };
};
"""
MARKER_TREE_LOADED = ("fdt.model == tavik-marker", "fdt.nodes == 3")


def console_count(report: qemu_rig.Report, text: str) -> int:
    return report.output.replace("\r", "").count(text)


def make_certificate(folder: Path, name: str) -> tuple[Path, Path]:
    """A fresh RSA key and its self-signed certificate: (key, certificate)."""
    key, cert = folder / f"{name}.key", folder / f"{name}.crt"
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-subj", f"/CN=tavik test {name}/", "-days", "2", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    return key, cert


def sbsign(image: Path, key: Path, cert: Path, out: Path) -> Path:
    """`image` signed with sbsign, as a user does it, and checked with sbverify."""
    subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(out),
                    str(image)], check=True, capture_output=True)
    verified = subprocess.run(["sbverify", "--cert", str(cert), str(out)],
                              capture_output=True, text=True)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    return out


def selected_rows(request, module_name: str, known) -> list:
    """The row names that this session's tests of `module_name` ask for
    (their "name" parameter), in order, once each."""
    wanted = [item.callspec.params["name"] for item in request.session.items
              if getattr(item, "callspec", None) is not None
              and item.module.__name__ == module_name and "name" in item.callspec.params]
    return [n for n in dict.fromkeys(wanted) if n in known]


class BootPool:
    """Starts every selected row's boot at the first request, PARALLEL_BOOTS
    at a time, and hands out each report when it is ready. `run(name)`
    boots one row; `ready()` runs first, in the test's own thread, so that
    it can fail or skip the test before any boot starts. `folder`: where
    the rows keep their files, for tests that read more than the report."""

    def __init__(self, names, run, ready=lambda: None, folder: Path | None = None):
        self.names = names
        self.folder = folder
        self.run = run
        self.ready = ready
        self.pool = None
        self.futures = {}
        self.lock = threading.Lock()

    @classmethod
    def for_rows(cls, request, module_name: str, by_name: dict, folder: Path, run,
                 probe_base: Path, build_uefi_image) -> "BootPool":
        """The pool of the rows that `module_name`'s tests ask for: `run(row,
        row_folder)` boots one; first an image is built around the plain
        probe, which fails (skips) while the image cannot start from UEFI."""
        return cls(selected_rows(request, module_name, by_name),
                   lambda n: run(by_name[n], folder / n),
                   lambda: build_uefi_image(probe_base, folder / "readiness.efi"), folder)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def report(self, name: str) -> qemu_rig.Report:
        with self.lock:
            if self.pool is None:
                self.ready()
                self.pool = concurrent.futures.ThreadPoolExecutor(PARALLEL_BOOTS)
                for n in [name, *[n for n in self.names if n != name]]:
                    self.futures[n] = self.pool.submit(self.run, n)
            if name not in self.futures:
                self.futures[name] = self.pool.submit(self.run, name)
        return self.futures[name].result()

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True)
