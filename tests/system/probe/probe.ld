/* The probe kernel: one flat file linked at 0 and run wherever it is put.
   Everything writable sits in one zone that the checksum leaves out. */
ENTRY(probe_header)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.probe_header))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  /* Kept apart so that the build can check it holds no link-time address. */
  .got : {
    *(.got .got.plt .igot.plt)
  }
  . = ALIGN(16);
  .rw : {
    probe_rw_start = .;
    *(.data .data.*)
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    probe_rw_end = .;
    /* A zero word, so that the zone is stored in the file. */
    LONG(0) LONG(0) LONG(0) LONG(0)
  }
  probe_core_end = .;
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes) }
}
