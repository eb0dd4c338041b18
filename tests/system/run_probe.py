#!/usr/bin/python3
"""Build the default boot image around the probe kernel and boot it in QEMU.

    run_probe.py --build build/image [--machine virt] [--loader qemu]
                 [--append TEXT] [--raw] [--out IMAGE] [--timeout SECONDS]

Prints the probe's report (one key=value line per fact) and ends with its
verdict. With --raw the bare probe is booted, without the boot image. When
the image cannot be built, or builds but never reaches the probe, the tool
says so and shows the image's layout instead: it does not claim a boot that
did not happen. The exit status is 0 only for a probe that passed.
"""

import argparse
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))

import qemu_rig  # noqa: E402

PYTHON = "/usr/bin/python3"
UEFI_LOADERS = ("uboot-bootefi", "edk2", "edk2-disk")


def probe_path(build: Path) -> Path:
    return build / "tests" / "system" / "probe" / "probe.bin"


def build_image(build: Path, kernel: Path, out: Path) -> subprocess.CompletedProcess:
    return subprocess.run([PYTHON, str(ROOT / "tools" / "mkimage.py"), "--build", str(build),
                           "--kernel", str(kernel), "--out", str(out)],
                          capture_output=True, text=True)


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


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "image")
    parser.add_argument("--machine", default="virt", choices=sorted(qemu_rig.MACHINES))
    parser.add_argument("--loader", default="qemu", choices=qemu_rig.LOADERS)
    parser.add_argument("--append")
    parser.add_argument("--raw", action="store_true", help="boot the bare probe kernel")
    parser.add_argument("--out", type=Path, help="where the image goes (default: BUILD/probe.img)")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args(argv)

    probe = probe_path(args.build)
    if not probe.exists():
        print(f"run_probe: {probe} is missing: build the image preset first "
              "(cmake --preset image && cmake --build --preset image)", file=sys.stderr)
        return 2
    if args.raw:
        kernel = probe
        what = "the bare probe kernel"
    else:
        kernel = args.out or args.build / "probe.img"
        built = build_image(args.build, probe, kernel)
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
