#!/usr/bin/python3
"""Wall time from QEMU's start to the kernel's entry, through each way the
image boots, side by side in one run.

    boot_times.py --image IMAGE [--runs N]

IMAGE is a built boot image whose kernel is the probe (tools/mkimage.py
around build/image/tests/system/probe/probe.bin): the time ends at the
probe's first line on the console. Each way is booted N times (default 3)
one after the other, so the ways do not compete for the host; the fastest
and the median run are printed. Not a test: the numbers depend on the host.
"""
import argparse
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))

import qemu_rig  # noqa: E402

APPEND = "console=ttyAMA0"
WAYS = [
    ("QEMU's loader (legacy entry)", "qemu", "virt", False),
    ("EDK2, -kernel from fw_cfg", "edk2", "virt", True),
    ("EDK2, \\EFI\\BOOT\\BOOTARM.EFI", "edk2-disk", "virt", False),
    ("EDK2, shell startup.nsh", "edk2-shell", "virt", True),
    ("U-Boot bootefi, SVC", "uboot-bootefi", "virt", True),
    ("U-Boot bootefi, HYP", "uboot-bootefi", "virt-hyp", True),
]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--image", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args(argv)
    failed = False
    with tempfile.TemporaryDirectory(prefix="tavik-times-") as scratch:
        for title, loader, machine, with_options in WAYS:
            times = []
            for run in range(args.runs):
                report = qemu_rig.boot(args.image, machine, loader=loader,
                                       append=APPEND if with_options else None,
                                       timeout=args.timeout,
                                       workdir=Path(scratch) / f"{loader}-{machine}-{run}")
                if not report.passed or report.entry_seconds is None:
                    print(f"{title:32s} did not reach a passing kernel:\n{report.explain()}",
                          file=sys.stderr)
                    failed = True
                    break
                times.append(report.entry_seconds)
            if times:
                print(f"{title:32s} {min(times):6.2f} s  (median {statistics.median(times):.2f} s "
                      f"over {len(times)} runs)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
