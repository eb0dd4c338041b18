#!/usr/bin/env bash
# Fetches Debian's source package of the installed u-boot-qemu (the very
# version whose binaries the system tests boot) and unpacks it once per
# machine into build/deps/u-boot-src. Prints the source tree's path.
#
# The source lists are deb-src twins of the machine's own apt sources, kept
# with their own package lists in a private directory under build/deps: the
# system's apt configuration is left as it is. apt checks the Sources index
# against the archive's signed Release file and the tarballs against it.
#
# Used by the libfdt build for the boot path and by the Secure Boot firmware
# build of the system tests; safe to run any number of times.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build}"
deps="$build/deps"
version=$(dpkg-query -W -f='${source:Version}' u-boot-qemu)
upstream=${version%%+*}
tree="$deps/u-boot-src"
stamp="$tree/.tavik-source-version"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
  echo "$tree"
  exit 0
fi

apt_dir="$deps/apt-src"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d" "$apt_dir/cache/archives/partial"
: > "$apt_dir/sources.list"
# deb-src twins of every enabled deb822 and one-line source of the system.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -e 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -e 's/^deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
done

apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_opts[@]}" update -qq >&2
work=$(mktemp -d "$deps/u-boot-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get "${apt_opts[@]}" source -qq --download-only "u-boot=$version" >&2)
(cd "$work" && dpkg-source --no-check -x ./u-boot_*.dsc src >&2)
test -f "$work/src/scripts/dtc/libfdt/fdt.c"
rm -rf "$tree"
mv "$work/src" "$tree"
echo "$version" >"$stamp"
echo "$tree"
