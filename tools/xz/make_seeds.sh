#!/bin/sh
# make_seeds.sh OUTDIR SUITE_DIR: the fuzz targets' seed inputs, the peer
# suite (where it is present) and a few small streams made by the xz tool.
#   OUTDIR/streams      the streams themselves
#   OUTDIR/one-shot     each stream with its unpacked-size word behind it, as
#                       the image carries a payload
#   OUTDIR/multi-call   each stream behind a byte that chooses the split of
#                       input and output, three splits a stream
set -e
out=$1
suite=$2
mkdir -p "$out/streams" "$out/one-shot" "$out/multi-call"
if [ -d "$suite" ]; then
  cp "$suite"/*.xz "$out/streams/"
else
  echo "make_seeds.sh: $suite is absent: the fuzz targets start from the made streams only"
fi
i=0
for opts in "-0" "-6e" "--arm --lzma2=preset=6" "--check=none -1" "--lzma2=lc=0,lp=4,pb=4" "--block-size=700 -3"; do
  i=$((i + 1))
  # Deterministic text with some structure, a little over 2 KiB.
  seq 1 400 | awk '{ printf "%d%c", $1 * 7919 % 1000, ($1 % 9 ? 32 : 10) }' | xz -c --check=crc32 $opts > "$out/streams/made-$i.xz"
done
head -c 3000 /dev/zero | xz -c --check=crc32 --arm --lzma2=preset=1 > "$out/streams/made-zeros.xz"
printf '' | xz -c --check=crc32 > "$out/streams/made-empty.xz"

for f in "$out"/streams/*.xz; do
  name=$(basename "$f")
  # What xz makes of the first stream, also of a damaged one up to its fault.
  size=$(xz -dc --single-stream "$f" 2>/dev/null | wc -c)
  { cat "$f"; printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((size & 255)) $((size >> 8 & 255)) \
      $((size >> 16 & 255)) $((size >> 24 & 255)))"; } > "$out/one-shot/$name"
  for selector in 000 125 252; do
    { printf "\\$selector"; cat "$f"; } > "$out/multi-call/$selector-$name"
  done
done
