"""A write-back data cache and an instruction cache, at line granularity,
replayed over a boot's trace (cache_trace_plugin.c beside this file), so
that a missing clean or invalidate shows although QEMU models no cache.

Inputs:
- QEMU's log of one run with `-singlestep -d cpu,plugin -dfilter RANGES`:
  the plugin's @-events in execution order and, for the instructions in
  RANGES (the boot core's CP15 operations that carry an operand or a
  condition), the register file just before each of them runs. The plugin
  interface gives no register values; one instruction per block makes the
  dump QEMU writes at a block's start the state at that very instruction.
- The core's cache geometry, as QEMU answers CTR, CLIDR and CCSIDR
  (Geometry.from_registers).
- Where the data cache's cacheability comes from: the first-level table
  the boot core built (read from RAM after the run), or, where the
  firmware's MMU is on, the firmware's mapping, taken as RAM write-back
  (how EDK2 and U-Boot map RAM; their tables are not read).

What it models:
- A store to a write-back cacheable line while MMU and data cache are on
  dirties the line in the innermost level. A store that bypasses the cache
  to a line that is dirty in it is a conflict: the line's later clean
  would write the old bytes over the new.
- Clean and invalidate by address (to the point of coherency or of
  unification), by set/way (a line is done once every way of its set at
  its level was operated on; a clean moves it to the next level out), the
  whole-cache forms, the ARMv5 test-and-clean loop (QEMU answers "clean"
  at its first test, so one executed test empties the cache), and the
  clean by reading of cores without a clean operation (a line is evicted,
  so written back, once as many other lines as its set has ways were
  read in after it was written: round-robin or LRU replacement).
  Invalidating a dirty line discards its data (lost).
- Switching the data cache off changes nothing in the lines.
- The ranges the boot core is given (the kernel's, and on the UEFI path
  the device tree's) must be cleaned by address to the point of
  coherency: a set/way walk reaches only the levels the core reports, not
  a system cache behind them. What the firmware and the stub wrote
  elsewhere (memory map, tables) may reach memory through the walk.
- Instruction side: a line of code run after it was written and before an
  instruction-cache invalidate covering it (while the instruction cache
  was on since the last whole invalidate) is stale; code run from a line
  still dirty in a level the fetch does not see is stale too. At the
  kernel's entry the same holds for every line of the kernel.

What it leaves out: speculative fills (they can only make a missing
invalidate worse) and evictions other than by the clean by reading (an
eviction only cleans), the firmware's own maintenance by address or
set/way (its operands are not logged: such operations are skipped, which
can only leave lines dirtier), the firmware's stores before the image's
entry, the image it loaded among them (taken as clean), the firmware's
translation tables (RAM taken as write-back under them), write-through and
TEX-remapped attributes (taken as not write-back), the minicache and
protection-unit cores. Addresses are taken as physical: every mapping in
these boots is flat.
"""
from __future__ import annotations

import dataclasses
import re
from pathlib import Path

GRANULE = 16          # the plugin's store granule, smaller than every line


def _log2(n: int) -> int:
    return max(0, (n - 1).bit_length())


@dataclasses.dataclass
class Level:
    line: int
    sets: int
    ways: int

    def set_of(self, addr: int) -> int:
        return (addr // self.line) % self.sets


@dataclasses.dataclass
class Geometry:
    """Data/unified levels up to the point of coherency, innermost first."""
    levels: list
    louu: int          # levels inside the point of unification
    d_line: int        # smallest data line (what by-address loops step by)
    i_line: int
    has_clidr: bool

    @staticmethod
    def from_registers(ctr: int, clidr: int, ccsidr: dict, midr: int | None = None) -> "Geometry":
        """ccsidr: {(level, is_instruction): value}, levels from 0. A core
        without a cache type register answers its MIDR instead: then the
        geometry is the core's documented one (NO_CACHE_TYPE); QEMU's
        SA-1110 answers 0, which describes no cache either."""
        if midr is not None and ctr in (midr, 0):
            for match, mask, level in NO_CACHE_TYPE:
                if (midr ^ match) & mask == 0:
                    return Geometry([level], 1, level.line, level.line, False)
            raise ValueError(f"no cache type register and no known geometry for MIDR {midr:#x}")
        if ctr >> 29 == 0b100:
            levels = []
            loc = (clidr >> 24) & 7
            for n in range(loc):
                kind = (clidr >> (3 * n)) & 7
                if kind < 2:          # none, or instructions only
                    continue
                value = ccsidr[(n, False)]
                levels.append(Level(line=1 << ((value & 7) + 4),
                                    sets=((value >> 13) & 0x7fff) + 1,
                                    ways=((value >> 3) & 0x3ff) + 1))
            return Geometry(levels, (clidr >> 27) & 7, 4 << ((ctr >> 16) & 15),
                            4 << (ctr & 15), True)
        # The ARMv4-v6 layout: one level; D and I sizes in two 12-bit fields.
        def size_field(field):
            m = (field >> 2) & 1
            line = 8 << (field & 3)
            ways = (2 + m) << (((field >> 3) & 7) - 1) if (field >> 3) & 7 else 1
            size = (2 + m) << (((field >> 6) & 15) + 8)
            return Level(line=line, sets=max(1, size // (line * ways)), ways=ways)
        d = size_field((ctr >> 12) & 0xfff)
        i = size_field(ctr & 0xfff)
        return Geometry([d], 1, d.line, i.line, False)


# Cores that answer a CTR read with their MIDR: the StrongARM SA-1100
# (implementer 0x44, part 0xa11) and SA-1110 (0x69, 0xb11): 8 KiB data cache,
# 32 ways, 32-byte lines (the minicache is not what the boot core maps).
NO_CACHE_TYPE = [
    (0x4401a110, 0xfffffff0, Level(line=32, sets=8, ways=32)),
    (0x6901b110, 0xfffffff0, Level(line=32, sets=8, ways=32)),
]


@dataclasses.dataclass
class Line:
    level: int = 1                     # 1-based level holding the dirty data
    ways_done: set = dataclasses.field(default_factory=set)
    writer: int = 0                    # pc of a store that dirtied it
    seq: int = 0                       # when
    touched: int | None = None         # pc of the last maintenance that reached it
    lost: bool = False                 # its data was invalidated away
    conflict: int | None = None        # pc of an uncached store over it


@dataclasses.dataclass
class Image:
    """One copy of the image in memory: where it runs and its symbols."""
    base: int
    functions: list                    # sorted [(start, end, name)] relative to base
    label: str = ""

    def name_of(self, pc: int) -> str | None:
        offset = pc - self.base
        for start, end, name in self.functions:
            if start <= offset < end:
                return name
        return None


_DUMP_REG = re.compile(r"R(\d\d)=([0-9a-f]{8})")
_PSR = re.compile(r"^PSR=([0-9a-f]{8})")


def parse_log(path: Path):
    """Yields ("dump", regs, psr) and (event letter, fields) in log order."""
    regs = {}
    with open(path, errors="replace") as log:
        for line in log:
            if line.startswith("@"):
                parts = line.split()
                yield parts[0][1], [int(p, 16) for p in parts[1:]]
            elif line.startswith("R"):
                for n, value in _DUMP_REG.findall(line):
                    regs[int(n)] = int(value, 16)
            elif line.startswith("PSR="):
                m = _PSR.match(line)
                if m and 15 in regs:
                    yield "dump", dict(regs), int(m.group(1), 16)
                regs = {}


def condition_passes(cond: int, psr: int) -> bool:
    n, z, c, v = (psr >> 31) & 1, (psr >> 30) & 1, (psr >> 29) & 1, (psr >> 28) & 1
    base = {0: z, 1: z, 2: c, 3: c, 4: n, 5: n, 6: v, 7: v,
            8: c and not z, 9: c and not z, 10: n == v, 11: n == v,
            12: not z and n == v, 13: not z and n == v, 14: True, 15: True}[cond]
    return bool(base) if cond in (14, 15) or cond % 2 == 0 else not base


SCTLR_M, SCTLR_C, SCTLR_I = 1, 4, 1 << 12


@dataclasses.dataclass
class Handed:
    """A range the kernel is handed, named for the findings. by_address:
    the boot core is given this range, so it must clean it by address to
    the point of coherency; a set/way walk (or a whole-cache operation)
    reaches only the levels the core reports, not a system cache behind
    them."""
    start: int
    end: int
    what: str
    by_address: bool = False


class CacheModel:
    def __init__(self, geometry: Geometry, images: list, sctlr: int = 0, hsctlr: int = 0,
                 section_table=None, firmware_mmu: bool = False):
        """section_table(ttbr0) -> 4096 descriptor words, or None; used when
        the boot core sets TTBR0. firmware_mmu: RAM is write-back cacheable
        under the firmware's tables until the boot core sets its own."""
        self.geometry = geometry
        self.images = images
        self.sctlr, self.hsctlr = sctlr, hsctlr
        self.read_table = section_table
        self.table = None
        self.firmware_mmu = firmware_mmu
        self.dirty: dict[int, Line] = {}
        self.walked: dict[int, int] = {}      # line -> pc of the set/way or whole-cache clean
        self.written: dict[int, int] = {}     # granule -> seq of its last store
        self.i_invalidated_all = 0
        self.i_invalidated: dict[int, int] = {}
        self.i_live = bool(self.i_on())
        self.seq = 0
        self.findings: list[str] = []
        # What the run exercised, for a test to see that it meant something.
        self.dirtied = self.cleaned = self.code_runs_checked = 0
        self.kernel_code_checked = False
        self.notes: set[str] = set()
        self.started = self.kernel_entry = None
        self.last_dump = None                  # (regs, psr), consumed by the next @C
        self.set_index = None
        self.fills: dict[int, dict[int, int]] = {}     # set -> {line: seq of its fill}

    # -- state -----------------------------------------------------------
    def c_on(self) -> bool:
        return any(v & SCTLR_M and v & SCTLR_C for v in (self.sctlr, self.hsctlr))

    def i_on(self) -> bool:
        return any(v & SCTLR_I for v in (self.sctlr, self.hsctlr))

    def cacheable(self, addr: int) -> bool:
        if not self.c_on():
            return False
        if self.table is None:
            return self.firmware_mmu
        desc = self.table[addr >> 20]
        if desc & 3 != 2:
            return False               # the boot core writes sections only
        tex = (desc >> 12) & 7
        return tex == 0 and desc & 0xc == 0xc

    def where(self, pc: int) -> str:
        # A self-copy lands above the original, partly over it; the code
        # that runs there before the move (the boot entry and the cache
        # routines) lies below the copy: the later copy names first.
        for image in reversed(self.images):
            name = image.name_of(pc)
            if name:
                return f"{name}{image.label} (pc {pc:#x})"
        return f"pc {pc:#x} (outside the image)"

    def line_of(self, addr: int) -> int:
        return addr & ~(self.geometry.d_line - 1)

    def _changed(self):
        self.set_index = None

    # -- events ----------------------------------------------------------
    def store(self, granule: int, pc: int):
        self.seq += 1
        self.written[granule] = self.seq
        line = self.line_of(granule)
        if self.cacheable(granule):
            self.walked.pop(line, None)
            state = self.dirty.get(line)
            if state is None:
                self.dirtied += 1
                self.dirty[line] = Line(writer=pc, seq=self.seq)
            else:
                state.level, state.ways_done, state.writer, state.seq = 1, set(), pc, self.seq
            self._changed()
        else:
            state = self.dirty.get(line)
            if state is not None and not state.lost and state.conflict is None:
                state.conflict = pc

    def load(self, addr: int):
        """A load by a clean-by-reading loop: a cacheable line it brings in
        takes a way of its set, and once as many other lines as the set has
        ways came in after a dirty line was written, that line was evicted,
        so written back (round-robin or LRU replacement; with random
        replacement reading the cache's size would not be enough)."""
        self.seq += 1
        if not self.cacheable(addr):
            return
        line, level = self.line_of(addr), self.geometry.levels[0]
        set_no = level.set_of(line)
        filled = self.fills.setdefault(set_no, {})
        filled[line] = self.seq
        if self.set_index is None:
            self._build_set_index()
        members = self.set_index.get((0, set_no), [])
        kept = []
        for addr_d in members:
            state = self.dirty.get(addr_d)
            if state is None or state.lost or state.level != 1:
                continue
            later = sum(1 for a, seq in filled.items() if seq > state.seq and a != addr_d)
            if later >= level.ways and state.conflict is None:
                del self.dirty[addr_d]
                self.cleaned += 1
            else:
                kept.append(addr_d)
        self.set_index[(0, set_no)] = kept

    def clean_all(self, invalidate: bool, pc: int):
        kept = {}
        for addr, state in self.dirty.items():
            if state.lost or state.conflict is not None:
                kept[addr] = state
            elif self.geometry.has_clidr:
                self.walked[addr] = pc
        self.cleaned += len(self.dirty) - len(kept)
        self.dirty = kept
        self._changed()

    def invalidate_all(self, pc: int):
        for state in self.dirty.values():
            if not state.lost:
                state.lost, state.writer = True, pc
        self._changed()

    def by_address(self, addr: int, op: str, pc: int):
        line = self.line_of(addr)
        if op == "poc":
            self.walked.pop(line, None)
        state = self.dirty.get(line)
        if state is None or state.lost:
            return
        if op == "inv":
            state.lost, state.writer = True, pc
        elif op == "pou" and state.level <= self.geometry.louu \
                and self.geometry.louu < len(self.geometry.levels):
            state.level, state.ways_done, state.touched = self.geometry.louu + 1, set(), pc
        elif state.conflict is None:
            del self.dirty[line]
            self.cleaned += 1
        self._changed()
        if op == "poc":
            self.walked.pop(line, None)

    def by_set_way(self, value: int, op: str, pc: int):
        g = self.geometry
        level = (value >> 1) & 7
        if level >= len(g.levels):
            return
        lv = g.levels[level]
        set_no = (value >> _log2(lv.line)) & ((1 << _log2(lv.sets)) - 1)
        way = value >> (32 - _log2(lv.ways)) if lv.ways > 1 else 0
        if self.set_index is None:
            self._build_set_index()
        members = self.set_index.get((level, set_no), [])
        kept = []
        for addr in members:
            state = self.dirty.get(addr)
            if state is None or state.lost or state.level != level + 1:
                continue
            state.ways_done.add(way)
            state.touched = pc
            if len(state.ways_done) < lv.ways:
                kept.append(addr)
            elif op == "inv":
                state.lost, state.writer = True, pc
            elif level + 1 < len(g.levels):
                state.level, state.ways_done = level + 2, set()
                self._index(addr, state)
            elif state.conflict is None:
                del self.dirty[addr]
                self.walked[addr] = pc
                self.cleaned += 1
        self.set_index[(level, set_no)] = kept

    def _build_set_index(self):
        self.set_index = {}
        for addr, state in self.dirty.items():
            if not state.lost:
                self._index(addr, state)

    def _index(self, addr: int, state: Line):
        level = self.geometry.levels[state.level - 1]
        self.set_index.setdefault((state.level - 1, level.set_of(addr)), []).append(addr)

    def i_invalidate_all(self):
        self.i_invalidated_all = self.seq
        self.i_live = bool(self.i_on())

    def cp15(self, pc: int, word: int):
        self.seq += 1
        dump, self.last_dump = self.last_dump, None
        regs = None
        if dump is not None and dump[0].get(15) == pc:
            regs, psr = dump
            if not condition_passes(word >> 28, psr):
                return
        load = (word >> 20) & 1
        opc1, crn, rt = (word >> 21) & 7, (word >> 16) & 15, (word >> 12) & 15
        opc2, crm = (word >> 5) & 7, word & 15
        value = regs.get(rt) if regs is not None else None
        key = (opc1, crn, crm, opc2)
        if load:
            if key in ((0, 7, 14, 3), (0, 7, 10, 3)):     # test (and invalidate) and clean
                self.clean_all(key[2] == 14, pc)
            return
        needs_value = key in VALUE_OPS
        if needs_value and value is None:
            if key in ((0, 1, 0, 0), (4, 1, 0, 0)):
                self.findings.append(f"{SYSTEM_NAMES[key]} written at {self.where(pc)} "
                                     "with no logged value: the model cannot follow it")
            else:
                self.notes.add(f"operand of {VALUE_OPS[key]} at {self.where(pc)} "
                                  "not logged: skipped")
            return
        if key == (0, 1, 0, 0):
            self.sctlr = value
        elif key == (4, 1, 0, 0):
            self.hsctlr = value
        elif key == (0, 2, 0, 0):
            if self.read_table is not None:
                self.table = self.read_table(value & ~0x3fff)
        elif key in WHOLE_D:
            kind = WHOLE_D[key]
            if kind == "inv":
                self.invalidate_all(pc)
            else:
                self.clean_all(kind == "clean+inv", pc)
        elif key in BY_ADDRESS:
            self.by_address(value, BY_ADDRESS[key], pc)
        elif key in BY_SET_WAY and self.geometry.has_clidr:
            self.by_set_way(value, BY_SET_WAY[key], pc)
        elif key in BY_SET_WAY:
            self.notes.add(f"set/way form at {self.where(pc)} on a core without CLIDR: "
                              "skipped")
        if key in I_WHOLE:
            self.i_invalidate_all()
        elif key == (0, 7, 5, 1):
            self.i_invalidated[value & ~(self.geometry.i_line - 1)] = self.seq
        if self.i_on():
            self.i_live = True

    def execute(self, pc: int):
        self.seq += 1
        granule = pc & ~(GRANULE - 1)
        written = self.written.get(granule)
        if written is None:
            return
        self.code_runs_checked += 1
        i_line = pc & ~(self.geometry.i_line - 1)
        invalidated = max(self.i_invalidated_all, self.i_invalidated.get(i_line, 0))
        if written > invalidated and self.i_live:
            self.findings.append(
                f"stale instruction line {i_line:#x}: {self.where(pc)} runs code written "
                f"since the last instruction-cache invalidate covering it")
            self.i_invalidated[i_line] = self.seq     # one finding per line
        state = self.dirty.get(self.line_of(pc))
        if state is not None:
            seen_from = self.geometry.louu if self.i_on() else len(self.geometry.levels)
            if state.lost or state.level <= max(1, seen_from):
                how = (f"was discarded from the data cache by an invalidate at "
                       f"{self.where(state.writer)}" if state.lost else
                       f"is still dirty in the data cache (written by {self.where(state.writer)})")
                self.findings.append(f"code line {self.line_of(pc):#x} run by {self.where(pc)} {how}")
                del self.dirty[self.line_of(pc)]
                self._changed()

    def handed_check(self, ranges: list):
        """At the kernel's first instruction: every line of every handed
        range must have reached memory."""
        by_line = sorted(self.dirty.items())
        for r in ranges:
            bad = [(a, s) for a, s in by_line if a < r.end and a + self.geometry.d_line > r.start]
            for addr, state in bad[:8]:
                if state.lost:
                    why = f"discarded by an invalidate at {self.where(state.writer)}"
                elif state.conflict is not None:
                    why = (f"overwritten uncached at {self.where(state.conflict)} while still "
                           f"dirty (written by {self.where(state.writer)})")
                else:
                    why = (f"still dirty in level {state.level} (written by "
                           f"{self.where(state.writer)}")
                    if state.touched is not None:
                        why += f"; last reached by {self.where(state.touched)}"
                    why += ")"

                self.findings.append(f"line {addr:#x} of {r.what} "
                                     f"[{r.start:#x}, {r.end:#x}) at the kernel's entry: {why}")
            if len(bad) > 8:
                self.findings.append(f"... and {len(bad) - 8} more lines of {r.what}")
            if not r.by_address:
                continue
            walked = sorted(a for a in self.walked
                            if a < r.end and a + self.geometry.d_line > r.start)
            for addr in walked[:8]:
                self.findings.append(
                    f"line {addr:#x} of {r.what} [{r.start:#x}, {r.end:#x}) reached memory only "
                    f"through {self.where(self.walked[addr])}, not by a clean by address to the "
                    "point of coherency")
            if len(walked) > 8:
                self.findings.append(f"... and {len(walked) - 8} more such lines of {r.what}")

    def code_check(self, r: Handed):
        """At the kernel's first instruction: no line of the code about to
        run may be stale in the instruction cache."""
        if not self.i_live:
            return
        self.kernel_code_checked = True
        line = self.geometry.i_line
        stale = sorted({g & ~(line - 1) for g, seq in self.written.items()
                        if r.start <= g < r.end and seq > max(
                            self.i_invalidated_all, self.i_invalidated.get(g & ~(line - 1), 0))})
        for addr in stale[:8]:
            self.findings.append(f"instruction line {addr:#x} of {r.what} written since the last "
                                 "instruction-cache invalidate covering it, at the kernel's entry")
        if len(stale) > 8:
            self.findings.append(f"... and {len(stale) - 8} more such lines of {r.what}")

    def replay(self, log: Path):
        for kind, *rest in parse_log(log):
            if kind == "dump":
                self.last_dump = (rest[0], rest[1])
            elif kind == "W":
                if self.started is not None:
                    self.store(*rest[0])
            elif kind == "C":
                self.cp15(*rest[0])
            elif kind == "X":
                self.execute(*rest[0])
            elif kind == "R":
                self.load(*rest[0])
            elif kind == "S":
                self.started = rest[0][0]
            elif kind == "K":
                self.kernel_entry = rest[0][0]
                return


SYSTEM_NAMES = {(0, 1, 0, 0): "SCTLR", (4, 1, 0, 0): "HSCTLR"}
WHOLE_D = {(0, 7, 6, 0): "inv", (0, 7, 7, 0): "inv", (0, 7, 10, 0): "clean",
           (0, 7, 14, 0): "clean+inv", (0, 7, 15, 0): "clean+inv", (0, 7, 0, 0): "inv"}
I_WHOLE = {(0, 7, 5, 0), (0, 7, 1, 0), (0, 7, 7, 0), (0, 7, 15, 0), (0, 7, 0, 0)}
BY_ADDRESS = {(0, 7, 6, 1): "inv", (0, 7, 10, 1): "poc", (0, 7, 14, 1): "poc",
              (0, 7, 11, 1): "pou"}
BY_SET_WAY = {(0, 7, 6, 2): "inv", (0, 7, 10, 2): "clean", (0, 7, 14, 2): "clean+inv"}
VALUE_OPS = {(0, 1, 0, 0): "an SCTLR write", (4, 1, 0, 0): "an HSCTLR write",
             (0, 2, 0, 0): "a TTBR0 write", (0, 7, 5, 1): "ICIMVAU",
             **{k: "a clean or invalidate by address" for k in BY_ADDRESS},
             **{k: "a clean or invalidate by set/way" for k in BY_SET_WAY}}


def operand_ops(code: bytes, start: int, end: int) -> list:
    """Offsets in code[start:end] of the A32 CP15 instructions whose register
    or condition the model needs: those of VALUE_OPS, and every conditional
    one."""
    found = []
    for offset in range(start & ~3, end, 4):
        word = int.from_bytes(code[offset:offset + 4], "little")
        if (word & 0x0f000f10) != 0x0e000f10 or word >> 28 == 0xf:
            continue
        key = ((word >> 21) & 7, (word >> 16) & 15, word & 15, (word >> 5) & 7)
        if word >> 28 != 0xe or (not (word >> 20) & 1 and key in VALUE_OPS):
            found.append(offset)
    return found
