// A kernel that ends as an operating-system kernel does when it finds no root: it writes
// its panic line on the PL011 UART,
//   [    0.000000] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)
// and resets at once through PSCI SYSTEM_RESET over HVC, as a kernel started with panic=-1
// does. With the word at offset 4 set to 1 (a test patches its copy) it stops instead, as
// a kernel without panic= does: it writes the closing line
//   ---[ end Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0) ]---
// and waits for ever. Position independent: PC-relative only.
    .text
    .global _start
_start:
    b       start
stop_after_panic:
    .word   0
start:
    adr     x0, text_panic
    bl      puts
    ldr     w0, stop_after_panic
    cbnz    w0, stop
    movz    w0, #0x0009
    movk    w0, #0x8400, lsl #16    // PSCI SYSTEM_RESET
    hvc     #0
stop:
    adr     x0, text_end
    bl      puts
1:  wfi
    b       1b

// puts(x0): a NUL-terminated text. Uses x9 to x11.
puts:
    mov     x9, #0x09000000         // UART base
2:  ldrb    w10, [x0], #1
    cbz     w10, 4f
3:  ldr     w11, [x9, #0x18]        // flags
    tbnz    w11, #5, 3b             // transmit FIFO full
    str     w10, [x9]
    b       2b
4:  ret

text_panic:
    .asciz  "[    0.000000] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\n"
text_end:
    .asciz  "[    0.000000] ---[ end Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0) ]---\n"
