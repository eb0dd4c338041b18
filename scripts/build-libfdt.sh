#!/usr/bin/env bash
# Builds libfdt for the boot path's floor, ARMv4, from the libfdt sources in
# Debian's U-Boot source package (scripts/dtc/libfdt), once per machine, into
# build/deps/libfdt-armv4:
#   include/libfdt.h        the sources' header with C linkage for C++
#   include/libfdt-src/     the sources' headers as they are
#   lib/libfdt.a            every libfdt object, A32 for ARMv4
# The image and the unit tests link this one archive.
#
# The flags are those of Debian's armel library, which the image linked
# before (optimised for speed, position independent, stack protector on, int-
# sized enums), but for ARMv4 instead of ARMv5TE: so no bx, blx, clz, ldrd or
# strd, and returns by mov pc or ldm. libfdt calls no libgcc routine at this
# floor either; the image's link (no libgcc) proves it.
#
# These sources are older than Debian's library (dtc 1.6.1). One patch
# (scripts/libfdt-reference-behaviour.patch) brings the two differences that
# the system meets in line with Debian's: a tree that does not begin on an
# 8-byte boundary is refused (FDT_ERR_ALIGNMENT) by fdt_check_header and by
# the probe every reader runs first, and a tree that fdt_finish (so
# fdt_create_empty_tree) writes has last_comp_version 16, not 2. So the boot
# path and the stub take and refuse the same trees as before, and the stub's
# own tree is the same bytes. tests/unit/libfdt compares the two libraries.
# Safe to run any number of times: a stamp records the source, patch and flags.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
src="$(BUILD_DIR="$build" bash "$here/scripts/fetch-uboot-source.sh")/scripts/dtc/libfdt"
out="$build/deps/libfdt-armv4"
cc=arm-linux-gnueabi-gcc
flags=(-march=armv4 -marm -mfloat-abi=soft -fno-short-enums -O2 -fPIC -fstack-protector-strong
       -Wall -Wno-unused-parameter)
sources=(fdt.c fdt_ro.c fdt_wip.c fdt_sw.c fdt_rw.c fdt_strerror.c fdt_empty_tree.c fdt_addresses.c
         fdt_overlay.c)
patch_file="$here/scripts/libfdt-reference-behaviour.patch"
stamp_text="$(cat "$build/deps/u-boot-src/.tavik-source-version") $(sha256sum <"$patch_file" | cut -c1-16)"
stamp_text+=" $($cc -dumpversion) ${flags[*]}"

if [ -f "$out/.tavik-build" ] && [ "$(cat "$out/.tavik-build")" = "$stamp_text" ] &&
   [ -f "$out/lib/libfdt.a" ]; then
  exit 0
fi

work=$(mktemp -d "$build/deps/libfdt-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/include/libfdt-src" "$work/lib" "$work/obj" "$work/src"
cp "$src"/*.c "$src"/*.h "$work/src/"
patch -s -d "$work/src" -p1 <"$patch_file"
for h in fdt.h libfdt.h libfdt_env.h; do
  cp "$work/src/$h" "$work/include/libfdt-src/$h"
done
# The sources' libfdt.h gives its declarations no C linkage. The C headers
# that it takes in come first, outside the extern "C" block, so that a C++
# compiler's own versions of them are not read as C.
cat >"$work/include/libfdt.h" <<'EOF'
/* libfdt's header, with C linkage for C++ (written by scripts/build-libfdt.sh). */
#ifndef TAVIK_LIBFDT_H
#define TAVIK_LIBFDT_H
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifdef __cplusplus
extern "C" {
#endif
#include "libfdt-src/libfdt.h"
#ifdef __cplusplus
}
#endif
#endif
EOF
objs=()
for s in "${sources[@]}"; do
  "$cc" "${flags[@]}" -I"$work/src" -c "$work/src/$s" -o "$work/obj/${s%.c}.o"
  objs+=("$work/obj/${s%.c}.o")
done
arm-linux-gnueabi-ar rcsD "$work/lib/libfdt.a" "${objs[@]}"
echo "$stamp_text" >"$work/.tavik-build"
rm -rf "$work/obj" "$work/src" "$out"
mv "$work" "$out"
trap - EXIT
