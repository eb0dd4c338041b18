#!/usr/bin/python3
"""Build the default boot image around the probe kernel and boot it in QEMU.

    run_probe.py --build build/image [--machine virt] [--loader qemu]
                 [--append TEXT] [--raw] [--out IMAGE] [--timeout SECONDS]
    run_probe.py --build build/image --both [--out IMAGE]

Prints the probe's report (one key=value line per fact) and ends with its
verdict. With --both (what `make run` does) the image boots twice at once,
through QEMU's loader and through EDK2 (-kernel, with a command line and an
initrd), each probe built to expect what that path promises; a short
summary per path (what the kernel received, pass or fail, the time to the
kernel's entry) comes above the two full reports. With --raw the bare probe is booted, without the boot image. When
the image cannot be built, or builds but never reaches the probe, the tool
says so and shows the image's layout instead: it does not claim a boot that
did not happen. The exit status is 0 only for a probe that passed.
"""

import argparse
import concurrent.futures
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))

import probe_image  # noqa: E402
import qemu_rig  # noqa: E402

PYTHON = "/usr/bin/python3"
UEFI_LOADERS = ("uboot-bootefi", "uboot-bootmgr", "edk2", "edk2-disk", "edk2-shell")


def probe_path(build: Path) -> Path:
    return build / "tests" / "system" / "probe" / "probe.bin"


def show_layout(image: Path) -> None:
    layout = subprocess.run([PYTHON, str(ROOT / "tools" / "layout_check.py"), "--inspect",
                             str(image)], capture_output=True, text=True)
    print(layout.stdout, end="")
    if layout.returncode != 0:
        print(layout.stderr, end="", file=sys.stderr)


def print_report(report: qemu_rig.Report) -> None:
    """The probe's lines, from its first one on (loader output before it is dropped)."""
    started = False
    for line in report.output.replace("\r", "").splitlines():
        started = started or line.startswith("probe.start=")
        if started:
            print(line)


BOTH_APPEND = "console=ttyAMA0 tavik.run=1"
BOTH_INITRD = bytes((i * 37 + (i >> 8)) & 0xFF for i in range(40_000))


def both_paths(build: Path, folder: Path) -> list:
    """(title, loader, boot arguments, expectations) of the two paths."""
    sums = probe_image.region_sums(BOTH_INITRD)
    kernel = ["checksum == ok", "entry.r0 == 0", "sctlr.m == 0", "sctlr.c == 0",
              "bootdata == fdt", "mode == svc"]
    initrd = folder / "initrd.bin"
    initrd.write_bytes(BOTH_INITRD)
    return [
        ("QEMU's loader (-kernel), virt cortex-a15", "qemu", {},
         [*kernel, "self.base == 0x40008000", "mem0.base == 0x40000000"]),
        ("EDK2 (-kernel, -append, -initrd), virt cortex-a15", "edk2",
         {"append": BOTH_APPEND, "initrd": initrd},
         [*kernel, "entry.r1 == 0xffffffff", f"chosen.bootargs == {BOTH_APPEND} initrd=initrd",
          f"initrd.size == {len(BOTH_INITRD)}", f"initrd.sum == {sums[0]:#x}",
          f"initrd.fold == {sums[1]:#x}", "efi.systab == ok", "efi.systab.boot_services == 0",
          "fdt.reservations == 0", "efi.mmap.self_type == 2"]),
    ]


def summary(title: str, report: qemu_rig.Report | None, why_not: str | None) -> list:
    if report is None:
        return [f"== {title}: NOT BOOTED", f"   {why_not}"]
    if not report.started:
        how = "timed out" if report.timed_out else f"QEMU ended with status {report.status}"
        return [f"== {title}: FAIL", f"   the kernel was never entered ({how})"]
    f = report.facts
    verdict = "PASS" if report.passed else "FAIL"
    entry = f" after {report.entry_seconds:.2f} s" if report.entry_seconds is not None else ""
    lines = [f"== {title}: {verdict}",
             f"   kernel entered{entry} at {f.get('self.base', 0):#x} in {f.get('mode')} mode, "
             f"MMU {'on' if f.get('sctlr.m') else 'off'}, "
             f"data cache {'on' if f.get('sctlr.c') else 'off'}; "
             f"r0={f.get('entry.r0', 0):#x} r1={f.get('entry.r1', 0):#x} r2={f.get('entry.r2', 0):#x}",
             f"   device tree: {f.get('bootdata')}, {f.get('mem.count', 0)} memory range(s), "
             f"{f.get('fdt.reservations', 0)} reservation(s); "
             f"command line: {f.get('chosen.bootargs', '(none)')!r}"]
    if "initrd.size" in f:
        lines.append(f"   initrd: {f['initrd.size']} bytes at {f['initrd.start']:#x}")
    if "efi.systab" in f:
        lines.append(f"   UEFI: system table {f['efi.systab']}, {f.get('efi.tables.count', 0)} "
                     f"configuration tables, memory map of {f.get('efi.mmap.count', 0)} "
                     f"descriptors ({f.get('efi.mmap.runtime', 0)} runtime, "
                     f"{f.get('efi.mmap.remapped', 0)} given virtual addresses)")
    for failure in report.failures:
        lines.append(f"   expected but not found: {failure}")
    return lines


def run_both(build: Path, out: Path | None, timeout: float) -> int:
    with tempfile.TemporaryDirectory(prefix="tavik-run-") as scratch:
        return _run_both(build, out, timeout, Path(scratch))


def _run_both(build: Path, out: Path | None, timeout: float, folder: Path) -> int:
    probe = probe_path(build)
    paths = both_paths(build, folder)
    images = {}
    why_not = {}
    for title, loader, _, expect in paths:
        kernel = probe_image.build_probe(probe, folder / f"{loader}.probe", expect)
        image = (out if out is not None and loader == "qemu" else folder / f"{loader}.img")
        built = qemu_rig.build_image(kernel, image, build)
        if built.returncode != 0:
            print(built.stderr, end="", file=sys.stderr)
            why_not[loader] = "the boot image cannot be built"
        elif loader != "qemu" and not uefi_entry(image):
            why_not[loader] = "the boot image has no UEFI entry yet, so EDK2 cannot start it"
        else:
            images[loader] = image
    with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
        runs = {loader: pool.submit(qemu_rig.boot, images[loader], "virt", loader=loader,
                                    timeout=timeout, workdir=folder / loader, **kwargs)
                for _, loader, kwargs, _ in paths if loader in images}
        reports = {loader: run.result() for loader, run in runs.items()}
    for title, loader, _, _ in paths:
        print("\n".join(summary(title, reports.get(loader), why_not.get(loader))))
    for title, loader, _, _ in paths:
        if loader in reports:
            print(f"\n-- full report: {title}")
            print_report(reports[loader])
    passed = len(reports) == len(paths) and all(r.passed for r in reports.values())
    print("run_probe: both paths passed" if passed else "run_probe: not every path passed")
    return 0 if passed else 1


def uefi_entry(image: Path) -> int:
    """AddressOfEntryPoint of the image's PE/COFF view (0: no UEFI entry)."""
    data = image.read_bytes()
    pe = int.from_bytes(data[0x3c:0x40], "little")
    return int.from_bytes(data[pe + 24 + 16:pe + 24 + 20], "little")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "image")
    parser.add_argument("--machine", default="virt", choices=sorted(qemu_rig.MACHINES))
    parser.add_argument("--loader", default="qemu", choices=qemu_rig.LOADERS)
    parser.add_argument("--append")
    parser.add_argument("--raw", action="store_true", help="boot the bare probe kernel")
    parser.add_argument("--out", type=Path, help="where the image goes (default: BUILD/probe.img)")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--both", action="store_true",
                        help="boot through QEMU's loader and through EDK2, side by side")
    args = parser.parse_args(argv)

    probe = probe_path(args.build)
    if not probe.exists():
        print(f"run_probe: {probe} is missing: build the image preset first "
              "(cmake --preset image && cmake --build --preset image)", file=sys.stderr)
        return 2
    if args.both:
        return run_both(args.build, args.out, max(args.timeout, 60))
    if args.raw:
        kernel = probe
        what = "the bare probe kernel"
    else:
        kernel = args.out or args.build / "probe.img"
        built = qemu_rig.build_image(probe, kernel, args.build)
        if built.returncode != 0:
            print(built.stderr, end="", file=sys.stderr)
            print("run_probe: the boot image cannot be built yet, so nothing was booted; "
                  "booting comes with the boot core.", file=sys.stderr)
            return 1
        what = f"the boot image {kernel}"

    print(f"run_probe: booting {what} on {args.machine} through {args.loader}")
    try:
        report = qemu_rig.boot(kernel, args.machine, loader=args.loader, append=args.append,
                               timeout=args.timeout)
    except ValueError as error:
        print(f"run_probe: {error}", file=sys.stderr)
        return 2
    if not report.started:
        how = "timed out" if report.timed_out else f"QEMU ended with status {report.status}"
        print(report.output[-2000:], end="")
        if not args.raw:
            show_layout(kernel)
        needs = "the UEFI stub" if args.loader in UEFI_LOADERS else "the boot core"
        print(f"run_probe: the probe kernel never reported ({how}): the image did not reach "
              f"the kernel; booting this way comes with {needs}.", file=sys.stderr)
        return 1
    print_report(report)
    if report.passed:
        print("run_probe: the probe kernel passed")
        return 0
    how = "timed out" if report.timed_out else f"exit status {report.status}"
    print(f"run_probe: the probe kernel did not pass (result {report.result}, {how})",
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
