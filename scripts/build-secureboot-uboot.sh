#!/usr/bin/env bash
# Builds U-Boot for QEMU's 32-bit virt machine that enforces UEFI Secure
# Boot: Debian's source of the installed u-boot-qemu with Debian's own
# configuration of that binary (config.qemu_arm) and CONFIG_EFI_SECURE_BOOT=y
# added, nothing else. Debian's binary is built without that option, so no
# firmware here would refuse an image otherwise.
#
# The result is cached as build/deps/u-boot-secureboot/u-boot.bin, rebuilt
# only when the source version or the configuration changes. Prints its path.
# Called by install-deps.sh and by the system tests; safe to run any number
# of times, and from several processes at once (a lock serialises them).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
out="$build/deps/u-boot-secureboot"
debian_config=/usr/share/doc/u-boot-qemu/configs/config.qemu_arm.gz
extra_option=CONFIG_EFI_SECURE_BOOT=y

mkdir -p "$out"
exec 9>"$out/.lock"
flock 9

src=$(BUILD_DIR="$build" bash "$here/scripts/fetch-uboot-source.sh")
version=$(cat "$src/.tavik-source-version")
# What the binary is made from: the source version and the configuration.
recipe="$version $(zcat "$debian_config" | sha256sum | cut -d' ' -f1) $extra_option"
stamp="$out/.tavik-recipe"
if [ -f "$out/u-boot.bin" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
  echo "$out/u-boot.bin"
  exit 0
fi

work=$(mktemp -d "$build/deps/u-boot-secureboot-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
zcat "$debian_config" >"$work/.config"
echo "$extra_option" >>"$work/.config"
# Debian's Python, whatever else is first on PATH; the bare-metal compiler
# that builds the image (Debian's own build uses its armhf cross compiler).
make_args=(-C "$src" O="$work" CROSS_COMPILE=arm-none-eabi- PYTHON3=/usr/bin/python3)
echo "build-secureboot-uboot: building U-Boot $version with $extra_option" >&2
run_make() {
  PATH="/usr/bin:$PATH" make "${make_args[@]}" "$@" >>"$work/build.log" 2>&1 || {
    tail -40 "$work/build.log" >&2; exit 1; }
}
run_make olddefconfig
# olddefconfig drops an option whose dependencies do not hold: make sure it stayed.
grep -qx "$extra_option" "$work/.config" || {
  echo "build-secureboot-uboot: $extra_option did not survive olddefconfig" >&2; exit 1; }
run_make -j "${JOBS:-$(nproc)}" u-boot.bin
cp "$work/u-boot.bin" "$out/u-boot.bin.new"
cp "$work/.config" "$out/config"
mv "$out/u-boot.bin.new" "$out/u-boot.bin"
echo "$recipe" >"$stamp"
echo "$out/u-boot.bin"
