"""The host side of the probe, without booting: the expectation language,
the records it writes, padding to an exact size, the checksum, and the
reading of its report."""
import itertools
import struct
import subprocess
from pathlib import Path

import pytest

import probe_image
import qemu_rig
from probe_image import ALL_ONES, Expectation, ProbeError, parse_expectation

PYTHON = "/usr/bin/python3"

PARSED = [
    ("mode == svc", Expectation("mode", "text_equal", text="svc")),
    ("entry.r1 == 0x8e0", Expectation("entry.r1", "equal", 0x8E0)),
    ("mem.count == 2", Expectation("mem.count", "equal", 2)),
    ("entry.r0 != 0", Expectation("entry.r0", "not_equal", 0)),
    ("cpsr & 0xc0 == 0xc0", Expectation("cpsr", "equal", 0xC0, 0xC0)),
    ("cpsr&0x1f!=0x1a", Expectation("cpsr", "not_equal", 0x1A, 0x1F)),
    ("self.base < 0x48000000", Expectation("self.base", "below", 0x48000000)),
    ("efi.mmap.count >= 1", Expectation("efi.mmap.count", "at_least", 1)),
    ("chosen.bootargs ~ console=ttyAMA0", Expectation("chosen.bootargs", "text_has",
                                                      text="console=ttyAMA0")),
    ("fdt.model == tavik-test vexpress-a9", Expectation("fdt.model", "text_equal",
                                                        text="tavik-test vexpress-a9")),
    ("chosen.tavik,initrd-start exists", Expectation("chosen.tavik,initrd-start", "exists")),
    ("chosen.u-boot,version absent", Expectation("chosen.u-boot,version", "absent")),
    ("  mem0.base == 0  ", Expectation("mem0.base", "equal", 0)),
]


@pytest.mark.parametrize("text, expected", PARSED, ids=[t for t, _ in PARSED])
def test_expectation_language(text, expected):
    assert parse_expectation(text) == expected


MALFORMED = [
    "",
    "mode",
    "mode = svc",            # one '=' is not a comparison
    "self.base < high",      # ordering needs a number
    "self.base >= 0x",
    "cpsr & 0xc0 == svc",    # masked test needs numbers
    "cpsr & mask == 0",
    "mode exist",
]


@pytest.mark.parametrize("text", MALFORMED)
def test_malformed_expectations_are_refused(text):
    with pytest.raises(ProbeError):
        parse_expectation(text)


@pytest.mark.parametrize("record", [
    Expectation("k" * 48, "exists"),                    # no room for the NUL
    Expectation("", "exists"),
    Expectation("chosen.bootargs", "text_has", text="x" * 64),
    Expectation("cpsr", "equal", 1 << 64),
])
def test_records_that_do_not_fit_are_refused(record):
    with pytest.raises(ProbeError):
        record.pack()


def test_records_land_where_the_probe_reads_them(probe_base, tmp_path):
    texts = ["cpsr & 0xc0 == 0xc0", "chosen.bootargs ~ quiet", "mem0.base absent"]
    out = probe_image.build_probe(probe_base, tmp_path / "p.bin", texts)
    data = out.read_bytes()
    header = probe_image.ProbeImage(data)
    assert struct.unpack_from("<I", data, 40)[0] == 3
    at = header.expect_offset
    op, _, value, mask, key, text = struct.unpack_from(probe_image.EXPECT_FORMAT, data, at)
    assert (op, value, mask, key.rstrip(b"\0")) == (1, 0xC0, 0xC0, b"cpsr")
    op, _, _, mask, key, text = struct.unpack_from(probe_image.EXPECT_FORMAT, data,
                                                   at + probe_image.EXPECT_BYTES)
    assert (op, mask, key.rstrip(b"\0"), text.rstrip(b"\0")) == \
        (8, ALL_ONES, b"chosen.bootargs", b"quiet")
    # Rewriting with fewer records clears the ones left behind.
    again = probe_image.ProbeImage(data)
    again.set_expectations(["mode == svc"])
    rewritten = again.finish()
    second = rewritten[at + probe_image.EXPECT_BYTES:at + 3 * probe_image.EXPECT_BYTES]
    assert second == bytes(len(second))


def test_capacity_is_enforced(probe_base):
    probe = probe_image.ProbeImage.load(probe_base)
    probe.set_expectations(["mode == svc"] * probe_image.EXPECT_CAPACITY)
    with pytest.raises(ProbeError):
        probe.set_expectations(["mode == svc"] * (probe_image.EXPECT_CAPACITY + 1))


def reference_sums(data, rw_start, rw_end):
    """Word by word, as the probe's loop runs."""
    total = fold = 0
    for first, last in ((12, rw_start), (rw_end, len(data))):
        for (word,) in struct.iter_unpack("<I", data[first:last]):
            total = (total + word) & 0xFFFFFFFF
            fold = (fold + total) & 0xFFFFFFFF
    return total, fold


def test_checksum_matches_a_word_by_word_run(probe_base):
    probe = probe_image.ProbeImage.load(probe_base)
    probe.pad_to(probe.core_size + 4 * 1001)
    data = probe.finish()
    assert struct.unpack_from("<II", data, 4) == reference_sums(data, probe.rw_start, probe.rw_end)


def test_checksum_sees_changed_and_swapped_words(probe_base):
    probe = probe_image.ProbeImage.load(probe_base)
    probe.pad_to(probe.core_size + 4096)
    data = bytearray(probe.finish())
    assert probe_image.verify(bytes(data))
    changed = bytearray(data)
    changed[probe.core_size + 100] ^= 1
    assert not probe_image.verify(bytes(changed))
    # Two different words swapped keep the plain sum but not the fold.
    a, b = probe.core_size + 8, probe.core_size + 400
    swapped = bytearray(data)
    swapped[a:a + 4], swapped[b:b + 4] = data[b:b + 4], data[a:a + 4]
    assert data[a:a + 4] != data[b:b + 4]
    assert not probe_image.verify(bytes(swapped))
    # The writable zone is the probe's own scratch space and is left out.
    scratch = bytearray(data)
    scratch[probe.rw_start] ^= 0xFF
    assert probe_image.verify(bytes(scratch))


@pytest.mark.parametrize("size", [21_578_468, 1 << 20])
def test_padding_reaches_the_exact_size_with_arm_code(size, probe_base):
    probe = probe_image.ProbeImage.load(probe_base)
    probe.pad_to(size)
    data = probe.finish()
    assert len(data) == size and probe_image.verify(data)
    assert struct.unpack_from("<I", data, 16)[0] == size
    first_source = probe_image.elf_code_and_data(probe_image.DEFAULT_PAD_SOURCES[0])
    padding = data[probe.core_size:]
    assert padding.startswith(first_source[:min(len(first_source), len(padding))])
    # Real code, not a fill pattern: many distinct words.
    words = set(itertools.islice(struct.iter_unpack("<I", padding), 0, 65536))
    assert len(words) > 10000


@pytest.mark.parametrize("size", [21_578_466, 1000])
def test_padding_refuses_sizes_it_cannot_make(size, probe_base):
    probe = probe_image.ProbeImage.load(probe_base)
    with pytest.raises(ProbeError):
        probe.pad_to(size)


def test_padding_refuses_a_source_that_is_not_arm(probe_base, tmp_path):
    probe = probe_image.ProbeImage.load(probe_base)
    with pytest.raises(ProbeError):
        probe.pad_to(probe.core_size + 64, sources=["/bin/true"])


def test_not_a_probe_is_refused(tmp_path):
    with pytest.raises(ProbeError):
        probe_image.ProbeImage(bytes(4096))


def test_padding_from_a_debian_package(probe_base, tmp_path):
    # A package as `apt-get download` leaves it: ARM code among other files.
    root = tmp_path / "pkg"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        "Package: pad-test\nVersion: 1\nArchitecture: armel\n"
        "Maintainer: nobody <nobody@localhost>\nDescription: padding test\n")
    lib = sorted(p for p in probe_image.DEFAULT_PAD_SOURCES if "libm.so" in p)[0]
    (root / "usr" / "lib").mkdir(parents=True)
    (root / "usr" / "lib" / "libm.so.6").write_bytes(open(lib, "rb").read())
    (root / "usr" / "lib" / "README").write_text("not code\n")
    deb = tmp_path / "pad-test.deb"
    subprocess.run(["dpkg-deb", "-b", str(root), str(deb)], check=True, capture_output=True)

    probe = probe_image.ProbeImage.load(probe_base)
    probe.pad_to(probe.core_size + 100_000, sources=[deb])
    data = probe.finish()
    assert data[probe.core_size:] == probe_image.elf_code_and_data(lib)[:100_000]
    with pytest.raises(ProbeError):
        probe.pad_to(probe.core_size + 64, sources=[tmp_path / "pkg" / "usr" / "lib" / "README"])


def test_link_time_addresses_in_the_got_are_caught(probe_base, tmp_path):
    # The built probe has none; an object that reaches a global through the
    # GOT (default visibility under -fpic) leaves a link-time address there,
    # which would point into nothing once the probe runs elsewhere.
    probe_image.check_position_independent(probe_base.with_name("probe.elf"))
    source = tmp_path / "reach.c"
    source.write_text("extern int far_away;\nint reach(void) { return far_away; }\n"
                      "int far_away = 1;\n")
    obj = tmp_path / "reach.o"
    elf = tmp_path / "reach.elf"
    script = probe_image.Path(probe_image.__file__).parent / "probe" / "probe.ld"
    subprocess.run(["arm-none-eabi-gcc", "-c", "-O2", "-marm", "-fpic", "-o", str(obj),
                    str(source)], check=True, capture_output=True)
    subprocess.run(["arm-none-eabi-ld", "-T", str(script), "-o", str(elf), str(obj)],
                   check=True, capture_output=True)
    with pytest.raises(ProbeError, match="link-time address"):
        probe_image.check_position_independent(elf)


def test_report_is_read_after_whatever_the_loader_printed():
    output = ("U-Boot 2023.01\r\nbootargs=not a fact of the probe\r\n"
              "\x1b[0m\x1b[37mShell> probe.start=1\r\nmode=svc\r\nmem0.base=0x40000000\r\n"
              "chosen.bootargs=console=ttyAMA0 root=/dev/vda\r\nfdt.version=17\r\n"
              "expect.fail=mode == hyp: differs (got svc)\r\nmode=hyp\r\n"
              "probe.result=fail\r\nafter=ignored\r\n")
    facts, failures = qemu_rig.parse_report(output)
    assert facts == {"probe.start": 1, "mode": "svc", "mem0.base": 0x40000000,
                     "chosen.bootargs": "console=ttyAMA0 root=/dev/vda", "fdt.version": 17,
                     "probe.result": "fail"}
    assert failures == ["mode == hyp: differs (got svc)"]
    assert qemu_rig.parse_report("no probe here\n") == ({}, [])


def test_command_line_makes_and_checks_a_probe(probe_base, tmp_path):
    tool = [PYTHON, str(Path(probe_image.__file__))]
    out = tmp_path / "cli.bin"
    made = subprocess.run([*tool, "make", "--probe", str(probe_base), "--out", str(out),
                           "--expect", "mode == svc", "--expect", "cpsr & 0xc0 == 0xc0",
                           "--pad-to", "100,004"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    assert out.stat().st_size == 100_004
    assert probe_image.ProbeImage.load(out).expectations_count == 2
    checked = subprocess.run([*tool, "check", str(out)], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout) == (0, "checksum ok\n")
    damaged = bytearray(out.read_bytes())
    damaged[-1] ^= 1
    out.write_bytes(bytes(damaged))
    checked = subprocess.run([*tool, "check", str(out)], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout) == (1, "checksum bad\n")
    refused = subprocess.run([*tool, "make", "--probe", str(probe_base), "--out",
                              str(tmp_path / "x.bin"), "--expect", "mode = svc"],
                             capture_output=True, text=True)
    assert refused.returncode == 1 and "not an expectation" in refused.stderr
