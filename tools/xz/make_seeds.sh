#!/bin/sh
# make_seeds.sh OUTDIR SUITE_DIR: the fuzz targets' seed inputs, the peer
# suite (where it is present) and a few small streams made by the xz tool.
set -e
out=$1
suite=$2
mkdir -p "$out"
if [ -d "$suite" ]; then
  cp "$suite"/*.xz "$out"/
else
  echo "make_seeds.sh: $suite is absent: the fuzz targets start from the made streams only"
fi
i=0
for opts in "-0" "-6e" "--arm --lzma2=preset=6" "--check=none -1" "--lzma2=lc=0,lp=4,pb=4" "--block-size=700 -3"; do
  i=$((i + 1))
  # Deterministic text with some structure, a little over 2 KiB.
  seq 1 400 | awk '{ printf "%d%c", $1 * 7919 % 1000, ($1 % 9 ? 32 : 10) }' | xz -c --check=crc32 $opts > "$out/made-$i.xz"
done
head -c 3000 /dev/zero | xz -c --check=crc32 --arm --lzma2=preset=1 > "$out/made-zeros.xz"
printf '' | xz -c --check=crc32 > "$out/made-empty.xz"
