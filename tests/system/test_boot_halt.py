"""A boot that cannot reach the kernel ends in halt_with_message.

The image carries the probe with one byte of its .xz payload changed. The
probe must never start, and after the decoder has given up the program
counter, read through QEMU's QMP monitor, must stay inside
halt_with_message, at its run-time address (inside the self-copy when the
image moved itself).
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

    def program_counter(self) -> int:
        text = self.command("human-monitor-command", **{"command-line": "info registers"})
        for field in text["return"].split():
            if field.startswith("R15="):
                return int(field[4:], 16)
        raise AssertionError(f"no R15 in {text}")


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
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        output = proc.communicate()[0].decode(errors="replace")
    assert "probe.start" not in output, output
    # Once the decoder has failed, reading after reading lies in the halt.
    assert inside == STEADY_READINGS, \
        f"pc {[hex(p) for p in seen[-8:]]} not in halt_with_message {halt:#x}+{size:#x}"
