/* One flat image from offset 0: code, read-only data, data and zero-filled data all in
 * the file (the loader copies the file and nothing else), no relocations. */
ENTRY(_start)
SECTIONS
{
    . = 0;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : ALIGN(16) { *(.rodata .rodata.*) }
    .data : ALIGN(16) {
        *(.data .data.*)
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        BYTE(0)
    }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
