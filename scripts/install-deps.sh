#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, skipping what is
# already there, unpacks Debian's armel libfdt into the build tree and builds
# libfdt for the boot path from Debian's U-Boot sources.
# Safe to run any number of times.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"

packages=(
  # image toolchain (bare metal, soft-float A32)
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-newlib
  # unit tests: armel cross compiler, run under qemu-arm
  g++-arm-linux-gnueabi qemu-user
  # host build, fuzzing, benchmarks
  g++ clang-14 libclang-rt-14-dev libfuzzer-14-dev cmake ninja-build googletest
  xz-utils 7zip liblzma-dev
  # device trees
  device-tree-compiler libfdt-dev patch
  # system tests: emulator, firmware, loaders
  qemu-system-arm u-boot-qemu u-boot-tools qemu-efi-arm mtools dosfstools swtpm swtpm-tools
  # the Secure Boot U-Boot built from Debian's source, and its keys
  bison flex bc libssl-dev efitools
  # tooling and Python test drivers
  python3 python3-pytest python3-pefile python3-pexpect python3-pyelftools sbsigntool openssl
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
updated=0
apt_update() {
  [ "$updated" -eq 1 ] && return 0
  "${sudo_cmd[@]}" apt-get update -qq
  updated=1
}
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's libfdt for armel (static library and headers), unpacked into the
# build tree: the reference that the libfdt built below is compared with.
fdt_root="$build/deps/libfdt-armel"
if [ ! -f "$fdt_root/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx armel; then
    "${sudo_cmd[@]}" dpkg --add-architecture armel
    updated=0
  fi
  apt_update
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq libfdt-dev:armel)
  mkdir -p "$fdt_root"
  dpkg-deb -x "$tmp"/libfdt-dev_*_armel.deb "$fdt_root"
  rm -rf "$tmp"
fi
test -f "$fdt_root/usr/lib/arm-linux-gnueabi/libfdt.a"

# Debian's source of the installed U-Boot, for what is built from it. From its
# libfdt sources: libfdt for the boot path's floor (ARMv4), which the image
# and the unit tests link.
BUILD_DIR="$build" bash "$here/scripts/fetch-uboot-source.sh" >/dev/null
BUILD_DIR="$build" bash "$here/scripts/build-libfdt.sh"
test -f "$build/deps/libfdt-armv4/lib/libfdt.a"
# From it, once per machine: U-Boot that enforces Secure Boot, for the system tests.
BUILD_DIR="$build" bash "$here/scripts/build-secureboot-uboot.sh" >/dev/null
echo "install-deps: ready"
