/* A QEMU TCG plugin that counts guest instructions by translation block: a
 * profile by instruction, for finding where a program's count goes.
 *
 *   qemu-arm -plugin block_count_plugin.so,out=blocks.txt PROGRAM ...
 *
 * Output: one line "ADDR INSNS RUNS" per block start address that ran, in
 * hex, decimal, decimal: the block's instructions and how often it ran (a
 * block translated again at the same address adds to the same line, and a
 * block of a different length there gets its own line). Counting is an
 * inline add per block, cheap enough for a full decode; one vCPU only.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Beside this file, as for insn_count_plugin.c. */
#include "qemu_plugin_api.h"

TAVIK_PLUGIN_EXPORT int qemu_plugin_version = 1;

struct block {
  uint64_t pc;
  uint64_t insns;
  uint64_t runs;
  struct block* next; /* in the same hash bucket */
};

enum { bucket_count = 1 << 16 };
static struct block* buckets[bucket_count];
static const char* out_path;

static struct block* block_at(uint64_t pc, uint64_t insns) {
  struct block** b = &buckets[(pc >> 2) & (bucket_count - 1)];
  for (struct block* p = *b; p; p = p->next)
    if (p->pc == pc && p->insns == insns) return p;
  struct block* p = calloc(1, sizeof *p);
  if (!p) abort();
  p->pc = pc;
  p->insns = insns;
  p->next = *b;
  *b = p;
  return p;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  struct block* p = block_at(qemu_plugin_tb_vaddr(tb), qemu_plugin_tb_n_insns(tb));
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &p->runs, 1);
}

static void report(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  FILE* out = fopen(out_path ? out_path : "blocks.txt", "w");
  if (!out) return;
  for (unsigned i = 0; i < bucket_count; ++i)
    for (struct block* p = buckets[i]; p; p = p->next)
      if (p->runs) fprintf(out, "%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", p->pc, p->insns, p->runs);
  fclose(out);
}

TAVIK_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                            int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      out_path = strdup(argv[i] + 4); /* argv does not outlive the install */
    } else {
      fprintf(stderr, "block_count: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
