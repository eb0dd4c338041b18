"""The image under firmware that enforces UEFI Secure Boot: U-Boot built from
Debian's own source and configuration with CONFIG_EFI_SECURE_BOOT added
(scripts/build-secureboot-uboot.sh). The test makes its own keys (PK, KEK,
db, and one that is never enrolled); U-Boot keeps no variables across a
reset, so each boot enrols db, KEK and then PK with `setenv -e -at` before
it loads the image, and shows SecureBoot and SetupMode. Without the keys the
same firmware stays in setup mode and enforces nothing.

Signed by db, the image boots the probe kernel in SVC and HYP mode; not
signed, signed by the other key, or changed in one byte after signing, it is
refused by the firmware. The stub's part: "dtb=" is ignored (with its
message, once) while the firmware enforces Secure Boot, and honoured in
setup mode. Each row is one bounded QEMU run; the rows boot four at a time."""
import dataclasses
import struct
import subprocess
from pathlib import Path

import pytest

import probe_image
import qemu_rig
from uefi_common import (APPEND, MARKER_TREE, MARKER_TREE_LOADED, SVC_UNDER_FIRMWARE_MMU, UBOOT,
                         UBOOT_HYP, VIRTUAL_MAP_SET, BootPool, console_count, make_certificate,
                         sbsign)

ROOT = Path(__file__).resolve().parent.parent.parent
OWNER_GUID = "5a3d1c0e-7b2f-4e61-9c8a-3f0b6d2e4a17"   # the signature owner of the test's keys
KEY_TIMESTAMP = "2026-01-01 00:00:00"
ENROL_ORDER = ("db", "KEK", "PK")   # PK last: it ends the setup mode
SIGNERS = {"PK": "PK", "KEK": "PK", "db": "KEK"}   # who signs each variable's update

REFUSED = "Image not authenticated"
IGNORED = "EFI stub: ERROR: Ignoring DTB from command line.\n"
ENFORCED = "EFI stub: UEFI Secure Boot is enabled.\n"
FROM_FILE = "EFI stub: Using DTB from command line\n"
FROM_FIRMWARE = "EFI stub: Using DTB from configuration table\n"
DTB_APPEND = f"dtb=marker.dtb {APPEND}"
FIRMWARE_TREE = ("fdt.model ~ dummy-virt", "fdt.nodes >= 10")


@dataclasses.dataclass(frozen=True)
class SecureBootRow:
    name: str
    image: str          # "db", "other": signed by that key; "unsigned"; "db-changed"
    enrolled: bool      # keys enrolled (Secure Boot enforced), else setup mode
    expect: tuple = ()  # the probe's expectations; () for a refused image
    machine: str = "virt"
    append: str = APPEND
    timeout: float = 60

    @property
    def boots(self) -> bool:
        return bool(self.expect)


ROWS = [
    SecureBootRow("signed-svc", "db", True, (
        *UBOOT, *SVC_UNDER_FIRMWARE_MMU, *VIRTUAL_MAP_SET, f"chosen.bootargs == {APPEND}")),
    SecureBootRow("signed-hyp", "db", True, (
        *UBOOT, *UBOOT_HYP, f"chosen.bootargs == {APPEND}"), machine="virt-hyp"),
    SecureBootRow("unsigned", "unsigned", True),
    SecureBootRow("signed-by-other-key", "other", True),
    SecureBootRow("signed-then-changed", "db-changed", True),
    # The kernel gets the firmware's tree, and the command line as it was.
    SecureBootRow("signed-dtb-ignored", "db", True, (
        *UBOOT, *FIRMWARE_TREE, f"chosen.bootargs == {DTB_APPEND}"), append=DTB_APPEND),
    SecureBootRow("setup-mode-dtb", "db", False, (
        *UBOOT, *MARKER_TREE_LOADED, f"chosen.bootargs == {DTB_APPEND}"), append=DTB_APPEND),
    # The changed image boots where nothing is enforced: the firmware
    # refused it above for its signature alone.
    SecureBootRow("setup-mode-changed", "db-changed", False, (
        *UBOOT, f"chosen.bootargs == {APPEND}")),
]
BY_NAME = {r.name: r for r in ROWS}


@pytest.fixture(scope="session")
def secure_uboot() -> Path:
    """U-Boot that enforces Secure Boot, built once per machine (the install
    step builds it; here it is only found, or built when missing)."""
    built = subprocess.run(["bash", str(ROOT / "scripts" / "build-secureboot-uboot.sh")],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.fail(f"U-Boot with Secure Boot does not build:\n{built.stderr}")
    return Path(built.stdout.strip())


@pytest.fixture(scope="session")
def keys(tmp_path_factory) -> Path:
    """PK, KEK, db and "other" (never enrolled), each a key and certificate;
    for the first three also NAME.auth, the authenticated variable to enrol."""
    folder = tmp_path_factory.mktemp("secure-boot-keys")
    for name in (*ENROL_ORDER, "other"):
        make_certificate(folder, name)
    for name in ENROL_ORDER:
        signer = SIGNERS[name]
        subprocess.run(["cert-to-efi-sig-list", "-g", OWNER_GUID, str(folder / f"{name}.crt"),
                        str(folder / f"{name}.esl")], check=True, capture_output=True)
        subprocess.run(["sign-efi-sig-list", "-g", OWNER_GUID, "-t", KEY_TIMESTAMP,
                        "-c", str(folder / f"{signer}.crt"), "-k", str(folder / f"{signer}.key"),
                        name, str(folder / f"{name}.esl"), str(folder / f"{name}.auth")],
                       check=True, capture_output=True)
    return folder


def change_one_byte(signed: Path) -> Path:
    """The signed image with the last byte of its headers (padding, so that
    the image still boots where nothing is checked) changed. The signature's
    digest covers the headers but for the checksum and the certificate
    table's entry."""
    data = bytearray(signed.read_bytes())
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    size_of_headers = struct.unpack_from("<I", data, pe + 4 + 20 + 60)[0]
    at = size_of_headers - 1
    assert data[at] == 0, f"byte {at:#x} of the headers is not padding"
    data[at] = 0x5a
    out = signed.with_suffix(".changed.efi")
    out.write_bytes(data)
    return out


def image_for(row: SecureBootRow, image: Path, keys: Path) -> Path:
    if row.image == "unsigned":
        return image
    signer = "other" if row.image == "other" else "db"
    signed = sbsign(image, keys / f"{signer}.key", keys / f"{signer}.crt",
                    image.with_suffix(f".{signer}.efi"))
    return change_one_byte(signed) if row.image == "db-changed" else signed


def run_row(row: SecureBootRow, folder: Path, probe_base, build_uefi_image, uboot: Path,
            keys: Path) -> qemu_rig.Report:
    folder.mkdir(parents=True, exist_ok=True)
    probe = probe_image.build_probe(probe_base, folder / "probe.bin", row.expect)
    image = image_for(row, build_uefi_image(probe, folder / "tavik.efi"), keys)
    enrol = tuple((name, keys / f"{name}.auth") for name in ENROL_ORDER) if row.enrolled else ()
    tree = qemu_rig.compile_dts(MARKER_TREE, folder / "marker.dtb")
    return qemu_rig.boot(image, row.machine, loader="uboot-bootefi", append=row.append,
                         timeout=row.timeout, workdir=folder / "run",
                         esp_files={"marker.dtb": tree},
                         secure_boot=qemu_rig.SecureBootFirmware(uboot, enrol))


@pytest.fixture(scope="session")
def secure_boots(request, tmp_path_factory, probe_base, build_uefi_image, secure_uboot, keys):
    with BootPool.for_rows(request, __name__, BY_NAME, tmp_path_factory.mktemp("secure-boots"),
                           lambda row, where: run_row(row, where, probe_base, build_uefi_image,
                                                      secure_uboot, keys),
                           probe_base, build_uefi_image) as pool:
        yield pool


@pytest.mark.parametrize("name", [r.name for r in ROWS])
def test_the_firmware_reads_the_enrolled_state(name, secure_boots):
    # Enrolled: user mode, Secure Boot on. Not enrolled: setup mode, off.
    report = secure_boots.report(name)
    enrolled = BY_NAME[name].enrolled
    assert report.firmware_variable("SecureBoot") == bytes([enrolled]), report.explain()
    assert report.firmware_variable("SetupMode") == bytes([not enrolled]), report.explain()


@pytest.mark.parametrize("name", [r.name for r in ROWS if r.boots])
def test_an_image_the_firmware_accepts_hands_the_kernel_what_was_promised(name, secure_boots):
    report = secure_boots.report(name)
    assert report.passed, report.explain()
    assert report.failures == []
    assert report["expect.count"] == len(BY_NAME[name].expect)
    # The stub says so when, and only when, the firmware enforces Secure Boot.
    assert console_count(report, ENFORCED) == int(BY_NAME[name].enrolled), report.explain()


@pytest.mark.parametrize("name", [r.name for r in ROWS if not r.boots])
def test_the_firmware_refuses_an_image_db_did_not_sign(name, secure_boots):
    report = secure_boots.report(name)
    assert not report.timed_out, report.explain()
    assert REFUSED in report.output, report.explain()
    assert not report.started and "EFI stub:" not in report.output, report.explain()


def test_dtb_option_is_ignored_while_secure_boot_is_enforced(secure_boots):
    report = secure_boots.report("signed-dtb-ignored")
    assert report.passed, report.explain()
    assert console_count(report, IGNORED) == 1, report.explain()
    assert console_count(report, FROM_FIRMWARE) == 1, report.explain()
    assert FROM_FILE not in report.output, report.explain()


def test_dtb_option_loads_the_file_in_setup_mode(secure_boots):
    report = secure_boots.report("setup-mode-dtb")
    assert report.passed, report.explain()
    assert console_count(report, FROM_FILE) == 1, report.explain()
    assert IGNORED not in report.output and FROM_FIRMWARE not in report.output, report.explain()
