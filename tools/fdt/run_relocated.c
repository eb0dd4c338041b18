/*
 * Runs code of a linked boot image under qemu-arm, with the image loaded far
 * from its link address and every link-time address of it inaccessible: any
 * absolute address that the code follows faults.
 *
 *   run_relocated IMAGE LOAD_BASE SPAN MODE ENTRY_OFFSET SLOT_OFFSET TREE DEFAULT_START
 *
 * LOAD_BASE: where the image goes; SPAN: the image's whole run-time size
 * (file, zero data, stack, heap) from offset 0. MODE "select" calls
 * select_ram_start(DEFAULT_START, tree) at ENTRY_OFFSET on a stack of the
 * boot stack's 4 KiB with an inaccessible page below, and prints
 * "result=0x... slot=0x... kept=K stack=N": the result, the word at
 * SLOT_OFFSET (the libfdt canary's GOT slot), K = 1 when r4-r11 came back as
 * they were, and N = the bytes of stack the call used. MODE "unbound" calls the libfdt routine at
 * ENTRY_OFFSET as fdt_next_node(tree, -1, 0), one that checks the canary,
 * without any binding first: it must fault, which shows that a missing
 * binding cannot go unnoticed here. MODE "halt" calls the routine at
 * ENTRY_OFFSET with a message in r0 and the stack pointer inside the
 * inaccessible range: halt_with_message must spin there for good, while a
 * routine that touches the stack faults at once, and one that returns exits
 * with status 3. MODE "memmove" and MODE "memset" run the image's routine at
 * ENTRY_OFFSET over every small length, alignment and overlap and compare
 * each result with the C library's, printing "same" or the first difference:
 * the image builds these sources with other flags than the unit tests. Numbers are hexadecimal.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* The first 64 KiB are unmapped in any user process here anyway. Both ranges are
 * mapped MAP_FIXED: this program is linked high (-Ttext-segment) so that
 * nothing of its own lies in either. */
#define LOWEST_MAPPABLE 0x10000u

enum { boot_stack_size = 0x1000, stack_paint = 0xa5 };

/* Calls fn(a0, a1) with sp = frame[0] and r4-r11 holding 0x04040404 ...
 * 0x0b0b0b0b; stores r4-r11 as the callee left them in frame[1..8] and
 * returns the callee's r0. frame[9] keeps the caller's sp meanwhile. */
__attribute__((naked, noinline)) static uint32_t call_on_stack(uint32_t a0, const void* a1, uintptr_t fn,
                                                              uint32_t* frame) {
  __asm__(
      "push {r4-r11, lr}\n\t"
      "str sp, [r3, #36]\n\t"
      "ldr sp, [r3]\n\t"
      "push {r3, r4}\n\t" /* 8 bytes keep sp 8-byte aligned */
      "ldr r4, =0x04040404\n\t"
      "ldr r5, =0x05050505\n\t"
      "ldr r6, =0x06060606\n\t"
      "ldr r7, =0x07070707\n\t"
      "ldr r8, =0x08080808\n\t"
      "ldr r9, =0x09090909\n\t"
      "ldr r10, =0x0a0a0a0a\n\t"
      "ldr r11, =0x0b0b0b0b\n\t"
      "blx r2\n\t"
      "pop {r3, ip}\n\t"
      "add ip, r3, #4\n\t"
      "stm ip, {r4-r11}\n\t"
      "ldr sp, [r3, #36]\n\t"
      "pop {r4-r11, pc}\n\t"
      ".ltorg");
}

static void* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) { perror(path); exit(2); }
  fseek(f, 0, SEEK_END);
  *size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  void* bytes = malloc(*size + 8); /* malloc's 8-byte alignment suits libfdt */
  if (!bytes || fread(bytes, 1, *size, f) != *size) { perror(path); exit(2); }
  fclose(f);
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 9) {
    fprintf(stderr, "usage: run_relocated IMAGE LOAD_BASE SPAN MODE ENTRY_OFFSET SLOT_OFFSET TREE DEFAULT_START\n");
    return 2;
  }
  const uint32_t base = strtoul(argv[2], 0, 16);
  const uint32_t span = strtoul(argv[3], 0, 16);
  const char* mode = argv[4];
  const uint32_t entry = strtoul(argv[5], 0, 16);
  const uint32_t slot = strtoul(argv[6], 0, 16);
  const uint32_t default_start = strtoul(argv[8], 0, 16);

  size_t image_size, tree_size;
  void* image = read_file(argv[1], &image_size);
  void* tree = read_file(argv[7], &tree_size);

  /* Link-time addresses: reserved, inaccessible. */
  if (mmap((void*)(uintptr_t)LOWEST_MAPPABLE, span - LOWEST_MAPPABLE, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != (void*)(uintptr_t)LOWEST_MAPPABLE) {
    perror("reserving the link-time range");
    return 2;
  }
  uint8_t* run = mmap((void*)(uintptr_t)base, span, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (run != (uint8_t*)(uintptr_t)base) {
    perror("mapping the image");
    return 2;
  }
  memcpy(run, image, image_size);
  __builtin___clear_cache((char*)run, (char*)run + image_size);

  if (strcmp(mode, "select") == 0) {
    // Its own guard, not GuardedRegion: this runner is C, and the guard sits below a stack.
    uint8_t* stack = mmap(0, 2 * boot_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED || mprotect(stack, boot_stack_size, PROT_NONE) != 0) {
      perror("the boot-sized stack");
      return 2;
    }
    stack += boot_stack_size;
    memset(stack, stack_paint, boot_stack_size);
    uint32_t frame[10] = {(uint32_t)(uintptr_t)(stack + boot_stack_size)};
    const uint32_t result = call_on_stack(default_start, tree, base + entry, frame);
    int kept = 1;
    for (int i = 0; i < 8; ++i) kept &= frame[1 + i] == 0x01010101u * (uint32_t)(4 + i);
    size_t untouched = 0;
    while (untouched < boot_stack_size && stack[untouched] == stack_paint) ++untouched;
    uint32_t slot_value;
    memcpy(&slot_value, run + slot, sizeof slot_value);
    printf("result=0x%08x slot=0x%08x kept=%d stack=%zu\n", result, slot_value, kept, boot_stack_size - untouched);
    return 0;
  }
  if (strcmp(mode, "unbound") == 0) {
    int (*next_node)(const void*, int, int*) = (int (*)(const void*, int, int*))(uintptr_t)(base + entry);
    printf("root=%d\n", next_node(tree, -1, 0));
    return 0;
  }
  if (strcmp(mode, "halt") == 0) {
    static const char message[] = "XZ-compressed data is corrupt";
    const uintptr_t routine = base + entry;
    const uintptr_t no_stack = LOWEST_MAPPABLE + 0x800;
    fflush(stdout);
    __asm__ volatile(
        "mov r0, %0\n\t"
        "mov sp, %1\n\t"
        "blx %2\n\t"
        /* Returned: leave with status 3 by the exit system call, as
         * nothing that needs a stack can run any more. */
        "mov r0, #3\n\t"
        "mov r7, #1\n\t"
        "svc #0"
        :
        : "r"(message), "r"(no_stack), "r"(routine)
        : "r0", "r7", "memory");
  }
  if (strcmp(mode, "memmove") == 0 || strcmp(mode, "memset") == 0) {
    enum { arena = 512 };
    static uint8_t ours[arena], theirs[arena];
    void* (*move)(void*, const void*, size_t) = (void* (*)(void*, const void*, size_t))(uintptr_t)(base + entry);
    void* (*fill)(void*, int, size_t) = (void* (*)(void*, int, size_t))(uintptr_t)(base + entry);
    const int is_move = mode[3] == 'm';
    for (size_t n = 0; n <= 80; ++n) {
      for (int from = 128; from < 136; ++from) {
        for (int distance = -9; distance <= 9; ++distance) {
          for (int i = 0; i < arena; ++i) ours[i] = theirs[i] = (uint8_t)(i * 7 + (i >> 3));
          const int to = from + distance;
          void* r;
          if (is_move) {
            r = move(ours + to, ours + from, n);
            memmove(theirs + to, theirs + from, n);
          } else {
            r = fill(ours + to, from + distance * 31, n);
            memset(theirs + to, from + distance * 31, n);
          }
          if (r != ours + to || memcmp(ours, theirs, arena) != 0) {
            printf("differs: n=%zu from=%d to=%d\n", n, from, to);
            return 1;
          }
        }
      }
    }
    printf("same\n");
    return 0;
  }
  fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}
