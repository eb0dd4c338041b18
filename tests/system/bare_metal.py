"""Small bare-metal test programs for QEMU's loader.

Assembly files and one freestanding C++ file are built for ARMv7-A and linked
into one flat, position-independent block at 0 that QEMU's loader enters at
its first byte, like a kernel. Shared sources are included by their path
from the repository root.
"""
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
CROSS = "arm-none-eabi-"
ARCH = ["-march=armv7-a", "-marm", "-mfloat-abi=soft"]
INCLUDE = [f"-I{ROOT}"]
CXXFLAGS = ["-std=c++20", "-O2", "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fpic",
            "-fvisibility=hidden", "-fno-stack-protector", "-Wall", "-Wextra", "-Werror"]


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, f"{' '.join(map(str, cmd))}\n{proc.stdout}{proc.stderr}"


def build_flat_program(out: Path, name: str, asm_sources, cpp_source: Path,
                       linker_script: Path) -> Path:
    """Builds the program in `out`; returns the raw binary."""
    objs = []
    for source in asm_sources:
        obj = out / (Path(source).stem + ".o")
        run([CROSS + "gcc", "-c", *ARCH, *INCLUDE, "-o", obj, source])
        objs.append(obj)
    cpp_obj = out / (Path(cpp_source).stem + ".o")
    run([CROSS + "g++", "-c", *CXXFLAGS, *ARCH, *INCLUDE, "-o", cpp_obj, cpp_source])
    elf = out / f"{name}.elf"
    run([CROSS + "ld", "-T", linker_script, "-nostdlib", "--no-warn-rwx-segments",
         "-o", elf, *objs, cpp_obj])
    binary = out / f"{name}.bin"
    run([CROSS + "objcopy", "-O", "binary", elf, binary])
    return binary
