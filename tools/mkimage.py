#!/usr/bin/python3
"""Build a boot image from a kernel file.

    mkimage.py --build build/image --kernel KERNEL --out IMAGE

The kernel is compressed into one .xz stream (CRC32 check, ARM branch filter,
LZMA2 with a 32 MiB dictionary), the stream and the kernel's length become the
payload object, and the payload is linked with the image objects of the build
tree and libfdt. The layout and the legacy path's instruction floor are
checked before IMAGE is written; IMAGE.elf (with symbols and relocations) and
IMAGE.map are written next to it. IMAGE is written only when every step has
succeeded, and then in one rename. With
TAVIK_KEEP_LINK=DIR the link's intermediate files are copied to DIR, also when
the layout check fails.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import floor_check  # noqa: E402
import layout_check  # noqa: E402

XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9,dict=32MiB", "--threads=1"]
CROSS = "arm-none-eabi-"
MAX_KERNEL = 0xFFFFFFFF


class ImageError(Exception):
    pass


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode != 0:
        raise ImageError(f"{os.path.basename(cmd[0])} failed:\n{proc.stdout}{proc.stderr}".rstrip())
    return proc.stdout


def compress(kernel_path, out_path):
    with open(out_path, "wb") as out:
        proc = subprocess.run(["xz", *XZ_OPTIONS, "--stdout", kernel_path], stdout=out,
                              stderr=subprocess.PIPE, text=False)
    if proc.returncode != 0:
        raise ImageError("xz failed: " + proc.stderr.decode(errors="replace").strip())


def payload_source(xz_path, kernel_length):
    size = ", ".join(str((kernel_length >> (8 * i)) & 0xFF) for i in range(4))
    return f"""\
        .section .payload, "a"
        .global payload_start, unpacked_size_word, payload_end
payload_start:
        .incbin "{xz_path}"
unpacked_size_word:
        .byte   {size}
payload_end:
"""


def image_link(build):
    """What the build gives the link, from the listing the image build
    writes: its options (the linker script's sizes), its libraries (one per
    component, linked whole) and any other objects."""
    listing = os.path.join(build, "image-objects.txt")
    if not os.path.exists(listing):
        raise ImageError(f"{listing} is missing: build the image objects first "
                         "(cmake --preset image && cmake --build --preset image)")
    with open(listing) as f:
        lines = [line.strip() for line in f if line.strip()]
    options = [line for line in lines if line.startswith("-")]
    inputs = [line for line in lines if not line.startswith("-")]
    if not any(o.startswith("--defsym=BOOT_HEAP_SIZE=") for o in options):
        raise ImageError(f"{listing} gives no heap size: configure the image build again "
                         "(cmake --preset image)")
    missing = [o for o in inputs if not os.path.exists(o)]
    if missing:
        raise ImageError("image objects not built: " + ", ".join(missing[:3]))
    libraries = [i for i in inputs if i.endswith(".a")]
    objs = [i for i in inputs if not i.endswith(".a")]
    return options, libraries, objs


def libfdt_archive(build):
    deps = os.environ.get("TAVIK_DEPS_DIR", os.path.join(ROOT, "build", "deps"))
    path = os.path.join(deps, "libfdt-armv4", "lib", "libfdt.a")
    if not os.path.exists(path):
        raise ImageError(f"{path} is missing: run scripts/install-deps.sh")
    return path


def build_image(build, kernel, out, payload_xz=None):
    if not os.path.isfile(kernel):
        raise ImageError(f"kernel file {kernel!r} does not exist")
    length = os.path.getsize(kernel)
    if length == 0:
        raise ImageError(f"kernel file {kernel!r} is empty")
    if length > MAX_KERNEL:
        raise ImageError(f"kernel file {kernel!r} is too large for a 32-bit size word")
    options, libraries, objs = image_link(build)
    fdt = libfdt_archive(build)
    out = os.path.abspath(out)
    os.makedirs(os.path.dirname(out), exist_ok=True)

    with tempfile.TemporaryDirectory(prefix="mkimage-") as tmp:
        xz_path = os.path.join(tmp, "payload.xz")
        if payload_xz:
            shutil.copyfile(payload_xz, xz_path)
        else:
            compress(kernel, xz_path)
        asm = os.path.join(tmp, "payload.S")
        with open(asm, "w") as f:
            f.write(payload_source(xz_path, length))
        payload_obj = os.path.join(tmp, "payload.o")
        run([CROSS + "gcc", "-c", "-o", payload_obj, asm])

        elf = os.path.join(tmp, "image.elf")
        mapfile = os.path.join(tmp, "image.map")
        run([CROSS + "ld", "-T", os.path.join(ROOT, "boot", "image.ld"), "-nostdlib",
             "--gc-sections", "--emit-relocs", "--no-warn-rwx-segments", "-z", "noexecstack",
             *options, "-Map", mapfile, "-o", elf,
             # every member of the build's libraries, as if given one by one
             "--whole-archive", *libraries, "--no-whole-archive", *objs, payload_obj, fdt])
        binary = os.path.join(tmp, "image.bin")
        run([CROSS + "objcopy", "-O", "binary", "--only-section=.head", "--only-section=.text",
             "--only-section=.data", elf, binary])

        if os.environ.get("TAVIK_KEEP_LINK"):
            shutil.copytree(tmp, os.environ["TAVIK_KEEP_LINK"], dirs_exist_ok=True)
        problems = layout_check.check(elf, binary, kernel_length=length,
                                      stream_length=os.path.getsize(xz_path), link_map=mapfile,
                                      archives=[fdt, *libraries], objects=objs + [payload_obj])
        problems += floor_check.check(elf, mapfile)
        if problems:
            raise ImageError("layout check failed:\n  " + "\n  ".join(problems))

        for src, dst in ((elf, out + ".elf"), (mapfile, out + ".map"), (binary, out)):
            tmp_dst = dst + ".tmp"
            shutil.copyfile(src, tmp_dst)
            os.replace(tmp_dst, dst)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "image"),
                    help="image build tree (default: build/image)")
    ap.add_argument("--kernel", required=True, help="kernel image to carry")
    ap.add_argument("--out", required=True, help="image file to write")
    ap.add_argument("--payload-xz", help="carry this .xz stream instead of compressing the kernel "
                    "(its size word still comes from the kernel file)")
    args = ap.parse_args(argv)
    try:
        out = build_image(args.build, args.kernel, args.out, args.payload_xz)
    except ImageError as e:
        print(f"mkimage: {e}", file=sys.stderr)
        return 1
    print(f"mkimage: wrote {out} ({os.path.getsize(out)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
