"""A boot that cannot reach the kernel ends in halt_with_message.

The image carries the probe with one byte of its .xz payload changed, or
with an unpacked-size word smaller than what its stream unpacks to. The
probe must never start, and after the decoder has given up the program
counter, read through QEMU's QMP monitor, must stay inside
halt_with_message, at its run-time address (inside the self-copy when the
image moved itself). A stream longer than its size word must not write a
byte past the kernel's end: a canary put there before the boot is read back
through the monitor. At the halt the zero data, read through the monitor as
well, shows what the boot wrote over the rig's pattern: a clear of whole
16-byte steps, no more and no less.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

import boot_core_helpers as core
import qemu_rig

GIVE_UP_SECONDS = 15.0
POLL_SECONDS = 0.2
STEADY_READINGS = 4


class Qmp:
    def __init__(self, path: Path, deadline: float):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buffer = b""
        self._reply()  # greeting
        self.command("qmp_capabilities")

    def _reply(self) -> dict:
        while True:
            while b"\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise EOFError("QMP closed")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\n", 1)
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name: str, **arguments) -> dict:
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        return self._reply()

    def read_memory(self, address: int, size: int, path: Path) -> bytes:
        self.command("pmemsave", val=address, size=size, filename=str(path))
        return path.read_bytes()

    def register(self, name: str) -> int:
        """A register of `info registers` by its name there (R15, PSR)."""
        text = self.command("human-monitor-command", **{"command-line": "info registers"})
        for field in text["return"].split():
            if field.startswith(name + "="):
                return int(field[len(name) + 1:], 16)
        raise AssertionError(f"no {name} in {text}")

    def program_counter(self) -> int:
        return self.register("R15")


def crc32_table() -> list:
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xedb88320 if c & 1 else c >> 1
        table.append(c)
    return table


def zero_data_span(syms: dict) -> tuple:
    """Offset of the zero data and the bytes that its clear writes (whole
    16-byte steps)."""
    start, end = syms["zero_data_start"][0], syms["zero_data_end"][0]
    return start, (end - start + 15) // 16 * 16


def assert_zero_data(words: list, syms: dict, base: int, kernel: int):
    """`words` from the zero data at `base` (the run-time image start) on,
    one past its clear, read at the halt: the heap rewound with no block
    live, the CRC table, the last step's zeros at the bottom of the stack
    and the rig's pattern right behind them."""
    start, cleared = zero_data_span(syms)
    end = syms["zero_data_end"][0]

    def at(name):
        return words[(syms[name][0] - start) // 4]

    stack_top = base + syms["boot_stack_top"][0]
    assert (at("heap_start"), at("heap_end")) == (stack_top, stack_top + 0x10000)
    assert at("unpack_target") == kernel
    assert (at("heap_live"), at("heap_cursor")) == (0, stack_top)
    lut = (syms["crc32_lut"][0] - start) // 4
    assert words[lut:lut + 256] == crc32_table()
    assert words[(end - start) // 4:cleared // 4] == [0] * ((cleared - (end - start)) // 4)
    assert words[cleared // 4] == qemu_rig.DIRTY_RAM_WORD, "the clear ran past its last step"


def damage(image: Path, out: Path, where: str) -> Path:
    syms = core.symbols(Path(str(image) + ".elf"))
    start, end = syms["payload_start"][0], syms["payload_end"][0]
    stream_end = end - 4  # the unpacked-size word follows the stream
    offset = {
        "stream-header-magic": start + 1,
        "stream-flags": start + 7,
        "block-data": start + (stream_end - start) // 2,
        "stream-footer-magic": stream_end - 1,
    }[where]
    data = bytearray(image.read_bytes())
    data[offset] ^= 0x10  # the image is linked at 0: file offset = address
    out.write_bytes(bytes(data))
    return out


@pytest.mark.parametrize("machine", ["virt", "virt-hyp"])
@pytest.mark.parametrize("where", ["stream-header-magic", "stream-flags", "block-data",
                                   "stream-footer-magic"])
def test_damaged_payload_halts_in_halt_with_message(where, machine, make_probe, make_image,
                                                    tmp_path):
    probe = make_probe([])
    image = make_image(probe)
    broken = damage(image, tmp_path / "broken.img", where)
    syms = core.symbols(Path(str(image) + ".elf"))
    load = qemu_rig.MACHINES[machine].kernel_address
    kernel = qemu_rig.MACHINES[machine].ram_base + core.KERNEL_OFFSET
    copy = core.SelfCopy.expected(syms, load, kernel, probe.stat().st_size)
    halt, size = syms["halt_with_message"]
    halt += load + (copy.displacement if copy else 0)
    assert size > 0

    args = qemu_rig.qemu_command(broken, machine, workdir=tmp_path)
    base = load + (copy.displacement if copy else 0)
    start, cleared = zero_data_span(syms)
    with HaltedQemu(args, tmp_path, halt, size) as q:
        zero_data = q.qmp.read_memory(base + start, cleared + 4, tmp_path / "zero-data.bin") \
            if q.inside == STEADY_READINGS else b""
    q.check()
    assert_zero_data(list(struct.unpack(f"<{len(zero_data) // 4}I", zero_data)), syms, base, kernel)


class HaltedQemu:
    """QEMU run with a QMP monitor until the program counter has stayed in
    halt_with_message for a few readings (or a time limit passed); memory
    can be read while it sits there."""

    def __init__(self, args, workdir: Path, halt: int, size: int):
        self.qmp_path = workdir / "qmp.sock"
        self.args = [*args, "-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        self.workdir, self.halt, self.size = workdir, halt, size

    def __enter__(self):
        self.proc = subprocess.Popen([qemu_rig.QEMU, *self.args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, QEMU_AUDIO_DRV="none"),
                                     start_new_session=True)
        try:
            self.qmp = Qmp(self.qmp_path, time.monotonic() + 10)
            deadline = time.monotonic() + GIVE_UP_SECONDS
            self.seen = []
            self.inside = 0
            while time.monotonic() < deadline and self.inside < STEADY_READINGS:
                pc = self.qmp.program_counter()
                self.seen.append(pc)
                self.inside = self.inside + 1 if self.halt <= pc < self.halt + self.size else 0
                time.sleep(POLL_SECONDS)
            self.running = self.proc.poll() is None
        except (OSError, EOFError) as e:
            self.__exit__(None, None, None)
            raise AssertionError(f"no QMP monitor ({e}); QEMU said: {self.output}") from e
        return self

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.output = self.proc.communicate()[0].decode(errors="replace")
        return False

    def check(self):
        assert self.running, "QEMU ended: something left the halt"
        assert "probe.start" not in self.output, self.output
        # Once the decoder has failed, reading after reading lies in the halt.
        assert self.inside == STEADY_READINGS, \
            f"pc {[hex(p) for p in self.seen[-8:]]} not in halt_with_message {self.halt:#x}+{self.size:#x}"


# QEMU's own tree takes the first MiB of RAM, where nothing else may be
# loaded: the kernel reaches well beyond it, and the image lies far above.
PLACED_AT = 0x41000000  # no self-copy, nothing of the image near the kernel
KERNEL = 0x40000000 + core.KERNEL_OFFSET  # the default start, without boot data
PROBE_BYTES = 2 << 20
CANARY = bytes(range(251)) * 261  # 65,511 bytes no decoded run is likely to repeat


def with_size_word(image: Path, out: Path, word=None, shrink_by: int = 0) -> int:
    """A copy of the image whose unpacked-size word is `word`, or `shrink_by`
    less than what its stream unpacks to; gives the new word."""
    end = core.symbols(Path(str(image) + ".elf"))["payload_end"][0]
    data = bytearray(image.read_bytes())  # linked at 0: file offset = address
    if word is None:
        word = int.from_bytes(data[end - 4:end], "little") - shrink_by
    data[end - 4:end] = word.to_bytes(4, "little")
    out.write_bytes(bytes(data))
    return word


def shrink_size_word(image: Path, out: Path, by: int) -> int:
    return with_size_word(image, out, shrink_by=by)


@pytest.mark.parametrize("short_by", [1, 3000, 100_000])
def test_stream_longer_than_its_size_word_halts_and_leaves_past_the_kernel_alone(
        short_by, make_probe, make_image, tmp_path):
    probe = make_probe([], pad_to=PROBE_BYTES)
    image = make_image(probe)
    word = shrink_size_word(image, tmp_path / "short.img", short_by)
    assert word == PROBE_BYTES - short_by
    syms = core.symbols(Path(str(image) + ".elf"))
    assert core.SelfCopy.expected(syms, PLACED_AT, KERNEL, PROBE_BYTES) is None
    halt, size = syms["halt_with_message"]
    canary = tmp_path / "canary.bin"
    canary.write_bytes(CANARY)
    stub = tmp_path / "loader-stub.bin"
    stub.write_bytes(core.loader_stub(0, 0, 0, PLACED_AT))
    stub_at = core.stub_address("virt")
    args = [*qemu_rig.machine_args(qemu_rig.MACHINES["virt"]), *qemu_rig.COMMON_ARGS,
            "-device", f"loader,file={tmp_path / 'short.img'},addr={PLACED_AT:#x},force-raw=on",
            "-device", f"loader,file={canary},addr={KERNEL + word:#x},force-raw=on",
            "-device", f"loader,file={stub},addr={stub_at:#x},force-raw=on",
            "-device", f"loader,addr={stub_at:#x},cpu-num=0"]
    with HaltedQemu(args, tmp_path, PLACED_AT + halt, size) as q:
        after = q.qmp.read_memory(KERNEL + word, len(CANARY), tmp_path / "after.bin") if q.running else b""
        before = q.qmp.read_memory(KERNEL, 64, tmp_path / "before.bin") if q.running else b""
    q.check()
    assert after == CANARY, f"the {len(CANARY)} bytes past kernel + size word were written"
    # The decoder did run: the kernel's first bytes are the probe's, but for
    # the BL instructions, which the branch filter converts only once the
    # block has ended.
    want = probe.read_bytes()[:64]
    assert [before[i:i + 4] for i in range(0, 64, 4) if want[i + 3] != 0xEB] == \
        [want[i:i + 4] for i in range(0, 64, 4) if want[i + 3] != 0xEB]


# A size word far too large: the kernel's end wraps round 4 GiB, or the
# self-copy above it would run past the 256 MiB that QEMU's tree describes.
# The boot core halts before it copies anything, so the halt runs where QEMU
# put the image; the processor sits there in SVC mode, not in an abort mode.
CPSR_MODE_MASK = 0x1f
CPSR_MODE_SVC = 0x13


def assert_halts_in_svc_mode(args, workdir: Path, image: Path, load: int):
    halt, size = core.symbols(Path(str(image) + ".elf"))["halt_with_message"]
    with HaltedQemu(args, workdir, load + halt, size) as q:
        mode = q.qmp.register("PSR") & CPSR_MODE_MASK if q.running else None
    q.check()
    assert mode == CPSR_MODE_SVC, f"halted in mode {mode:#x}, not SVC"


@pytest.mark.parametrize("word", [0xffffffff, 0x80000000, 0x10000000],
                         ids=["0xffffffff", "0x80000000", "0x10000000"])
def test_size_word_far_too_large_halts(word, make_probe, make_image, tmp_path):
    image = make_image(make_probe([]))
    with_size_word(image, tmp_path / "large.img", word)
    args = qemu_rig.qemu_command(tmp_path / "large.img", "virt", workdir=tmp_path)
    assert_halts_in_svc_mode(args, tmp_path, image, qemu_rig.MACHINES["virt"].kernel_address)


def test_no_ram_above_the_initrd_for_the_copy_halts(probe_base, make_image, tmp_path):
    # 48 MiB: initrd at 0x41800000, QEMU's tree at 0x41900000 (1 MiB). A
    # 23 MiB kernel from an image nearly as large: the copy's place covers
    # both, and above the tree only 22 MiB of RAM are left.
    m = core.with_memory("virt", 48)
    kernel = core.padded_kernel(probe_base, tmp_path / "kernel.bin", [], 23 << 20, 22 << 20)
    image = make_image(kernel)
    syms = core.symbols(Path(str(image) + ".elf"))
    footprint = syms["boot_heap_end"][0] - (syms["overlap_check"][0] & ~0x1f)
    assert 0x41a00000 + footprint > 0x43000000 > ((0x40008000 + (23 << 20) + 0x900) & ~0xff) + footprint
    initrd = tmp_path / "initrd.bin"
    initrd.write_bytes(bytes(1 << 20))
    args = qemu_rig.qemu_command(image, m, initrd=initrd, append="console=ttyAMA0", workdir=tmp_path)
    assert_halts_in_svc_mode(args, tmp_path, image, m.kernel_address)
