"""`make run`'s command: it boots and shows the probe's report, and it never
claims a boot that did not happen."""
import subprocess
from pathlib import Path

from qemu_rig import image_build_dir

HERE = Path(__file__).resolve().parent
TOOL = HERE / "run_probe.py"
PYTHON = "/usr/bin/python3"


def run_tool(*args):
    return subprocess.run([PYTHON, str(TOOL), *args], capture_output=True, text=True, timeout=120)


def test_raw_probe_report_is_printed(probe_base):
    r = run_tool("--build", str(image_build_dir()), "--raw", "--machine", "vexpress-a9")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert "bootdata=atags" in lines and "probe.result=pass" in lines
    assert lines[-1] == "run_probe: the probe kernel passed"


def test_boot_image_run_matches_what_the_image_can_do(probe_base, image_readiness, tmp_path):
    r = run_tool("--build", str(image_build_dir()), "--out", str(tmp_path / "probe.img"))
    if image_readiness is None:
        assert r.returncode == 0, r.stdout + r.stderr
        assert "probe.result=pass" in r.stdout.splitlines()
    else:
        assert r.returncode == 1
        assert "passed" not in r.stdout
        assert "comes with the boot core" in r.stderr


def test_a_firmware_path_that_cannot_boot_yet_says_so(probe_base, image_readiness,
                                                      uefi_readiness, tmp_path):
    if uefi_readiness is None:
        return  # the UEFI scenarios of test_probe_boot.py cover the working path
    r = run_tool("--build", str(image_build_dir()), "--out", str(tmp_path / "probe.img"),
                 "--loader", "edk2", "--timeout", "4")
    assert r.returncode == 1
    assert "probe.result" not in r.stdout
    assert "comes with the UEFI stub" in r.stderr


def test_both_paths_are_summed_up_above_their_reports(probe_base, image_readiness,
                                                      uefi_readiness, tmp_path):
    r = run_tool("--build", str(image_build_dir()), "--both", "--out", str(tmp_path / "p.img"))
    lines = r.stdout.splitlines()
    qemu = lines.index("== QEMU's loader (-kernel), virt cortex-a15: PASS")
    assert lines[qemu + 1].startswith("   kernel entered after ")
    assert " at 0x40008000 in svc mode, MMU off, data cache off; r0=0x0 " in lines[qemu + 1]
    edk2 = [i for i, line in enumerate(lines) if line.startswith("== EDK2 (")]
    assert len(edk2) == 1 and qemu < edk2[0]
    first_report = lines.index("-- full report: QEMU's loader (-kernel), virt cortex-a15")
    assert edk2[0] < first_report, "the summaries come above the full reports"
    if uefi_readiness is None:
        assert lines[edk2[0]].endswith(": PASS"), r.stdout + r.stderr
        assert any("command line: 'console=ttyAMA0 tavik.run=1 initrd=initrd'" in line
                   for line in lines[edk2[0]:first_report])
        assert any(line.startswith("   initrd: 40000 bytes at ") for line in lines)
        assert r.returncode == 0 and lines[-1] == "run_probe: both paths passed"
    else:
        assert lines[edk2[0]].endswith(": NOT BOOTED")
        assert "no UEFI entry yet" in lines[edk2[0] + 1]
        assert r.returncode == 1 and lines[-1] == "run_probe: not every path passed"


def test_missing_build_is_reported(tmp_path):
    r = run_tool("--build", str(tmp_path / "nowhere"), "--raw")
    assert r.returncode == 2 and "missing" in r.stderr
