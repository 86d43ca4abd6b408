// Entry of the probe kernel at offset 0: x0 = device tree, x1..x3 as the loader left
// them. Its first instruction reads the generic timer's virtual count, so a benchmark can
// tell when the kernel was entered; TPIDR_EL0 carries the count a launcher may have left
// there just before it started the image. Keeps the registers, switches to the probe's
// own stack and calls probe_main. Position independent: only PC-relative addressing.
    .section .text.start, "ax"
    .global _start
_start:
    mrs     x5, cntvct_el0          // the entry count
    mrs     x6, tpidr_el0           // the launcher's count, 0 if none
    adr     x4, _start              // the load address
    adrp    x7, probe_stack_top
    add     x7, x7, :lo12:probe_stack_top
    and     x7, x7, #~15
    mov     sp, x7
    bl      probe_main
1:  wfi
    b       1b

    // In the file, not in .bss: the loader copies the file and allocates nothing more.
    .section .data.stack, "aw", %progbits
    .balign 16
probe_stack:
    .skip   65536
probe_stack_top:
