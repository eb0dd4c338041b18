/*
 * The first 0x1000 bytes of the image: the boot-image header, which is also
 * the start of a DOS/PE file, the PE/COFF headers and section table; and the
 * loader record that the header points to.
 *
 * Every value that depends on the image's contents is a linker-script symbol
 * (boot/image.ld), so the headers describe whatever payload was linked in.
 * tools/layout_check.py reads the result back and compares it field by field.
 */

#include "include/boot_layout.h"

        .syntax unified
        .arm

        .section .head, "a"
        .global image_start
image_start:
        /* Words 0-7: executed by a loader that enters at offset 0. The first
         * two are eor r5, r5, #0x4d000, twice, so r5 ends as it began; their
         * first bytes spell the DOS magic "MZ". */
        .word   0xe2255a4d
        .word   0xe2255a4d
        .rept   6
        mov     r0, r0
        .endr
        b       boot_entry                      /* word 8: entry_branch */
        .word   0x016f2818                      /* image_magic */
        .word   0                               /* start_address: any address */
        .word   zero_data_start                 /* end_address: file length */
        .word   0x04030201                      /* endian_word */
        .word   0x45454545                      /* table_flag_word */
        .word   loader_info_table               /* info_table_offset */
        .word   pe_header - image_start         /* e_lfanew */

pe_header:
        .ascii  "PE\0\0"
        /* COFF file header */
        .hword  0x01c2                          /* Machine: ARM/Thumb mixed */
        .hword  2                               /* NumberOfSections */
        .word   0                               /* TimeDateStamp */
        .word   0                               /* PointerToSymbolTable */
        .word   0                               /* NumberOfSymbols */
        .hword  optional_header_end - optional_header  /* SizeOfOptionalHeader */
        .hword  0x0306                          /* executable, no line numbers, 32-bit, no debug */
optional_header:
        .hword  0x010b                          /* PE32 */
        .byte   2, 20                           /* linker version */
        .word   text_size                       /* SizeOfCode */
        .word   data_virtual_size               /* SizeOfInitializedData */
        .word   0                               /* SizeOfUninitializedData */
        .word   uefi_entry_point                /* AddressOfEntryPoint */
        .word   text_start                      /* BaseOfCode */
        .word   data_start                      /* BaseOfData */
        .word   0                               /* ImageBase */
        .word   0x1000                          /* SectionAlignment */
        .word   0x200                           /* FileAlignment */
        .hword  0, 0                            /* operating system version */
        .hword  1, 0                            /* image version */
        .hword  0, 0                            /* subsystem version */
        .word   0                               /* Win32VersionValue */
        .word   image_virtual_size              /* SizeOfImage */
        .word   text_start                      /* SizeOfHeaders */
        .word   0                               /* CheckSum */
        .hword  10                              /* Subsystem: EFI application */
        .hword  0                               /* DllCharacteristics */
        .word   0, 0, 0, 0                      /* stack and heap reserve/commit */
        .word   0                               /* LoaderFlags */
        .word   (optional_header_end - data_directories) / 8  /* NumberOfRvaAndSizes */
data_directories:
        /* export, import, resource, exception, certificate, base relocation:
         * none. No base relocations: the code runs wherever it is placed. */
        .rept   6
        .word   0, 0
        .endr
optional_header_end:

section_table:
        .ascii  ".text\0\0\0"
        .word   text_size                       /* VirtualSize */
        .word   text_start                      /* VirtualAddress */
        .word   text_size                       /* SizeOfRawData */
        .word   text_start                      /* PointerToRawData */
        .word   0, 0                            /* relocations, line numbers */
        .hword  0, 0
        .word   0x60000020                      /* code, execute, read */

        .ascii  ".data\0\0\0"
        .word   data_virtual_size
        .word   data_start
        .word   data_file_size
        .word   data_start
        .word   0, 0
        .hword  0, 0
        .word   0xc0000040                      /* initialised data, read, write */

        /* Two no-op instructions close the headers; nothing executes them. */
        .word   0xe320f000, 0xe320f000

/*
 * The record a loader finds through info_table_offset: where the kernel's
 * unpacked length is stored, the kernel offset above the RAM start, and the
 * boot heap size. Nothing in the image reads it.
 */
        .section .rodata.loader_info, "a"
        .balign 4
        .global loader_info_table
loader_info_table:
        .word   6                               /* record_words */
        .ascii  "VQRM"                          /* tag */
        .word   unpacked_size_word              /* size_word_position */
        .word   0x00038f50                      /* opaque_loader_value */
        .word   KERNEL_OFFSET                   /* kernel_offset */
        .word   TAVIK_BOOT_HEAP_SIZE            /* heap_size */
        .word   0                               /* end_marker */
