/*
 * Layout of the boot image. Linked at 0: file offsets equal link addresses,
 * and a PE loader or a boot loader may place the file anywhere, since all code
 * reaches its data relative to the program counter.
 *
 *   0x0000  .head   boot-image header, PE/COFF headers (boot/image_header.S)
 *   0x1000  .text   code in a fixed order, loader record, read-only data,
 *                   the .xz payload and the unpacked-size word
 *   4 KiB   .data   offset table, UEFI stub globals, libfdt's GOT slot,
 *                   other data; stored up to a 0x200 boundary
 *   (run time only) zero data, boot stack (4 KiB), boot heap (64 KiB)
 *
 * Code is placed by section name and by the build's library (libNAME.a, one
 * per component, see tavik_component in cmake/tavik.cmake).
 *
 * The code order matters to the boot entry: the self-copy starts at its
 * overlap check, the cache routines must stay close behind it, and the
 * UEFI entry cleans one stretch from text_start to boot_hyp_end: all boot
 * code that may run with the caches off lies inside it.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start)

/* BOOT_STACK_SIZE and BOOT_HEAP_SIZE come from the build (--defsym; see
 * cmake/tavik.cmake), the same values the code is compiled with. */

SECTIONS
{
  . = 0;
  .head : {
    KEEP(*(.head))
    . = 0x1000;
  }

  .text 0x1000 : {
    text_start = .;
    KEEP(*(.text.boot_entry))
    KEEP(*(.text.boot_relocate))
    boot_cache_start = .;
    KEEP(*(.text.boot_cache))
    boot_cache_end = .;
    KEEP(*(.text.boot_cache_all))
    KEEP(*(.text.boot_handoff))
    KEEP(*(.text.boot_failure))
    *libtavik_failure_handlers.a:*(.text .text.*)
    *libtavik_run_decompression.a:*(.text .text.*)
    xz_code_start = .;
    *libtavik_xz.a:*(.text .text.*)
    xz_code_end = .;
    *libtavik_support_string.a:*(.text .text.*)
    KEEP(*(.text.boot_hyp))
    boot_hyp_end = .;
    *libfdt.a:*(.text .text.*)
    *libtavik_ram_start.a:*(.text .text.*)
    *libtavik_boot_data.a:*(.text .text.*)
    *(.text.support_divide)
    *libtavik_support_aeabi.a:*(.text .text.*)
    *libtavik_support_stack_guard.a:*(.text .text.*)
    stub_code_start = .;
    KEEP(*(.text.stub_entry))
    *libtavik_uefi.a:*(.text .text.*)
    *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
    code_end = .;

    . = ALIGN(4);
    KEEP(*(.rodata.loader_info))
    *(.rodata .rodata.*)
    KEEP(*(.payload))
    . = ALIGN(0x1000);
    text_end = .;
  }

  .data : {
    data_start = .;
    offset_table_start = .;
    KEEP(*(.data.tavik_offset_table))
    offset_table_end = .;
    KEEP(*(.data.tavik_stub_globals))
    stub_globals_end = .;
    . = ALIGN(4);
    got_start = .;
    *(.got.plt) *(.igot.plt) *(.got) *(.igot)
    got_end = .;
    *(.data .data.* .data.rel .data.rel.*)
    . = ALIGN(0x200);
    data_file_end = .;
  }

  .bss (NOLOAD) : {
    zero_data_start = .;
    KEEP(*(.bss.tavik_zero_data))
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    zero_data_end = .;
  }

  image_data_end = zero_data_start;
  boot_stack_top = zero_data_end + BOOT_STACK_SIZE;
  boot_heap_end = boot_stack_top + BOOT_HEAP_SIZE;
  defer_limit = zero_data_end + 0x103ff8;

  /* PE/COFF sizes. .data's virtual size covers the zero data, the stack and
   * the whole heap, so that on the UEFI path the heap is memory the image owns. */
  text_size = text_end - text_start;
  data_file_size = data_file_end - data_start;
  data_virtual_size = boot_heap_end - data_start;
  image_virtual_size = ALIGN(boot_heap_end, 0x1000);
  uefi_entry_point = DEFINED(stub_image_entry) ? stub_image_entry : 0;

  /DISCARD/ : {
    *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*)
    *(.eh_frame*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
  }
  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(zero_data_start == data_file_end, "the zero data must begin at the end of the file")
ASSERT(text_start == 0x1000, "code must begin at 0x1000")
