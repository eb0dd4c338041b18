#!/bin/sh
# xzdecode_test.sh XZDECODE SUITE_DIR: the decoder command against the xz
# tool on the peer suite and on a few made streams. Where xz decodes a file's
# first stream and this decoder's rules accept it, the outputs must be equal;
# where this decoder refuses a file, it must exit with 1, print one of its
# messages and write no output file.
set -eu
decoder=$1
suite=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
messages="XZ-compressed data is corrupt
Input is not in the XZ format (wrong magic bytes)
Input was encoded with settings that are not supported by this XZ decoder
XZ decompressor ran out of memory"

seq 1 20000 | xz -c --check=crc32 --arm --lzma2=preset=6 > "$work/made-arm.xz"
seq 1 20000 | xz -c --check=none -9e --block-size=20000 > "$work/made-blocks.xz"
cat "$work/made-arm.xz" "$work/made-blocks.xz" > "$work/made-two.xz"

status=0
for f in "$suite"/*.xz "$work"/made-*.xz; do
  name=$(basename "$f")
  rm -f "$work/out" "$work/want"
  if "$decoder" "$f" "$work/out" 2> "$work/err"; then
    if ! xz -dc --single-stream "$f" > "$work/want" 2>/dev/null; then
      echo "FAIL $name: decoded here, refused by xz"; status=1; continue
    fi
    cmp -s "$work/out" "$work/want" || { echo "FAIL $name: output differs from xz"; status=1; }
  else
    rc=$?
    text=$(sed 's/^xzdecode: //' "$work/err")
    [ "$rc" -eq 1 ] || { echo "FAIL $name: exit status $rc"; status=1; }
    echo "$messages" | grep -qxF "$text" || { echo "FAIL $name: message '$text'"; status=1; }
    [ ! -e "$work/out" ] || { echo "FAIL $name: wrote output on failure"; status=1; }
  fi
done
# Standard output as OUT.
seq 1 100 | xz -c --check=crc32 | "$decoder" - - | cmp -s - "$(seq 1 100 > "$work/seq"; echo "$work/seq")" ||
  { echo "FAIL: standard input to standard output"; status=1; }
[ "$status" -eq 0 ] && echo "xzdecode_test: all files as expected"
exit "$status"
