#!/bin/sh
# xzdecode_test.sh XZDECODE made
# xzdecode_test.sh XZDECODE suite SUITE_DIR SUITE_TABLE
#
# The decoder command against the xz tool, on streams made here ("made") or
# on the peer suite ("suite"). A file either decodes to what
# `xz -dc --single-stream` makes of it, or is refused (exit 1, one of the
# decoder's messages, no output file) for a reason: a file of the peer suite
# with the message that the decoder's own table of that suite gives it
# (SUITE_TABLE, the unit test that lists every file), any other file only when
# `xz -t --single-stream` refuses it too. Bytes behind the first stream never
# change the result. Without the peer suite the "suite" run is skipped (exit
# 77), with the reason in its output.
set -eu
decoder=$1
what=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL $*"; status=1; }

message_of() {
  case $1 in
    ok) echo "" ;;
    corrupt_text) echo "XZ-compressed data is corrupt" ;;
    bad_magic_text) echo "Input is not in the XZ format (wrong magic bytes)" ;;
    unsupported_text) echo "Input was encoded with settings that are not supported by this XZ decoder" ;;
    out_of_memory_text) echo "XZ decompressor ran out of memory" ;;
    *) echo "unknown verdict $1" ;;
  esac
}

# check FILE [VERDICT]: VERDICT is the table's (ok or a message constant);
# without one the xz tool's verdict is the reference.
check() {
  f=$1 verdict=${2:-}
  name=$(basename "$f")
  rm -f "$work/out" "$work/want"
  if "$decoder" "$f" "$work/out" 2> "$work/err"; then
    if [ -n "$verdict" ] && [ "$verdict" != ok ]; then
      fail "$name: decoded here, the table says: $(message_of "$verdict")"; return
    fi
    if ! xz -dc --single-stream "$f" > "$work/want" 2>/dev/null; then
      fail "$name: decoded here, refused by xz"; return
    fi
    cmp -s "$work/out" "$work/want" || fail "$name: output differs from xz"
    return
  else
    rc=$?
  fi
  text=$(sed 's/^xzdecode: //' "$work/err")
  [ "$rc" -eq 1 ] || fail "$name: exit status $rc ($text)"
  [ ! -e "$work/out" ] || fail "$name: wrote output on failure"
  if [ -n "$verdict" ]; then
    want=$(message_of "$verdict")
    [ -n "$want" ] || { fail "$name: refused ('$text'), the table says it decodes"; return; }
    [ "$text" = "$want" ] || fail "$name: message '$text', the table says '$want'"
  elif xz -t --single-stream "$f" 2>/dev/null; then
    fail "$name: refused ('$text'), xz accepts its first stream"
  else
    case $text in
      "XZ-compressed data is corrupt" | "Input is not in the XZ format (wrong magic bytes)" | \
      "Input was encoded with settings that are not supported by this XZ decoder") ;;
      *) fail "$name: message '$text'" ;;
    esac
  fi
}

case $what in
  suite)
    suite=$3 table=$4
    if [ ! -d "$suite" ]; then
      echo "SKIPPED: the peer suite's files: $suite is absent"
      exit 77
    fi
    # The table's rows: {"name.xz", verdict, "why"}.
    sed -n 's/^ *{"\([^"]*\.xz\)", \([a-z_]*\),.*/\1 \2/p' "$table" > "$work/table"
    for f in "$suite"/*.xz; do
      name=$(basename "$f")
      verdict=$(awk -v n="$name" '$1 == n { print $2 }' "$work/table")
      if [ -z "$verdict" ]; then fail "$name: not in the table $table"; continue; fi
      check "$f" "$verdict"
    done
    ;;
  made)
    seq 1 20000 | xz -c --check=crc32 --arm --lzma2=preset=6 > "$work/made-arm.xz"
    seq 1 20000 | xz -c --check=none -9e --block-size=20000 > "$work/made-blocks.xz"
    cat "$work/made-arm.xz" "$work/made-blocks.xz" > "$work/made-two.xz"
    # A first stream followed by an Index and a footer that claim it for a
    # longer or a shorter output than it has: a walk back from the end of the
    # file takes them for the stream's own.
    /usr/bin/python3 - "$work/made-arm.xz" "$work" <<'PY'
import struct, sys, zlib
stream = open(sys.argv[1], "rb").read()
out_size = 108894  # seq 1 20000


def varint(n):
    b = bytearray()
    while n >= 0x80:
        b.append(n & 0x7f | 0x80)
        n >>= 7
    return bytes(b + bytes([n]))


for name, claimed in (("longer", out_size + 1000), ("shorter", out_size - 1000)):
    index = b"\0" + varint(1) + varint(len(stream) - 12) + varint(claimed)
    index += bytes(-len(index) % 4)
    index += struct.pack("<I", zlib.crc32(index))
    tail = struct.pack("<I", len(index) // 4 - 1) + b"\0\x01"
    footer = struct.pack("<I", zlib.crc32(tail)) + tail + b"YZ"
    open(f"{sys.argv[2]}/made-fake-tail-{name}.xz", "wb").write(stream + index + footer)
PY
    [ "$(seq 1 20000 | wc -c)" -eq 108894 ] || fail "the made stream's size changed: mend the fake tails"
    for f in "$work"/made-*.xz; do check "$f"; done
    # Standard output as OUT.
    seq 1 100 > "$work/seq"
    seq 1 100 | xz -c --check=crc32 | "$decoder" - - | cmp -s - "$work/seq" || fail "standard input to standard output"
    # A memory fault outside the output's guard page is a crash, not a
    # refusal: here a SIGSEGV sent while the output is being written (the
    # decoder has run by the time the first byte arrives).
    seq 1 200000 | xz -c --check=crc32 > "$work/large.xz"
    mkfifo "$work/pipe"
    "$decoder" "$work/large.xz" - > "$work/pipe" 2> "$work/err" &
    pid=$!
    exec 3< "$work/pipe"
    head -c 1 <&3 > /dev/null
    kill -SEGV "$pid" 2>/dev/null || true
    cat <&3 > /dev/null
    exec 3<&-
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 3 ] && grep -q "crashed" "$work/err" || fail "a fault outside the output: exit status $rc, '$(cat "$work/err")'"
    ;;
  *) echo "usage: xzdecode_test.sh XZDECODE made | suite SUITE_DIR SUITE_TABLE" >&2; exit 2 ;;
esac
[ "$status" -eq 0 ] && echo "xzdecode_test $what: all files as expected"
exit "$status"
