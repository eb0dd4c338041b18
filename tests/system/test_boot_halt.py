"""A boot that cannot reach the kernel ends in halt_with_message.

The image carries the probe with one byte of its .xz payload changed. The
probe must never start, and after the decoder has given up the program
counter, read through QEMU's QMP monitor, must stay inside
halt_with_message, at its run-time address (inside the self-copy when the
image moved itself). There the zero data, read through the monitor as well,
shows what the boot wrote over the rig's pattern: a clear of 66 steps of 16
bytes, no more and no less.
"""
import json
import os
import signal
import socket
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

    def words(self, address: int, count: int) -> list:
        """`count` little-endian words of guest memory from `address`."""
        text = self.command("human-monitor-command",
                            **{"command-line": f"xp /{count}wx {address:#x}"})["return"]
        values = [int(field, 16) for line in text.splitlines() for field in line.split()[1:]]
        assert len(values) == count, text
        return values

    def program_counter(self) -> int:
        text = self.command("human-monitor-command", **{"command-line": "info registers"})
        for field in text["return"].split():
            if field.startswith("R15="):
                return int(field[4:], 16)
        raise AssertionError(f"no R15 in {text}")


def crc32_table() -> list:
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xedb88320 if c & 1 else c >> 1
        table.append(c)
    return table


def assert_zero_data(qmp: Qmp, syms: dict, base: int, kernel: int):
    """At the halt the zero data at `base` (the run-time image start) holds
    what the boot wrote, over a clear of exactly 66 steps of 16 bytes: the
    heap rewound with no block live, the CRC table, the last step's 8 bytes
    of zeros at the bottom of the stack and the rig's pattern behind them."""
    start, end = syms["zero_data_start"][0], syms["zero_data_end"][0]
    cleared = (end - start + 15) // 16 * 16
    words = qmp.words(base + start, cleared // 4 + 1)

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

    qmp_path = tmp_path / "qmp.sock"
    args = qemu_rig.qemu_command(broken, machine, workdir=tmp_path)
    args += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
    proc = subprocess.Popen([qemu_rig.QEMU, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, QEMU_AUDIO_DRV="none"), start_new_session=True)
    try:
        qmp = Qmp(qmp_path, time.monotonic() + 10)
        deadline = time.monotonic() + GIVE_UP_SECONDS
        seen = []
        inside = 0
        while time.monotonic() < deadline and inside < STEADY_READINGS:
            pc = qmp.program_counter()
            seen.append(pc)
            inside = inside + 1 if halt <= pc < halt + size else 0
            time.sleep(POLL_SECONDS)
        assert proc.poll() is None, "QEMU ended: something left the halt"
        if inside == STEADY_READINGS:
            assert_zero_data(qmp, syms, load + (copy.displacement if copy else 0), kernel)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        output = proc.communicate()[0].decode(errors="replace")
    assert "probe.start" not in output, output
    # Once the decoder has failed, reading after reading lies in the halt.
    assert inside == STEADY_READINGS, \
        f"pc {[hex(p) for p in seen[-8:]]} not in halt_with_message {halt:#x}+{size:#x}"
