#!/usr/bin/python3
"""The decoder's instruction profile on ARM (not a test): runs an armel build
of the decoder command under qemu-arm with the per-block counting plugin, and
splits its count by what the instructions do, from the debug line tables
(every instruction of a block counts at its own address, by the innermost
function that the compiler inlined there and those around it).

  tools/xz/arm_profile.py --decoder build/unit/tools/xz/xzdecode_armv4 \\
      --plugin build/host/bin/block_count_plugin.so --input build/bench/payload.xz
"""
import argparse
import collections
import subprocess
import sys
import tempfile

# The symbol loop's file inlines into one function, so its areas come from
# the source lines: each line belongs to the region of the last marker at or
# before it. A bit or a tree walk counts for the area that called it (the
# nearest enclosing call site that has an area of its own); normalisation
# and the match copy count for themselves wherever they are.
SYMBOL_REGIONS = [
    ("TAVIK_HOT void normalize", "range-coder normalisation"),
    ("TAVIK_HOT u32 bit(", None),
    ("TAVIK_HOT Node walk", None),
    ("TAVIK_HOT u32 direct_bits", "match distance"),
    ("struct TreeNode", None),
    ("TAVIK_HOT u32 decode_length", "match length"),
    ("TAVIK_HOT void prefetch_source", "match distance"),
    ("inline constexpr u32 wide_copy", "match copy"),
    ("bool decode_symbols(", "symbol loop (is-match, rep choices, state)"),
    ("u32 pos_state = pos & s->pb_mask", "literal (coder, store)"),
    ("TreeNode{1}, 8", "literal (plain bits)"),
    ("MatchedLiteralNode::first(match)", "literal (matched bits)"),
    ("state = next_after_literal", "literal (coder, store)"),
    ("continue;", "symbol loop (is-match, rep choices, state)"),
    ("pos = Window::copy(base, pos, n, stop - pos", "match copy"),
    ("if (track_previous) previous = base[pos - rep0", "symbol loop (is-match, rep choices, state)"),
]
SELF_COUNTED = ("range-coder normalisation", "match copy")
FILE_AREAS = {
    "crc32.cpp": "CRC-32",
    "branch_filter.cpp": "branch filter",
    "lzma2_chunks.cpp": "LZMA2 chunks",
}


def symbol_regions(path):
    """Area (or None) of every line of the symbol loop's source, by number."""
    regions, current, markers = {}, None, list(SYMBOL_REGIONS)
    for number, text in enumerate(open(path), 1):
        for marker, area in markers:
            if marker in text:
                current = area
                markers.remove((marker, area))
                break
        regions[number] = current
    for marker, _ in markers:  # the source moved on: say so rather than misfile
        print(f"arm_profile: no line of {path} holds {marker!r}", file=sys.stderr)
    return regions


def area_of(frames, regions):
    """frames: (file, line) innermost first."""
    if not frames:
        return "other"
    file, line = frames[0]
    if file in FILE_AREAS:
        return FILE_AREAS[file]
    if file != "lzma_symbols.cpp":
        return "stream, blocks, the command" if file.endswith(".cpp") else "C library (memcpy, I/O)"
    innermost = regions.get(line)
    if innermost in SELF_COUNTED:
        return innermost
    for file, line in frames:
        if file == "lzma_symbols.cpp" and regions.get(line):
            return regions[line]
    return "symbol loop (is-match, rep choices, state)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--source", default="xz/lzma_symbols.cpp", help="the symbol loop's source")
    ap.add_argument("--lines", type=int, default=0, help="also print the N hottest source lines")
    args = ap.parse_args()

    with tempfile.NamedTemporaryFile(suffix=".txt") as blocks:
        subprocess.run(["qemu-arm", "-plugin", f"{args.plugin},out={blocks.name}", args.decoder,
                        args.input, "/dev/null"], check=True)
        per_insn = collections.Counter()
        for line in open(blocks.name):
            pc, insns, runs = line.split()
            pc, insns, runs = int(pc, 16), int(insns), int(runs)
            for i in range(insns):  # A32: four bytes an instruction
                per_insn[pc + 4 * i] += runs

    addrs = sorted(per_insn)
    out = subprocess.run(["arm-linux-gnueabi-addr2line", "-i", "-a", "-e", args.decoder],
                         input="".join(f"{a:#x}\n" for a in addrs), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    # Per address "0xADDR", then one FILE:LINE a frame, innermost first.
    frames_of, current = {}, None
    for line in out:
        if line.startswith("0x"):
            current = int(line, 16)
            frames_of[current] = []
        else:
            where = line.split(" (")[0].rsplit("/", 1)[-1]
            file, _, number = where.partition(":")
            frames_of[current].append((file, int(number) if number.isdigit() else 0))
    regions = symbol_regions(args.source)

    total = sum(per_insn.values())
    by_area = collections.Counter()
    by_line = collections.Counter()
    for a, n in per_insn.items():
        frames = frames_of.get(a, [])
        by_area[area_of(frames, regions)] += n
        by_line["%s:%d" % frames[0] if frames else "?"] += n
    print(f"total {total:,} instructions")
    for name, n in by_area.most_common():
        print(f"  {name:44s} {n:15,} {100 * n / total:6.2f} %")
    for where, n in by_line.most_common(args.lines):
        print(f"  {where:44s} {n:15,} {100 * n / total:6.2f} %")
    return 0


if __name__ == "__main__":
    sys.exit(main())
