// Entry of the probe kernel at offset 0: x0 = device tree, x1..x3 as the loader left
// them. Keeps the registers, switches to the probe's own stack and calls probe_main.
// Position independent: only PC-relative addressing.
    .section .text.start, "ax"
    .global _start
_start:
    adr     x4, _start              // the load address
    adrp    x5, probe_stack_top
    add     x5, x5, :lo12:probe_stack_top
    and     x5, x5, #~15
    mov     sp, x5
    bl      probe_main
1:  wfi
    b       1b

    // In the file, not in .bss: the loader copies the file and allocates nothing more.
    .section .data.stack, "aw", %progbits
    .balign 16
probe_stack:
    .skip   65536
probe_stack_top:
