// A kernel that ends as an operating-system kernel does when it finds no root: it writes
// its panic line on the PL011 UART,
//   [    0.000000] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)
// and resets at once through PSCI SYSTEM_RESET over HVC, as a kernel started with panic=-1
// does. Position independent: PC-relative only.
    .text
    .global _start
_start:
    adr     x1, text_panic
    mov     x2, #0x09000000         // UART base
1:  ldrb    w3, [x1], #1
    cbz     w3, 3f
2:  ldr     w4, [x2, #0x18]         // flags
    tbnz    w4, #5, 2b              // transmit FIFO full
    str     w3, [x2]
    b       1b
3:  movz    w0, #0x0009
    movk    w0, #0x8400, lsl #16    // PSCI SYSTEM_RESET
    hvc     #0
4:  wfi
    b       4b

text_panic:
    .asciz  "[    0.000000] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\n"
