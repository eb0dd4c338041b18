#!/bin/sh
# The decoder's speed benchmark (not a test): the one-shot decoder of the
# host build against xz (liblzma) and 7-Zip by CPU time, the decoder built
# for ARMv4 (as the boot core is) against Debian's armel xz and 7-Zip by
# instructions counted under qemu-arm, and the boot itself: an image whose
# kernel is the payload (its first 24 bytes a semihosting exit, so that the
# run ends once the kernel starts), counted by tools/boot_insn_count.py,
# beside armel xz and 7-Zip on the very stream it carries.
#
#   tools/xz/bench.sh [RUNS]      (default 11 timed runs of each)
#
# The payload: 21,578,468 bytes of A32 code and read-only data from Debian's
# armel libLLVM (libllvm14:armel; it, xz and 7-Zip fetched with apt-get
# download), compressed
# with xz --check=crc32 --arm --lzma2=preset=9,dict=32MiB. Everything fetched
# or made stays in build/bench.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-11}
work=$root/build/bench
mkdir -p "$work"
cd "$root"

echo "bench: building the decoder (host and armel), the image and the counting plugin"
cmake --preset host >/dev/null
cmake --build --preset host --target xzdecode insn_count_plugin >/dev/null
cmake --preset unit >/dev/null
cmake --build --preset unit --target xzdecode xzdecode_armv4 >/dev/null
cmake --preset image >/dev/null
cmake --build --preset image >/dev/null
host_decoder=$root/build/host/bin/xzdecode
armel_decoder=$root/build/unit/tools/xz/xzdecode
armv4_decoder=$root/build/unit/tools/xz/xzdecode_armv4
plugin=$root/build/host/bin/insn_count_plugin.so

cd "$work"
if ! ls libllvm14_*_armel.deb xz-utils_*_armel.deb liblzma5_*_armel.deb 7zip_*_armel.deb >/dev/null 2>&1; then
  dpkg --print-foreign-architectures | grep -qx armel || {
    echo "bench: armel packages need: dpkg --add-architecture armel && apt-get update" >&2
    exit 2
  }
  echo "bench: fetching libllvm14:armel, xz-utils:armel, liblzma5:armel, 7zip:armel"
  apt-get download -qq libllvm14:armel xz-utils:armel liblzma5:armel 7zip:armel
fi
if [ ! -x root/usr/bin/7zz ]; then
  rm -rf root && mkdir root
  for deb in libllvm14_*_armel.deb xz-utils_*_armel.deb liblzma5_*_armel.deb 7zip_*_armel.deb; do
    dpkg-deb -x "$deb" root
  done
fi
if [ ! -f payload.xz ]; then
  lib=$(find root -name 'libLLVM-14.so.1' -type f | head -n 1)
  arm-none-eabi-objcopy -O binary --only-section=.text "$lib" text.bin
  arm-none-eabi-objcopy -O binary --only-section=.rodata "$lib" rodata.bin
  # 17,384,164 bytes of code and 4 MiB of read-only data: 21,578,468 in all.
  { head -c 17384164 text.bin; head -c 4194304 rodata.bin; } > payload.bin
  rm -f text.bin rodata.bin
  test "$(stat -c %s payload.bin)" -eq 21578468
  echo "bench: compressing the payload (about 20 s)"
  xz -c -T1 --check=crc32 --arm --lzma2=preset=9,dict=32MiB payload.bin > payload.xz.tmp
  mv payload.xz.tmp payload.xz
fi

echo "bench: checking that every decoder gives the payload"
"$host_decoder" payload.xz - | cmp -s - payload.bin
xz -dc payload.xz | cmp -s - payload.bin
7zz e -so payload.xz 2>/dev/null | cmp -s - payload.bin
qemu-arm "$armel_decoder" payload.xz - | cmp -s - payload.bin
qemu-arm "$armv4_decoder" payload.xz - | cmp -s - payload.bin

echo "bench: host, CPU time, $(stat -c %s payload.xz)-byte stream to 21,578,468 bytes"
/usr/bin/python3 "$root/tools/xz/bench_timing.py" payload.xz "$runs" \
  "ours=$host_decoder {} -" "xz=xz -dc {}" "7zz=7zz e -so {}"

echo "bench: ARM, instructions counted under qemu-arm (ours built for ARMv4)"
qemu-arm -plugin "$plugin,out=$work/count-ours.txt" "$armv4_decoder" payload.xz /dev/null
armel_lib=$work/root/lib/arm-linux-gnueabi
qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH="$armel_lib" -plugin "$plugin,out=$work/count-xz.txt" \
  root/usr/bin/xz -dc payload.xz >/dev/null
# 7-Zip takes the C++ run-time of the armel cross toolchain under -L.
qemu-arm -L /usr/arm-linux-gnueabi -plugin "$plugin,out=$work/count-7zz.txt" \
  root/usr/bin/7zz e -so payload.xz 2>/dev/null | cmp -s - payload.bin
ours=$(sed -n 's/^total: //p' count-ours.txt)
theirs=$(sed -n 's/^total: //p' count-xz.txt)
seven=$(sed -n 's/^total: //p' count-7zz.txt)
echo "  ours       $ours instructions"
echo "  armel xz   $theirs instructions"
echo "  armel 7zz  $seven instructions"
/usr/bin/python3 -c "print('  ours/xz = %.4f  ours/7zz = %.4f' % ($ours / $theirs, $ours / $seven))"

echo "bench: the boot, with the payload as the kernel"
/usr/bin/python3 - "$work" <<'EOF'
import struct, sys
work = sys.argv[1]
kernel = bytearray(open(f"{work}/payload.bin", "rb").read())
# adr r1, block; mov r0, #0x20; svc 0x123456; b .; block: 0x20026, 0
kernel[:24] = struct.pack("<6I", 0xe28f1008, 0xe3a00020, 0xef123456, 0xeafffffe, 0x20026, 0)
open(f"{work}/boot-kernel.bin", "wb").write(kernel)
EOF
/usr/bin/python3 "$root/tools/mkimage.py" --build "$root/build/image" --kernel boot-kernel.bin --out boot.img >/dev/null
/usr/bin/python3 "$root/tools/boot_insn_count.py" --image boot.img > boot-count.txt
sed 's/^/  /' boot-count.txt
/usr/bin/python3 - "$work" <<'EOF'
import sys
from elftools.elf.elffile import ELFFile
work = sys.argv[1]
with open(f"{work}/boot.img.elf", "rb") as f:
    syms = {s.name: s["st_value"] for s in ELFFile(f).get_section_by_name(".symtab").iter_symbols()}
image = open(f"{work}/boot.img", "rb").read()  # linked at 0: address = file offset
open(f"{work}/boot-carried.xz", "wb").write(image[syms["payload_start"]:syms["payload_end"] - 4])
EOF
qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH="$armel_lib" -plugin "$plugin,out=$work/count-boot-xz.txt" \
  root/usr/bin/xz -dc boot-carried.xz | cmp -s - boot-kernel.bin
qemu-arm -L /usr/arm-linux-gnueabi -plugin "$plugin,out=$work/count-boot-7zz.txt" \
  root/usr/bin/7zz e -so boot-carried.xz 2>/dev/null | cmp -s - boot-kernel.bin
boot=$(sed -n 's/^ *decoder (xz\/) *//p' boot-count.txt | tr -d ,)
theirs=$(sed -n 's/^total: //p' count-boot-xz.txt)
seven=$(sed -n 's/^total: //p' count-boot-7zz.txt)
echo "  boot's decoder $boot instructions"
echo "  armel xz       $theirs instructions on the stream the image carries"
echo "  armel 7zz      $seven instructions on the stream the image carries"
/usr/bin/python3 -c "print('  boot decoder/xz = %.4f  boot decoder/7zz = %.4f' % ($boot / $theirs, $boot / $seven))"
