/* A QEMU TCG plugin that counts guest instructions between two points, split
 * by address ranges.
 *
 *   qemu-system-arm ... -plugin insn_count_plugin.so,start=0x40010000,\
 *       stop=0x40008000,range=0x40011988-0x40015000:1,out=counts.txt
 *
 *   start=ADDR   counting begins when the block at ADDR first runs
 *   stop=ADDR    and ends when the block at ADDR first runs after that
 *                (without start: from the first block; without stop: to
 *                the end of the run)
 *   range=LO-HI:CLASS[@STAGE]   blocks starting in [LO, HI) count for CLASS
 *                (1-7); every other block counts for class 0; up to 32
 *                ranges. With @0 the range holds only before the moved=
 *                block has run, with @1 only after it; without, throughout
 *   moved=ADDR   the block at ADDR is the last to run before the program
 *                goes on from a moved copy of itself: a copy that lands on
 *                code which already ran puts two pieces at one address, one
 *                before the move and one after, and each stage has its own
 *                ranges
 *   out=PATH     where the counts go (default: QEMU's log)
 *
 * Output: one line "class N: COUNT" per class seen, then "total: COUNT",
 * "started: 0|1", "stopped: 0|1".
 *
 * Counting is by translation block: each block adds its instruction count
 * to its class (an inline add, cheap enough for a full decode). A block is
 * classed by its first address; the start and stop snapshots are taken as
 * their blocks begin, so the start block counts and the stop block does not.
 * One vCPU only, as the boot core runs on one processor.
 *
 * Blocks are classed as they are translated, which QEMU does just before a
 * block first runs; the copy's stores over translated code discard those
 * translations, so what runs at an address after the move is translated,
 * and classed by the later stage's ranges, anew.
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Beside this file, not by its path from the root: the plugin is also built
// on its own, by a plain compiler call with no include root.
#include "qemu_plugin_api.h"

TAVIK_PLUGIN_EXPORT int qemu_plugin_version = 1;

enum { class_count = 8, range_capacity = 32 };

enum { every_stage = 2 };

struct range {
  uint64_t lo, hi;
  unsigned klass;
  unsigned stage; /* 0 before the move, 1 after it, every_stage throughout */
};

static uint64_t counts[class_count];
static uint64_t at_start[class_count];
static uint64_t at_stop[class_count];
static bool have_start, have_stop, have_moved, started, stopped, moved;
static uint64_t start_pc, stop_pc, moved_pc;
static struct range ranges[range_capacity];
static unsigned range_used;
static const char* out_path;

static void on_start(unsigned int vcpu, void* userdata) {
  (void)vcpu, (void)userdata;
  if (started) return;
  started = true;
  memcpy(at_start, counts, sizeof counts);
}

static void on_stop(unsigned int vcpu, void* userdata) {
  (void)vcpu, (void)userdata;
  if (!started || stopped) return;
  stopped = true;
  memcpy(at_stop, counts, sizeof counts);
}

static void on_moved(unsigned int vcpu, void* userdata) {
  (void)vcpu, (void)userdata;
  moved = true;
}

static unsigned class_of(uint64_t pc) {
  const unsigned stage = moved ? 1 : 0;
  for (unsigned i = 0; i < range_used; ++i)
    if (pc >= ranges[i].lo && pc < ranges[i].hi &&
        (ranges[i].stage == every_stage || ranges[i].stage == stage))
      return ranges[i].klass;
  return 0;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const uint64_t pc = qemu_plugin_tb_vaddr(tb);
  /* The snapshots are registered before the block's own add. */
  if (have_start && pc == start_pc)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
  if (have_stop && pc == stop_pc)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
  if (have_moved && pc == moved_pc)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, on_moved, QEMU_PLUGIN_CB_NO_REGS, NULL);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64,
                                           &counts[class_of(pc)], qemu_plugin_tb_n_insns(tb));
}

static void report_counts(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  /* Never started: nothing counts (at_start is still all zero). */
  const uint64_t* end = stopped ? at_stop : started ? counts : at_start;
  char text[128];
  FILE* out = out_path ? fopen(out_path, "w") : NULL;
  uint64_t total = 0;
  for (unsigned k = 0; k < class_count; ++k) {
    const uint64_t n = end[k] - at_start[k];
    total += n;
    if (n == 0 && k != 0) continue;
    snprintf(text, sizeof text, "class %u: %" PRIu64 "\n", k, n);
    if (out) fputs(text, out); else qemu_plugin_outs(text);
  }
  snprintf(text, sizeof text, "total: %" PRIu64 "\nstarted: %d\nstopped: %d\n", total,
           started, stopped);
  if (out) {
    fputs(text, out);
    fclose(out);
  } else {
    qemu_plugin_outs(text);
  }
}

static bool parse_range(const char* text) {
  char* end;
  struct range r;
  r.lo = strtoull(text, &end, 0);
  if (*end != '-') return false;
  r.hi = strtoull(end + 1, &end, 0);
  if (*end != ':') return false;
  r.klass = (unsigned)strtoul(end + 1, &end, 0);
  r.stage = every_stage;
  if (*end == '@') {
    if ((end[1] != '0' && end[1] != '1') || end[2] != 0) return false;
    r.stage = (unsigned)(end[1] - '0');
    end += 2;
  }
  if (*end != 0 || r.klass == 0 || r.klass >= class_count || r.hi <= r.lo) return false;
  if (range_used == range_capacity) return false;
  ranges[range_used++] = r;
  return true;
}

TAVIK_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                            int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (strncmp(arg, "start=", 6) == 0) {
      start_pc = strtoull(arg + 6, NULL, 0);
      have_start = true;
    } else if (strncmp(arg, "stop=", 5) == 0) {
      stop_pc = strtoull(arg + 5, NULL, 0);
      have_stop = true;
    } else if (strncmp(arg, "moved=", 6) == 0) {
      moved_pc = strtoull(arg + 6, NULL, 0);
      have_moved = true;
    } else if (strncmp(arg, "range=", 6) == 0) {
      if (!parse_range(arg + 6)) {
        fprintf(stderr, "insn_count: bad range %s\n", arg + 6);
        return -1;
      }
    } else if (strncmp(arg, "out=", 4) == 0) {
      out_path = strdup(arg + 4); /* argv does not outlive the install */
    } else {
      fprintf(stderr, "insn_count: unknown argument %s\n", arg);
      return -1;
    }
  }
  started = !have_start;
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, report_counts, NULL);
  return 0;
}
