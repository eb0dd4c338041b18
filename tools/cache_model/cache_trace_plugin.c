/* A QEMU TCG plugin that writes the compact trace the cache model
 * (tools/cache_model/cache_model.py) replays: which memory the guest
 * stores to, which CP15 operations it runs and which code it runs from
 * memory written before. QEMU models no cache; the model rebuilds one from
 * this trace and the register values QEMU logs at the cache routines.
 *
 *   qemu-system-arm ... -singlestep -d cpu,plugin -dfilter RANGES -D LOG \
 *       -plugin cache_trace_plugin.so,start=ADDR,stop=ADDR[,loads=LO-HI]
 *
 *   start=ADDR   tracing begins when the instruction at ADDR first runs
 *                (the image's entry)
 *   stop=ADDR    and ends when the instruction at ADDR first runs after
 *                that (the kernel's first instruction)
 *   loads=LO-HI  loads by instructions in [LO, HI) are traced too (a
 *                clean by reading, as on cores without a clean operation);
 *                up to 4 ranges, one per copy of the image
 *   locate=W0:W1:...  (up to 8 words) report where code with these
 *                instruction words in a row is translated: how a first run
 *                finds where firmware loaded the image
 *
 * Every event is one line through qemu_plugin_outs, so that it lands in
 * QEMU's log in execution order with the register dumps of -d cpu:
 *
 *   @S PC        tracing began
 *   @W ADDR PC   the first store to the 16-byte granule ADDR (physical)
 *                since the last @C: repeated stores between two CP15
 *                operations cannot change what the model decides
 *   @R ADDR      a load from ADDR by an instruction in the loads= range
 *   @C PC WORD   a CP15 MCR/MRC at PC, as its A32 encoding (T32 ones
 *                converted, condition "always")
 *   @X PC        the first run of the instruction at PC since it was
 *                translated, when its granule was stored to since @S
 *   @K PC        the instruction at stop= runs: tracing ends
 *   @L PC        the locate= words were translated at PC
 *
 * Why @X is exact: QEMU translates a block just before it first runs and
 * discards a translation when its bytes are stored to, so code run after a
 * store is always run from a fresh translation. Instruction addresses are
 * taken as physical: the boot core runs with its flat map or the MMU off,
 * and the firmware here maps RAM flat.
 *
 * Granules live in a two-level table (one leaf of epochs per MiB touched).
 * One vCPU only, as the boot core runs on one processor.
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Beside the instruction counter's header, not by a path from the root: the
// plugin is built on its own, by a plain compiler call with no include root.
#include "../insn_count/qemu_plugin_api.h"

TAVIK_PLUGIN_EXPORT int qemu_plugin_version = 1;

enum {
  granule_shift = 4,
  leaf_shift = 20, /* one leaf per MiB */
  leaf_entries = 1u << (leaf_shift - granule_shift),
  top_entries = 1u << (32 - leaf_shift),
};

/* epoch_of[g] is the @C count when granule g was last reported, 0 if never
 * stored to since @S. Epochs start at 1. */
static uint32_t* leaves[top_entries];
static uint32_t epoch = 1;
static bool tracing, done;
enum { loads_capacity = 4 };
static uint64_t start_pc, stop_pc, loads_lo[loads_capacity], loads_hi[loads_capacity];
static unsigned loads_count;
static bool have_start, have_stop;
enum { locate_capacity = 8 };
static uint32_t locate_words[locate_capacity];
static unsigned locate_count;

/* One per translated instruction whose granule was stored to. */
struct written_code {
  uint64_t pc;
  bool reported;
};

static void emit(const char* text) { qemu_plugin_outs(text); }

static uint32_t* epoch_slot(uint64_t addr, bool create) {
  if (addr >> 32) return NULL;
  uint32_t** leaf = &leaves[addr >> leaf_shift];
  if (*leaf == NULL) {
    if (!create) return NULL;
    *leaf = calloc(leaf_entries, sizeof **leaf);
    if (*leaf == NULL) abort();
  }
  return &(*leaf)[(addr >> granule_shift) & (leaf_entries - 1)];
}

static void note_store(uint64_t addr, uint64_t pc) {
  uint32_t* slot = epoch_slot(addr, true);
  if (slot == NULL || *slot == epoch) return;
  *slot = epoch;
  char text[64];
  snprintf(text, sizeof text, "@W %" PRIx64 " %" PRIx64 "\n",
           addr & ~(uint64_t)((1u << granule_shift) - 1), pc);
  emit(text);
}

static bool in_loads(uint64_t pc) {
  for (unsigned i = 0; i < loads_count; ++i)
    if (pc >= loads_lo[i] && pc < loads_hi[i]) return true;
  return false;
}

static void on_memory(unsigned int vcpu, qemu_plugin_meminfo_t info, uint64_t vaddr,
                      void* userdata) {
  (void)vcpu;
  if (!tracing) return;
  struct qemu_plugin_hwaddr* hw = qemu_plugin_get_hwaddr(info, vaddr);
  if (hw == NULL || qemu_plugin_hwaddr_is_io(hw)) return;
  const uint64_t addr = qemu_plugin_hwaddr_phys_addr(hw);
  const uint64_t pc = (uint64_t)(uintptr_t)userdata;
  if (qemu_plugin_mem_is_store(info)) {
    const uint64_t last = addr + (1u << qemu_plugin_mem_size_shift(info)) - 1;
    note_store(addr, pc);
    if ((last >> granule_shift) != (addr >> granule_shift)) note_store(last, pc);
  } else if (in_loads(pc)) {
    char text[32];
    snprintf(text, sizeof text, "@R %" PRIx64 "\n", addr);
    emit(text);
  }
}

static void on_cp15(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  if (!tracing) return;
  const uint64_t* op = userdata; /* { pc, word } */
  ++epoch;
  char text[48];
  snprintf(text, sizeof text, "@C %" PRIx64 " %08" PRIx64 "\n", op[0], op[1]);
  emit(text);
}

static void on_written_code(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  struct written_code* code = userdata;
  if (!tracing || code->reported) return;
  code->reported = true;
  char text[32];
  snprintf(text, sizeof text, "@X %" PRIx64 "\n", code->pc);
  emit(text);
}

static void on_start(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  if (tracing || done) return;
  tracing = true;
  char text[32];
  snprintf(text, sizeof text, "@S %" PRIx64 "\n", (uint64_t)(uintptr_t)userdata);
  emit(text);
}

static void on_stop(unsigned int vcpu, void* userdata) {
  (void)vcpu;
  if (!tracing) return;
  tracing = false;
  done = true;
  char text[32];
  snprintf(text, sizeof text, "@K %" PRIx64 "\n", (uint64_t)(uintptr_t)userdata);
  emit(text);
}

/* The CP15 MCR/MRC encoding of the instruction, A32 form, or 0. */
static uint32_t cp15_word(const uint8_t* bytes, size_t size) {
  if (size != 4) return 0;
  const uint32_t word = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 |
                        (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
  /* A32: cond 1110 opc1 L CRn Rt 1111 opc2 1 CRm, cond not 1111 */
  if ((word & 0x0f000f10u) == 0x0e000f10u && (word >> 28) != 0xf) return word;
  /* T32: 1110 1110 opc1 L CRn | Rt 1111 opc2 1 CRm. For CP15 the forms
   * cannot be mistaken for each other: bits 8-11 of the first halfword are
   * 1111 in the A32 form, 1110 in the T32 one. */
  const uint32_t first = word & 0xffff, second = word >> 16;
  if ((first & 0xff00u) == 0xee00u && (second & 0x0f10u) == 0x0f10u)
    return 0xe0000000u | (first & 0x0fffu) << 16 | second;
  return 0;
}

static uint32_t insn_word(struct qemu_plugin_insn* insn) {
  if (qemu_plugin_insn_size(insn) != 4) return 0;
  const uint8_t* b = qemu_plugin_insn_data(insn);
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void locate_in(struct qemu_plugin_tb* tb, size_t count) {
  for (size_t i = 0; i + locate_count <= count; ++i) {
    unsigned n = 0;
    while (n < locate_count && insn_word(qemu_plugin_tb_get_insn(tb, i + n)) == locate_words[n])
      ++n;
    if (n == locate_count) {
      char text[32];
      snprintf(text, sizeof text, "@L %" PRIx64 "\n",
               qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i)));
      emit(text);
    }
  }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t count = qemu_plugin_tb_n_insns(tb);
  if (locate_count != 0) locate_in(tb, count);
  for (size_t i = 0; i < count; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    const uint64_t pc = qemu_plugin_insn_vaddr(insn);
    void* pc_data = (void*)(uintptr_t)pc;
    if (have_start && !done && !tracing && pc == start_pc)
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_start, QEMU_PLUGIN_CB_NO_REGS, pc_data);
    if (have_stop && !done && pc == stop_pc)
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_stop, QEMU_PLUGIN_CB_NO_REGS, pc_data);
    if (done) continue;
    const uint32_t* epoch_of = epoch_slot(pc, false);
    if (epoch_of != NULL && *epoch_of != 0) {
      struct written_code* code = calloc(1, sizeof *code); /* lives as long as the block */
      if (code == NULL) abort();
      code->pc = pc;
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_written_code, QEMU_PLUGIN_CB_NO_REGS,
                                             code);
    }
    const uint32_t word = cp15_word(qemu_plugin_insn_data(insn), qemu_plugin_insn_size(insn));
    if (word != 0 && ((word >> 8) & 0xf) == 15) {
      uint64_t* op = malloc(2 * sizeof *op);
      if (op == NULL) abort();
      op[0] = pc;
      op[1] = word;
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_cp15, QEMU_PLUGIN_CB_NO_REGS, op);
    }
    qemu_plugin_register_vcpu_mem_cb(insn, on_memory, QEMU_PLUGIN_CB_NO_REGS,
                                     in_loads(pc) ? QEMU_PLUGIN_MEM_RW : QEMU_PLUGIN_MEM_W,
                                     pc_data);
  }
}

static bool parse_pair(const char* text, uint64_t* lo, uint64_t* hi) {
  char* end;
  *lo = strtoull(text, &end, 0);
  if (*end != '-') return false;
  *hi = strtoull(end + 1, &end, 0);
  return *end == 0 && *hi > *lo;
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
    } else if (strncmp(arg, "loads=", 6) == 0) {
      if (loads_count == loads_capacity ||
          !parse_pair(arg + 6, &loads_lo[loads_count], &loads_hi[loads_count])) {
        fprintf(stderr, "cache_trace: bad range %s\n", arg + 6);
        return -1;
      }
      ++loads_count;
    } else if (strncmp(arg, "locate=", 7) == 0) {
      const char* text = arg + 7;
      for (;;) {
        char* end;
        if (locate_count == locate_capacity) return -1;
        locate_words[locate_count++] = (uint32_t)strtoul(text, &end, 16);
        if (*end == 0) break;
        if (*end != ':') return -1;
        text = end + 1;
      }
    } else {
      fprintf(stderr, "cache_trace: unknown argument %s\n", arg);
      return -1;
    }
  }
  if (!have_start && locate_count == 0) {
    fprintf(stderr, "cache_trace: start= or locate= is needed\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  return 0;
}
