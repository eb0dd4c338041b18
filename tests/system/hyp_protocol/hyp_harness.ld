/* The HYP protocol harness: one flat, position-independent block linked at
 * 0, entered at its first byte. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    *(.text.start)
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.got .got.plt)
    *(.data .data.*)
    *(.bss .bss.* COMMON)
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
