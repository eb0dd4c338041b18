"""Fixtures of the system tests: the built probe kernel, probes built to
expect something, and boot images that carry a probe."""
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))

import probe_image  # noqa: E402
import qemu_rig  # noqa: E402

image_build_dir = qemu_rig.image_build_dir
build_image = qemu_rig.build_image


def built_probe_path(build: Path) -> Path:
    return build / "tests" / "system" / "probe" / "probe.bin"


@pytest.fixture(scope="session")
def probe_base() -> Path:
    """The probe as the image build left it, built now if it is missing."""
    path = built_probe_path(image_build_dir())
    if not path.exists():
        subprocess.run(["cmake", "--preset", "image"], cwd=ROOT, check=True, capture_output=True)
        built = subprocess.run(["cmake", "--build", "--preset", "image", "--target", "probe"],
                               cwd=ROOT, capture_output=True, text=True)
        if built.returncode != 0 or not path.exists():
            pytest.fail(f"the probe kernel does not build:\n{built.stdout}{built.stderr}")
    return path


@pytest.fixture
def make_probe(probe_base, tmp_path):
    """make_probe(expectations, pad_to=None, name="probe.bin") -> a finished probe file."""
    def make(expectations=(), pad_to=None, name="probe.bin"):
        return probe_image.build_probe(probe_base, tmp_path / name, expectations, pad_to)
    return make


@pytest.fixture(scope="session")
def image_readiness(probe_base, tmp_path_factory):
    """None when a boot image carrying the probe builds and reaches the probe
    through QEMU's loader. The legacy path is built, so anything else fails
    every test that boots an image, rather than skipping it."""
    out = tmp_path_factory.mktemp("readiness") / "probe.img"
    built = build_image(probe_base, out)
    if built.returncode != 0:
        first = (built.stderr.strip().splitlines() or ["(no message)"])[:3]
        reason = "the boot image cannot be built yet: " + " / ".join(first)
    else:
        report = qemu_rig.boot(out, "virt", timeout=20)
        reason = None if report.started else \
            "the boot image does not reach the kernel yet (no probe report under QEMU's loader)"
    if reason:
        pytest.fail(reason)
    return reason


def uefi_entry_point(image: Path) -> int:
    """AddressOfEntryPoint of the image's PE/COFF view (0 while it has no
    UEFI entry)."""
    data = image.read_bytes()
    pe = int.from_bytes(data[0x3c:0x40], "little")
    optional_header = pe + 4 + 20
    return int.from_bytes(data[optional_header + 16:optional_header + 20], "little")


@pytest.fixture(scope="session")
def uefi_readiness(image_readiness, tmp_path_factory, probe_base):
    """None when the boot image can also start from UEFI firmware. The UEFI
    stub is built, so an image without a UEFI entry fails every test that
    boots through firmware, rather than skipping it."""
    if image_readiness:
        return image_readiness
    out = tmp_path_factory.mktemp("uefi-readiness") / "probe.img"
    built = build_image(probe_base, out)
    assert built.returncode == 0, built.stderr
    if not uefi_entry_point(out):
        pytest.fail("the boot image has no UEFI entry")
    return None


@pytest.fixture
def make_image(request, tmp_path):
    """make_image(probe_file, uefi=False) -> a boot image carrying it; skips
    while the image cannot boot that way."""
    def make(probe_file, uefi=False):
        reason = request.getfixturevalue("uefi_readiness" if uefi else "image_readiness")
        if reason:
            pytest.skip(reason)
        out = tmp_path / (Path(probe_file).stem + ".img")
        built = build_image(probe_file, out)
        assert built.returncode == 0, built.stderr
        return out
    return make


@pytest.fixture(scope="session")
def build_uefi_image(uefi_readiness):
    """build_uefi_image(probe_file, out) -> a boot image carrying the probe,
    for tests that boot many images from one session fixture; skips while the
    image cannot start from UEFI firmware."""
    def make(probe_file, out):
        if uefi_readiness:
            pytest.skip(uefi_readiness)
        built = build_image(probe_file, out)
        assert built.returncode == 0, built.stderr
        return out
    return make
